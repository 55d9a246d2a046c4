// The serial port on a real terminal device of this machine, through termios
// and the modem-control requests.
#pragma once

#include <string>

#include "common/unique_fd.h"
#include "serial/serial_port.h"

namespace mkq {

class TermiosPort final : public SerialPort {
 public:
  explicit TermiosPort(std::string device) : device_(std::move(device)) {}
  ~TermiosPort() override { close(); }

  void open(const ChannelSettings& settings) override;
  void close() noexcept override;

  int pollFd() const override { return fd_.get(); }
  ReadOutcome read(std::uint8_t* into, std::size_t room, std::size_t& got) override;
  bool waitsInRead() const override { return waitingFd_.get() >= 0; }
  ReadOutcome readWaiting(std::uint8_t* into, std::size_t room, std::size_t& got) override;
  std::optional<std::size_t> write(const std::uint8_t* bytes, std::size_t count) override;
  std::size_t outputPending() override;
  void waitUntilSent() override;

  bool hasModemLines() const override { return hasModemLines_; }
  void setModemLines(ModemControl lines) override;
  ModemStatus modemStatus() override;
  std::optional<LineFaultCounts> faultCounts() override;
  ReleaseInHandler releaseInHandler() const override {
    return {.modemFd = fd_.get(), .commandFd = -1, .dropCommand = {}};
  }

 private:
  void openDevice();
  void configure(const ChannelSettings& settings);
  void openWaitingReads();

  std::string device_;
  UniqueFd fd_;
  // A second, blocking open of the same device for readWaiting(); none on a
  // device with modem lines, whose channel paces it by polls.
  UniqueFd waitingFd_;
  // Probed by openDevice(); while false, setModemLines() sends no request and modemStatus()
  // returns a default ModemStatus.
  bool hasModemLines_ = false;
};

}  // namespace mkq
