// The serial port of a device server on the network, reached over one TCP
// connection that speaks Telnet with the Com Port Control option (RFC 2217):
// `rfc2217://HOST:PORT`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "serial/serial_port.h"
#include "serial/telnet_codec.h"

namespace mkq {

class WireTrace;

struct NetworkAddress {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  std::string port;  // decimal, 1 to 65535
};

inline constexpr std::string_view kRfc2217Scheme = "rfc2217://";

bool isRfc2217Url(std::string_view device);
// The host and port of `rfc2217://HOST:PORT`; nullopt, with `error` saying
// why, for one that cannot be used.
std::optional<NetworkAddress> parseRfc2217Url(std::string_view url, std::string& error);

class Rfc2217Port final : public SerialPort {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{10000};
  // How much of the client's data may wait for the socket; the channel's
  // transmit queue holds the rest.
  static constexpr std::size_t kMaxUnsent = 4096;
  // DTR off and RTS off, ready to be written from a signal handler.
  static constexpr std::array<std::uint8_t, 14> kDropModemLines{telnet::IAC,
                                                                telnet::SB,
                                                                telnet::OPTION_COM_PORT,
                                                                telnet::SET_CONTROL,
                                                                telnet::CONTROL_DTR_OFF,
                                                                telnet::IAC,
                                                                telnet::SE,
                                                                telnet::IAC,
                                                                telnet::SB,
                                                                telnet::OPTION_COM_PORT,
                                                                telnet::SET_CONTROL,
                                                                telnet::CONTROL_RTS_OFF,
                                                                telnet::IAC,
                                                                telnet::SE};

  explicit Rfc2217Port(NetworkAddress address, std::chrono::milliseconds connectTimeout = kConnectTimeout)
      : address_(std::move(address)), connectTimeout_(connectTimeout) {}
  ~Rfc2217Port() override { close(); }

  // Connects and sends the whole set-up without waiting for any answer:
  // 68 for a host that cannot be resolved or a refused connection, 24 for a
  // connect that does not complete in time.
  void open(const ChannelSettings& settings) override;
  // DTR and RTS off, then the connection closed gracefully.
  void close() noexcept override;

  int pollFd() const override { return fd_.get(); }
  ReadOutcome read(std::uint8_t* into, std::size_t room, std::size_t& got) override;
  std::optional<std::size_t> write(const std::uint8_t* bytes, std::size_t count) override;
  std::size_t outputPending() override;
  void waitUntilSent() override;

  bool hasModemLines() const override { return true; }
  bool remoteLine() const override { return true; }
  void setModemLines(ModemControl lines) override;
  // DSR as the server last notified it; off until its first notice.
  ModemStatus modemStatus() override;
  std::optional<LineFaultCounts> faultCounts() override { return std::nullopt; }
  // The command that drops DTR and RTS, written to the connection.
  ReleaseInHandler releaseInHandler() const override {
    return {.modemFd = -1, .commandFd = fd_.get(), .dropCommand = kDropModemLines};
  }
  bool refusedByPeer() const override { return refused_.load(); }

  // Where the server's answers and the parser's findings are noted; may be nullptr.
  void setTrace(WireTrace* trace) { trace_ = trace; }

 private:
  void connectTo();
  bool flushLocked() REQUIRES(outLock_);  // false when the connection is gone
  bool flushFor(std::chrono::milliseconds patience) EXCLUDES(outLock_);
  void passOnNotes();

  // Set before the channel's worker runs (the constructor, setTrace, open)
  // and ended after it has stopped (close): read by both threads meanwhile.
  NetworkAddress address_;
  std::chrono::milliseconds connectTimeout_;
  WireTrace* trace_ = nullptr;
  UniqueFd fd_;

  // The channel's worker's own while it runs (read, modemStatus); close()
  // takes the last notes once it has stopped.
  TelnetDecoder decoder_;
  std::string decoded_;  // data decoded but not yet taken by read()
  bool sawData_ = false;
  bool gone_ = false;
  // Set by the worker, read by the program's thread after the loss.
  std::atomic<bool> refused_{false};

  // The program's thread sets the modem lines and writes frames while the
  // channel's worker reads and writes: both append to the same outgoing
  // bytes.
  Mutex outLock_;
  std::string out_ GUARDED_BY(outLock_);
  bool dtr_ GUARDED_BY(outLock_) = false;
  bool rts_ GUARDED_BY(outLock_) = false;
  bool broken_ GUARDED_BY(outLock_) = false;  // a send failed
};

}  // namespace mkq
