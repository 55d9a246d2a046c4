// Keys as the keyboard delivers them to line input and the key poll: an
// ordinary character (one code page 437 byte) or a special key known by its
// PC extended key code. A terminal has no Ctrl-Break: its break key is
// Ctrl-C, which arrives as the ordinary character 3.
#pragma once

#include <cstdint>

namespace mkq {

// PC extended key codes of the keys that line editing acts on or names.
namespace keycode {
inline constexpr std::uint8_t ctrlAt = 3;  // Ctrl-@ / Ctrl-Space: the byte 0 of a terminal
inline constexpr std::uint8_t shiftTab = 15;
inline constexpr std::uint8_t altQ = 16;  // Alt with the top letter row: Q W E R T Y U I O P
inline constexpr std::uint8_t altP = 25;
inline constexpr std::uint8_t altA = 30;  // the middle row: A S D F G H J K L
inline constexpr std::uint8_t altL = 38;
inline constexpr std::uint8_t altZ = 44;  // the bottom row: Z X C V B N M
inline constexpr std::uint8_t altM = 50;
inline constexpr std::uint8_t f1 = 59;
inline constexpr std::uint8_t f2 = 60;
inline constexpr std::uint8_t f3 = 61;
inline constexpr std::uint8_t f4 = 62;
inline constexpr std::uint8_t f5 = 63;
inline constexpr std::uint8_t f6 = 64;
inline constexpr std::uint8_t f7 = 65;
inline constexpr std::uint8_t f8 = 66;
inline constexpr std::uint8_t f9 = 67;
inline constexpr std::uint8_t f10 = 68;
inline constexpr std::uint8_t home = 71;
inline constexpr std::uint8_t up = 72;
inline constexpr std::uint8_t pageUp = 73;
inline constexpr std::uint8_t keypadCentre = 76;
inline constexpr std::uint8_t left = 75;
inline constexpr std::uint8_t right = 77;
inline constexpr std::uint8_t end = 79;
inline constexpr std::uint8_t down = 80;
inline constexpr std::uint8_t pageDown = 81;
inline constexpr std::uint8_t insert = 82;
inline constexpr std::uint8_t del = 83;
inline constexpr std::uint8_t shiftF1 = 84;
inline constexpr std::uint8_t ctrlF1 = 94;
inline constexpr std::uint8_t altF1 = 104;
inline constexpr std::uint8_t ctrlLeft = 115;
inline constexpr std::uint8_t ctrlRight = 116;
inline constexpr std::uint8_t ctrlEnd = 117;
inline constexpr std::uint8_t ctrlPageDown = 118;
inline constexpr std::uint8_t ctrlHome = 119;
inline constexpr std::uint8_t alt1 = 120;  // Alt-1 .. Alt-9, Alt-0: 120 .. 129
inline constexpr std::uint8_t altMinus = 130;
inline constexpr std::uint8_t altEquals = 131;
inline constexpr std::uint8_t ctrlPageUp = 132;
inline constexpr std::uint8_t f11 = 133;
inline constexpr std::uint8_t f12 = 134;
inline constexpr std::uint8_t shiftF11 = 135;
inline constexpr std::uint8_t ctrlF11 = 137;
inline constexpr std::uint8_t altF11 = 139;
inline constexpr std::uint8_t altF12 = 140;
// Beyond what line input knows: decoded so that they are recognised and
// dropped whole instead of leaking into the line.
inline constexpr std::uint8_t ctrlUp = 141;
inline constexpr std::uint8_t ctrlDown = 145;
inline constexpr std::uint8_t ctrlInsert = 146;
inline constexpr std::uint8_t ctrlDel = 147;
inline constexpr std::uint8_t ctrlTab = 148;
inline constexpr std::uint8_t altHome = 151;  // Alt with the cursor block
inline constexpr std::uint8_t altUp = 152;
inline constexpr std::uint8_t altPageUp = 153;
inline constexpr std::uint8_t altLeft = 155;
inline constexpr std::uint8_t altRight = 157;
inline constexpr std::uint8_t altEnd = 159;
inline constexpr std::uint8_t altDown = 160;
inline constexpr std::uint8_t altPageDown = 161;
inline constexpr std::uint8_t altInsert = 162;
inline constexpr std::uint8_t altDel = 163;
inline constexpr std::uint8_t altEnter = 28;
inline constexpr std::uint8_t altBackspace = 14;
inline constexpr std::uint8_t altTab = 165;
inline constexpr std::uint8_t altEsc = 1;
}  // namespace keycode

// The codes that line input and the key poll know; every other special key
// is dropped as if it had not been typed.
constexpr bool isKnownKeyCode(std::uint8_t code) {
  using namespace keycode;
  return code == ctrlAt || (code >= shiftTab && code <= altP) || (code >= altA && code <= altL) ||
         (code >= altZ && code <= altM) || (code >= f1 && code <= f10) ||
         (code >= home && code <= pageUp) || code == left || code == right ||
         (code >= end && code <= altF12);
}

struct Key {
  enum class Kind : std::uint8_t {
    character,    // `code` is the byte
    special,      // `code` is the PC extended key code
    unsupported,  // a character that code page 437 cannot hold
  };
  Kind kind = Kind::character;
  std::uint8_t code = 0;

  static constexpr Key character(std::uint8_t byte) { return {Kind::character, byte}; }
  static constexpr Key special(std::uint8_t code) { return {Kind::special, code}; }
  static constexpr Key unsupported() { return {Kind::unsupported, 0}; }

  friend constexpr bool operator==(const Key&, const Key&) = default;
};

}  // namespace mkq
