// The pace of a serial line as plain arithmetic: which bytes of a burst are
// due at a given time, with the clock read and the bytes sent by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace decade_sim {

// Byte n of a burst is due n / rate seconds after the burst began. The
// times are absolute from that start, so a caller that oversleeps now and
// then finds several bytes due and the rate does not slow down.
class LinePace {
 public:
  // Time on the caller's monotonic clock, from any fixed point.
  using Time = std::chrono::nanoseconds;

  // 0 bytes per second: unpaced, every byte is due at once. Rates up to
  // 10^9 bytes per second are exact.
  explicit LinePace(long bytesPerSecond) : rate_(static_cast<std::uint64_t>(bytesPerSecond)) {}

  bool unpaced() const { return rate_ == 0; }

  // Starts a burst at `now` unless one is under way.
  void begin(Time now);
  // When the next byte of the burst is due.
  Time nextDue() const { return dueTime(sent_); }
  // How many bytes of the burst under way are due by `now` and not sent yet.
  std::uint64_t dueBy(Time now) const;
  void sent(std::size_t count) { sent_ += count; }
  // Nothing to send: the next burst starts afresh instead of catching up.
  void idle() { idle_ = true; }

 private:
  Time dueTime(std::uint64_t index) const;

  std::uint64_t rate_;
  Time start_{0};
  std::uint64_t sent_ = 0;
  bool idle_ = true;
};

}  // namespace decade_sim
