// A serial port that passes everything on to another and counts the bytes
// read from it: how a benchmark sees the channel take in a burst without
// asking the channel itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "serial/serial_port.h"

namespace mkq {

class CountingPort final : public SerialPort {
 public:
  explicit CountingPort(SerialPort& port) : port_(port) {}

  // Bytes the channel has read from the port since it was made.
  std::uint64_t bytesRead() const { return bytesRead_.load(std::memory_order_acquire); }

  void open(const ChannelSettings& settings) override { port_.open(settings); }
  void close() noexcept override { port_.close(); }
  int pollFd() const override { return port_.pollFd(); }
  ReadOutcome read(std::uint8_t* into, std::size_t room, std::size_t& got) override {
    ReadOutcome outcome = port_.read(into, room, got);
    bytesRead_.fetch_add(got, std::memory_order_release);
    return outcome;
  }
  std::optional<std::size_t> write(const std::uint8_t* bytes, std::size_t count) override {
    return port_.write(bytes, count);
  }
  std::size_t outputPending() override { return port_.outputPending(); }
  void waitUntilSent() override { port_.waitUntilSent(); }
  bool hasModemLines() const override { return port_.hasModemLines(); }
  void setModemLines(ModemControl lines) override { port_.setModemLines(lines); }
  ModemStatus modemStatus() override { return port_.modemStatus(); }
  std::optional<LineFaultCounts> faultCounts() override { return port_.faultCounts(); }
  ReleaseInHandler releaseInHandler() const override { return port_.releaseInHandler(); }
  bool refusedByPeer() const override { return port_.refusedByPeer(); }

 private:
  SerialPort& port_;
  std::atomic<std::uint64_t> bytesRead_{0};
};

}  // namespace mkq
