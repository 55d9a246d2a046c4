// The line discipline's fault marking of received bytes, and its undoing:
// FF 00 x is byte x received with a framing fault or as a break, FF FF is
// one data byte FF. A port that does not get its bytes from the line
// discipline (a device server's) marks them the same way.
#pragma once

#include <cstdint>
#include <string_view>

namespace mkq {

namespace faultmark {
inline constexpr std::uint8_t kStart = 0xFF;         // begins every mark
inline constexpr std::uint8_t kFaultFollows = 0x00;  // after kStart: the next byte came with a fault

inline constexpr char kDataFfBytes[] = {static_cast<char>(kStart), static_cast<char>(kStart)};
inline constexpr char kFaultBytes[] = {static_cast<char>(kStart), static_cast<char>(kFaultFollows), 0};
// A data byte FF.
inline constexpr std::string_view kDataFf{kDataFfBytes, sizeof kDataFfBytes};
// A fault told apart from the bytes (a device server's line state): marked
// on a byte 0, as the line discipline marks a break.
inline constexpr std::string_view kFault{kFaultBytes, sizeof kFaultBytes};
}  // namespace faultmark

// Keeps its state between reads, since a mark may be split across two.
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
        if (raw == faultmark::kStart) {
          state_ = State::afterFf;
          return {};
        }
        return {true, false, raw};
      case State::afterFf:
        if (raw == faultmark::kFaultFollows) {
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
