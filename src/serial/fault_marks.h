// Undoes the line discipline's fault marking of received bytes: FF 00 x is
// byte x received with a framing fault or as a break, FF FF is one data byte
// FF. Keeps its state between reads, since a mark may be split across two.
#pragma once

#include <cstdint>

namespace mkq {

class FaultMarkDecoder {
 public:
  struct Byte {
    bool present = false;  // false while inside a mark
    bool faulty = false;
    std::uint8_t value = 0;
  };

  Byte take(std::uint8_t raw) {
    switch (state_) {
      case State::plain:
        if (raw == 0xFF) {
          state_ = State::afterFf;
          return {};
        }
        return {true, false, raw};
      case State::afterFf:
        if (raw == 0x00) {
          state_ = State::afterFf00;
          return {};
        }
        // FF FF is a data FF; anything else after FF cannot come from the
        // line discipline, and is kept as the byte it is.
        state_ = State::plain;
        return {true, false, raw};
      case State::afterFf00:
        state_ = State::plain;
        return {true, true, raw};
    }
    return {};
  }

  void reset() { state_ = State::plain; }

 private:
  enum class State { plain, afterFf, afterFf00 };
  State state_ = State::plain;
};

}  // namespace mkq
