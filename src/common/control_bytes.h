// The ASCII control bytes by name: the decade unit's frame marks, the line
// ends, and the keys of a terminal that arrive as control bytes.
#pragma once

#include <cstdint>

namespace mkq {
namespace control {

inline constexpr std::uint8_t NUL = 0x00;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ENQ = 0x05;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t BEL = 0x07;
inline constexpr std::uint8_t BS = 0x08;
inline constexpr std::uint8_t TAB = 0x09;
inline constexpr std::uint8_t LF = 0x0A;
inline constexpr std::uint8_t VT = 0x0B;
inline constexpr std::uint8_t FF = 0x0C;
inline constexpr std::uint8_t CR = 0x0D;
inline constexpr std::uint8_t NAK = 0x15;  // the unit's refusal; counts like any byte that is not ACK
inline constexpr std::uint8_t ESC = 0x1B;
// The four PC console controls that move the cursor one cell: right, left,
// up, down (the bytes of Ctrl-\, Ctrl-], Ctrl-^ and Ctrl-_).
inline constexpr std::uint8_t FS = 0x1C;
inline constexpr std::uint8_t GS = 0x1D;
inline constexpr std::uint8_t RS = 0x1E;
inline constexpr std::uint8_t US = 0x1F;
inline constexpr std::uint8_t DEL = 0x7F;

// The byte a terminal sends for Ctrl with `key`: a letter in either case, or
// one of @ [ \ ] ^ _. ctrl('M') is CR, ctrl('[') is ESC.
constexpr std::uint8_t ctrl(char key) { return static_cast<std::uint8_t>(key & 0x1F); }

}  // namespace control
}  // namespace mkq
