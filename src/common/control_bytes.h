// The ASCII control bytes by name: the decade unit's frame marks, the line
// ends, and the keys of a terminal that arrive as control bytes.
#pragma once

#include <cstdint>

namespace mkq {
namespace control {

enum : std::uint8_t {
  NUL = 0x00,
  // The decade unit's frame marks and answers; NAK, its refusal, counts like
  // any byte that is not ACK.
  STX = 0x02,
  ETX = 0x03,
  EOT = 0x04,
  ENQ = 0x05,
  ACK = 0x06,
  NAK = 0x15,
  // Bell, backspace, tab, line feed, home (VT), clear (FF), carriage return.
  BEL = 0x07,
  BS = 0x08,
  TAB = 0x09,
  LF = 0x0A,
  VT = 0x0B,
  FF = 0x0C,
  CR = 0x0D,
  ESC = 0x1B,
  // The PC console's one-cell cursor moves: right, left, up, down (the
  // bytes of Ctrl-\, Ctrl-], Ctrl-^ and Ctrl-_).
  FS = 0x1C,
  GS = 0x1D,
  RS = 0x1E,
  US = 0x1F,
  DEL = 0x7F,
};

// The byte a terminal sends for Ctrl with `key`: a letter in either case, or
// one of @ [ \ ] ^ _. ctrl('M') is CR, ctrl('[') is ESC.
constexpr std::uint8_t ctrl(char key) { return static_cast<std::uint8_t>(key & 0x1F); }

}  // namespace control
}  // namespace mkq
