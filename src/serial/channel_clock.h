// The time the channel counts its time-outs in. The program's clock is real
// time; tests run one that goes faster, so that a 10 s time-out takes a
// fraction of that while every wait keeps its proportions.
#pragma once

#include <chrono>

namespace mkq {

class ChannelClock {
 public:
  using Millis = std::chrono::duration<double, std::milli>;

  explicit ChannelClock(double speedUp = 1.0) : speedUp_(speedUp), start_(std::chrono::steady_clock::now()) {}

  // Channel time since the clock was made.
  Millis now() const { return Millis(std::chrono::steady_clock::now() - start_) * speedUp_; }
  // The real time a stretch of channel time takes.
  std::chrono::steady_clock::duration realFor(Millis span) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(span / speedUp_);
  }
  // The channel time a stretch of real time counts for.
  Millis channelFor(std::chrono::steady_clock::duration real) const { return Millis(real) * speedUp_; }

 private:
  double speedUp_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace mkq
