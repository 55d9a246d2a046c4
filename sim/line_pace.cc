#include "line_pace.h"

#include <limits>

namespace decade_sim {
namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

}  // namespace

void LinePace::begin(Time now) {
  if (!idle_) return;
  start_ = now;
  sent_ = 0;
  idle_ = false;
}

// Whole seconds and the rest apart, so that a long burst at a high rate
// does not overflow.
LinePace::Time LinePace::dueTime(std::uint64_t index) const {
  if (unpaced()) return start_;
  const std::uint64_t ns = (index / rate_) * kNsPerSecond + (index % rate_) * kNsPerSecond / rate_;
  return start_ + Time(static_cast<Time::rep>(ns));
}

// Byte n is due when n * 1e9 / rate, rounded down, has passed: within a
// second that holds for the first ceil((rest + 1) * rate / 1e9) bytes.
std::uint64_t LinePace::dueBy(Time now) const {
  if (unpaced()) return std::numeric_limits<std::uint64_t>::max();
  if (now < start_) return 0;
  const auto elapsed = static_cast<std::uint64_t>((now - start_).count());
  const std::uint64_t seconds = elapsed / kNsPerSecond;
  const std::uint64_t rest = elapsed % kNsPerSecond;
  const std::uint64_t due = seconds * rate_ + ((rest + 1) * rate_ + kNsPerSecond - 1) / kNsPerSecond;
  return due > sent_ ? due - sent_ : 0;
}

}  // namespace decade_sim
