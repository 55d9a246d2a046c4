// Channel 1: the serial port to the decade unit. Opened once from an option
// text; reception and transmission go on in the background, on the channel's
// worker thread, through a receive and a transmit queue (512 bytes each
// unless the option text sizes them with RB and TB), so that the program's
// own thread may be busy for a second at a time without losing a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "serial/channel_clock.h"

namespace mkq {

class ByteRing;
class SerialPort;
class WireTrace;

class SerialChannel {
 public:
  // `firstPort` is the device that stands for "COM1" in an option text.
  explicit SerialChannel(std::string firstPort);
  // For tests: `firstPort` stands for "COM1", and time-outs count on `clock`.
  SerialChannel(SerialPort& firstPort, ChannelClock clock);
  ~SerialChannel();  // closes the channel if it is still open
  SerialChannel(const SerialChannel&) = delete;
  SerialChannel& operator=(const SerialChannel&) = delete;

  // Opens the port the option text names with its settings ("COM1:9600,n,8,1,RS").
  void open(std::string_view optionText);
  // Sends the bytes unchanged, then one CR (and an LF after it when the
  // option text says LF); returns once all are handed over, with the bytes
  // it put on the line.
  std::string sendLine(std::string_view bytes);
  // The oldest received byte, waiting for one to arrive.
  std::uint8_t receiveByte();
  // Received bytes up to and including the first `last`, appended to
  // `into`; true when `last` was among them. The same as receiving byte
  // after byte up to `last` (the same faults, the same time-out of silence),
  // but the thread is woken once for the run instead of once a byte. A run
  // longer than half the receive queue comes in parts (false).
  bool receiveThrough(std::uint8_t last, std::string& into);
  // Lets queued bytes go out, drops the modem lines and releases the port.
  // Does nothing on a channel that is not open.
  void close() noexcept;
  bool isOpen() const;
  // Records every line sent and every run of bytes received from the next
  // open on; nullptr for none. The trace must outlive the channel.
  void setTrace(WireTrace* trace) { trace_ = trace; }

  // How long a receive waits for a byte before it gives the unit up (24),
  // counted while the process runs: time it was stopped does not count.
  static constexpr double kSilenceMs = 10000;
  // How many open channels releasePortNow() reaches at once.
  static constexpr std::size_t kMostHeldAtOnce = 64;

 private:
  struct State;
  void shutDown() noexcept;
  // Waits until `take` has what it wants of the received bytes, with
  // `awaited` the byte that should wake it (-1: any byte).
  void receiveWith(int awaited, const std::function<bool(ByteRing&)>& take);
  // The two writers of a line, one chosen at open.
  void writeLine(std::string_view line);
  void queueLine(std::string_view line);

  // The program's thread's alone: the worker is handed what it needs when
  // the channel opens, and shares only State::shared.
  std::string firstPort_;
  SerialPort* injectedPort_ = nullptr;
  ChannelClock clock_;
  WireTrace* trace_ = nullptr;  // handed to the worker of the next open
  std::unique_ptr<State> state_;
};

// Drops DTR and RTS of every port a channel holds open and ends their
// exclusive use, at once, so that the next start finds the port free even
// while another process keeps the device open. Safe to call from a signal
// handler: the way out of a killed or crashing process.
void releasePortNow() noexcept;

}  // namespace mkq
