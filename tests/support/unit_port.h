// A serial port with the simulated decade unit at its far end: what the
// channel writes goes to the unit, and the unit's answer comes back at once,
// so that a plan's run can be tried against every way the unit misbehaves.
#pragma once

#include <mutex>
#include <string>

#include "common/unique_fd.h"
#include "decade_unit.h"
#include "serial/serial_port.h"

namespace mkq {

class UnitPort final : public SerialPort {
 public:
  explicit UnitPort(decade_sim::DecadeUnit& unit);

  // The line goes dead: the next read finds the device gone, until the
  // port is opened again.
  void hangUp();
  // How often the port was opened.
  int opened() const;
  // Every byte the channel wrote, in order.
  std::string sentBytes() const;
  bool isOpen() const;

  void open(const ChannelSettings& settings) override;
  void close() noexcept override;
  int pollFd() const override { return readEnd_.get(); }
  ReadOutcome read(std::uint8_t* into, std::size_t room, std::size_t& got) override;
  std::optional<std::size_t> write(const std::uint8_t* bytes, std::size_t count) override;
  std::size_t outputPending() override { return 0; }
  void waitUntilSent() override {}
  bool hasModemLines() const override { return true; }
  void setModemLines(ModemControl) override {}
  ModemStatus modemStatus() override { return ModemStatus{}; }
  std::optional<LineFaultCounts> faultCounts() override { return LineFaultCounts{}; }
  ReleaseInHandler releaseInHandler() const override { return {}; }

 private:
  decade_sim::DecadeUnit& unit_;
  mutable std::mutex mutex_;
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  std::string sent_;
  bool open_ = false;
  int opened_ = 0;
};

}  // namespace mkq
