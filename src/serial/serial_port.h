// The seam between the channel and the device it drives: the termios port on
// a real serial device, or the simulated port that tests control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "serial/modem_control.h"
#include "serial/option_text.h"

namespace mkq {

struct ModemStatus {
  bool dsr = true;
  bool cts = true;
  bool carrier = true;
};

// The driver's running counts of line faults; only changes matter.
struct LineFaultCounts {
  std::uint64_t frame = 0;
  std::uint64_t overrun = 0;
  std::uint64_t breaks = 0;
  std::uint64_t bufferOverrun = 0;
  friend bool operator==(const LineFaultCounts&, const LineFaultCounts&) = default;
};

// How a signal handler gives the line back at once, with async-signal-safe
// calls only: what it needs of a port, published when the port is open.
struct ReleaseInHandler {
  // Drops DTR and RTS and ends exclusive use by ioctl(2) (a device without
  // modem lines ignores the first); -1 for none.
  int modemFd = -1;
  // `dropCommand` written to `commandFd` with write(2) drops the lines at a
  // far end that is told by commands (a device server); -1 for none. The
  // bytes live as long as the program.
  int commandFd = -1;
  std::span<const std::uint8_t> dropCommand;
};

// What one read gave: bytes, nothing for now, or the device is gone.
enum class ReadOutcome { bytes, nothing, lost };

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Opens the device for exclusive use and sets the line up raw with the
  // given speed and format, input received so far thrown away. Fails with
  // 55 (in use), 68 (no such serial device) or 70 (access denied).
  virtual void open(const ChannelSettings& settings) = 0;
  virtual void close() noexcept = 0;

  // Readable when input waits; reports a hang-up.
  virtual int pollFd() const = 0;
  // Received bytes as the line discipline marks them: a fault is FF 00 x and
  // a data byte FF arrives as FF FF.
  virtual ReadOutcome read(std::uint8_t* into, std::size_t room, std::size_t& got) = 0;
  // True where a read can wait for its first byte itself (readWaiting):
  // while a run of bytes comes in at the line's pace, one call then takes
  // each of them where a poll and a read would be two, and each byte is
  // still taken the moment it arrives.
  virtual bool waitsInRead() const { return false; }
  // As read(), but waits up to a tenth of a second for a first byte (so
  // that a thread in it still looks at its other work that often);
  // `nothing` when none came, or when the device was lost meanwhile (its
  // descriptor then polls as hung up).
  virtual ReadOutcome readWaiting(std::uint8_t* into, std::size_t room, std::size_t& got) {
    return read(into, room, got);
  }

  // How many bytes were taken; nullopt when the device is gone. Called by
  // the port's one writer, which the channel chooses at open (the channel's
  // worker for a port it paces, the program's thread for any other), always
  // under the channel's mutex, while the worker may be reading meanwhile.
  virtual std::optional<std::size_t> write(const std::uint8_t* bytes, std::size_t count) = 0;
  // Bytes handed over that have not yet left for the line.
  virtual std::size_t outputPending() = 0;
  // Once nothing is pending: waits until the last byte has completely left
  // the line (the device's own transmit buffer and shift register).
  virtual void waitUntilSent() = 0;

  // False on devices whose driver has no modem-control requests.
  virtual bool hasModemLines() const = 0;
  // True for the port of a device server: its own UART paces the bytes on
  // the line, and its modem lines are what it last reported, already late by
  // the round trip. The channel then hands it whole frames and looks at DSR
  // once per frame; its reports come in with the received data.
  virtual bool remoteLine() const { return false; }
  virtual void setModemLines(ModemControl lines) = 0;
  // Called by the channel's worker only, and only while something depends
  // on the lines (bytes to send, a wait for DSR or for the drain): it is not
  // polled while the channel is idle, so it must give the state as of now
  // (a port that is told of changes may return the last it was told).
  virtual ModemStatus modemStatus() = 0;
  // nullopt where the driver keeps no counts.
  virtual std::optional<LineFaultCounts> faultCounts() = 0;

  // What a signal handler writes to or asks of the open port to give the
  // line back (releasePortNow).
  virtual ReleaseInHandler releaseInHandler() const = 0;

  // After the device was lost: true when its far end turned this client
  // away (a device server whose port another client holds), so that the
  // open can say the port is in use rather than faulty.
  virtual bool refusedByPeer() const { return false; }
};

}  // namespace mkq
