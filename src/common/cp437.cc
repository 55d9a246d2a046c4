#include "common/cp437.h"

#include <array>
#include <cstring>
#include <string_view>

#include "common/utf8.h"

namespace mkq {
namespace {

// Code page 437 as a PC console shows it, 16 bytes a row. The control
// bytes have the symbols it shows for them; byte 0 shows a blank like the
// space, byte 255 is the no-break space.
constexpr const char* kShown[16] = {
    " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼",       // 00
    "►◄↕‼¶§▬↨↑↓→←∟↔▲▼",       // 10
    " !\"#$%&'()*+,-./",      // 20
    "0123456789:;<=>?",       // 30
    "@ABCDEFGHIJKLMNO",       // 40
    "PQRSTUVWXYZ[\\]^_",      // 50
    "`abcdefghijklmno",       // 60
    "pqrstuvwxyz{|}~⌂",       // 70
    "ÇüéâäàåçêëèïîìÄÅ",       // 80
    "ÉæÆôöòûùÿÖÜ¢£¥₧ƒ",       // 90
    "áíóúñÑªº¿⌐¬½¼¡«»",       // A0
    "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐",       // B0
    "└┴┬├─┼╞╟╚╔╩╦╠═╬╧",       // C0
    "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀",       // D0
    "αßΓπΣσµτΦΘΩδ∞φε∩",       // E0
    "≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0",  // F0
};

// The code point of each byte, decoded from the rows above when the program
// is built; a row that is not 16 characters long stops the build.
constexpr std::array<char16_t, 256> codePointsOf(const char* const (&rows)[16]) {
  std::array<char16_t, 256> points{};
  std::size_t byte = 0;
  for (std::string_view row : rows) {
    std::size_t rowStart = byte;
    for (std::size_t i = 0; i < row.size(); ++byte) {
      Utf8Character shown = decodeUtf8(row.substr(i));
      if (shown.status != Utf8Character::Status::character || byte - rowStart == 16)
        throw "a row of the code page is not 16 characters of UTF-8";
      points[byte] = static_cast<char16_t>(shown.codePoint);
      i += shown.length;
    }
    if (byte - rowStart != 16) throw "a row of the code page is not 16 characters long";
  }
  return points;
}

constexpr std::array<char16_t, 256> kCodePoints = codePointsOf(kShown);

// ASCII look-alikes for the bytes outside 32 to 126, for terminals that can
// show nothing else: control symbols, then bytes 128 to 255.
constexpr char kAsciiControls[33] = " oooooo*ooooooo*><|!PS-|^v><L-^v";
constexpr char kAsciiHigh[129] =
    "CueaaaaceeeiiiAA"   // 80
    "EaAooouuyOUcLYPf"   // 90
    "aiounNao?--24!<>"   // A0
    "###||||++||+++++"   // B0
    "+++|-+||++==|=+="   // C0
    "+++++++++++#####"   // D0
    "aBrpSsmtFTOdifen"   // E0
    "=+><||/=o..Vn2# ";  // F0

char asciiLookAlike(std::uint8_t byte) {
  if (byte < 32) return kAsciiControls[byte];
  if (byte == 127) return '^';
  if (byte > 127) return kAsciiHigh[byte - 128];
  return static_cast<char>(byte);
}

// Every glyph of one encoding, built once: at most 3 bytes each.
struct GlyphTable {
  std::array<char, 4> bytes[256];
  std::uint8_t length[256];

  explicit GlyphTable(GlyphEncoding encoding) {
    for (int byte = 0; byte < 256; ++byte) {
      char32_t cp = kCodePoints[byte];
      char glyph[4];
      std::size_t size = 1;
      if (encoding == GlyphEncoding::utf8)
        size = encodeUtf8(cp, glyph);
      else if (encoding == GlyphEncoding::latin1 && cp >= 0xA0 && cp <= 0xFF)
        glyph[0] = static_cast<char>(cp);
      else if (cp < 0x7F)
        glyph[0] = static_cast<char>(cp);
      else
        glyph[0] = asciiLookAlike(static_cast<std::uint8_t>(byte));
      std::memcpy(bytes[byte].data(), glyph, size);
      length[byte] = static_cast<std::uint8_t>(size);
    }
  }
};

}  // namespace

char32_t cp437CodePoint(std::uint8_t byte) { return kCodePoints[byte]; }

std::uint8_t cp437Byte(char32_t character) {
  for (int byte = 0x80; byte <= 0xFF; ++byte)
    if (kCodePoints[byte] == character) return static_cast<std::uint8_t>(byte);
  switch (character) {
    case 0x03B2:
      return 0xE1;  // beta for sharp s
    case 0x03BC:
      return 0xE6;  // mu for micro
    case 0x2126:
      return 0xEA;  // ohm for omega
    case 0x2302:
      return 0x7F;  // house
    default:
      return 0;
  }
}

std::string_view cp437Glyph(std::uint8_t byte, GlyphEncoding encoding) {
  static const GlyphTable utf8(GlyphEncoding::utf8);
  static const GlyphTable latin1(GlyphEncoding::latin1);
  static const GlyphTable ascii(GlyphEncoding::ascii);
  const GlyphTable& table = encoding == GlyphEncoding::utf8     ? utf8
                            : encoding == GlyphEncoding::latin1 ? latin1
                                                                : ascii;
  return std::string_view(table.bytes[byte].data(), table.length[byte]);
}

}  // namespace mkq
