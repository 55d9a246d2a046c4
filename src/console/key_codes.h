// Keys as the keyboard delivers them to line input and the key poll: an
// ordinary character (one code page 437 byte) or a special key known by its
// PC extended key code. A terminal has no Ctrl-Break: its break key is
// Ctrl-C, which arrives as the ordinary character 3.
#pragma once

#include <cstdint>

namespace mkq {

// PC extended key codes of the keys that line editing acts on or names.
namespace keycode {
enum : std::uint8_t {
  ctrlAt = 3,  // Ctrl-@ / Ctrl-Space: the byte 0 of a terminal
  shiftTab = 15,
  // Alt with the letter rows: Q W E R T Y U I O P, A S D F G H J K L, Z X C V B N M.
  altQ = 16,
  altP = 25,
  altA = 30,
  altL = 38,
  altZ = 44,
  altM = 50,
  f1 = 59,
  f2 = 60,
  f3 = 61,
  f4 = 62,
  f5 = 63,
  f6 = 64,
  f7 = 65,
  f8 = 66,
  f9 = 67,
  f10 = 68,
  f11 = 133,
  f12 = 134,
  // The cursor block, and the keypad's 5 between its arrows.
  home = 71,
  up = 72,
  pageUp = 73,
  left = 75,
  keypadCentre = 76,
  right = 77,
  end = 79,
  down = 80,
  pageDown = 81,
  insert = 82,
  del = 83,
  // F1 and F11 with Shift, Ctrl or Alt: F2 to F10 and F12 follow each.
  shiftF1 = 84,
  ctrlF1 = 94,
  altF1 = 104,
  shiftF11 = 135,
  ctrlF11 = 137,
  altF11 = 139,
  altF12 = 140,
  ctrlLeft = 115,
  ctrlRight = 116,
  ctrlEnd = 117,
  ctrlPageDown = 118,
  ctrlHome = 119,
  ctrlPageUp = 132,
  alt1 = 120,  // Alt-1 .. Alt-9, Alt-0: 120 .. 129
  altMinus = 130,
  altEquals = 131,
  // Beyond what line input knows: decoded so that they are recognised and
  // dropped whole instead of leaking into the line.
  ctrlUp = 141,
  ctrlDown = 145,
  ctrlInsert = 146,
  ctrlDel = 147,
  ctrlTab = 148,
  altHome = 151,
  altUp = 152,
  altPageUp = 153,
  altLeft = 155,
  altRight = 157,
  altEnd = 159,
  altDown = 160,
  altPageDown = 161,
  altInsert = 162,
  altDel = 163,
  altEnter = 28,
  altBackspace = 14,
  altTab = 165,
  altEsc = 1,
};
}  // namespace keycode

// The codes that line input and the key poll know; every other special key
// is dropped as if it had not been typed.
constexpr bool isKnownKeyCode(std::uint8_t code) {
  using namespace keycode;
  return code == ctrlAt || (code >= shiftTab && code <= altP) || (code >= altA && code <= altL) ||
         (code >= altZ && code <= altM) || (code >= f1 && code <= f10) || (code >= home && code <= pageUp) ||
         code == left || code == right || (code >= end && code <= altF12);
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
