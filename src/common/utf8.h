// UTF-8 both ways, as the Unicode standard defines it: the program's one
// encoder and one decoder (code page 437's glyphs, typed characters, the
// texts of a report page).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mkq {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The bytes of `codePoint` in `out`, 1 to 4 of them; returns how many. A
// surrogate or a value past U+10FFFF is no character: it gives U+FFFD.
constexpr std::size_t encodeUtf8(char32_t codePoint, char (&out)[4]) {
  if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) codePoint = kReplacementCharacter;
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
  out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
  return 4;
}

inline void appendUtf8(std::string& out, char32_t codePoint) {
  char bytes[4];
  out.append(bytes, encodeUtf8(codePoint, bytes));
}

struct Utf8Character {
  enum class Status {
    character,  // `codePoint` took `length` bytes
    invalid,    // `length` bytes (at least one) that stand for no character, to be replaced as one
    cutOff,     // all the bytes there are, the well-formed start of a longer character
  };
  Status status = Status::invalid;
  char32_t codePoint = kReplacementCharacter;
  std::size_t length = 1;
};

// The first character of `bytes`, which are not empty. Only well-formed
// UTF-8 is a character: an overlong form, a surrogate, a value past
// U+10FFFF or a lone continuation byte is invalid. Its length is that of
// the longest start of a well-formed sequence (the standard's "maximal
// subpart"), so that a decoder that replaces each invalid part with U+FFFD
// replaces what a browser does.
constexpr Utf8Character decodeUtf8(std::string_view bytes) {
  using Status = Utf8Character::Status;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {Status::character, lead, 1};
  std::size_t length = 0;
  char32_t codePoint = 0;
  // The range of the second byte; every later one is 0x80 to 0xBF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
  } else {
    return {};  // a continuation byte, or a lead that only overlong forms or no character have
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i == bytes.size()) return {Status::cutOff, kReplacementCharacter, i};
    const auto next = static_cast<unsigned char>(bytes[i]);
    if (next < low || next > high) return {Status::invalid, kReplacementCharacter, i};
    low = 0x80;
    high = 0xBF;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  return {Status::character, codePoint, length};
}

}  // namespace mkq
