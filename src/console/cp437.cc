/*
 * Translates between code page 437 bytes and what a terminal or Unicode text uses for them. The
 * locale's codeset name selects one of three encodings, and cp437Glyph() looks the byte up in a
 * table built for that encoding from kCodePoints and the ASCII look-alikes. The tables are built
 * together on the first glyph call and only read afterwards. cp437Byte() goes the other way, by
 * searching the upper half of kCodePoints.
 */
#include "console/cp437.h"

#include <array>
#include <cstring>
#include <string>

#include <langinfo.h>
#include <locale.h>

namespace mkq {
namespace {

// Code page 437, byte by byte. The control bytes have the symbols a PC
// console shows for them.
constexpr char16_t kCodePoints[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// ASCII look-alikes for the bytes outside 32 to 126, for terminals that can
// show nothing else: control symbols, then bytes 128 to 255.
constexpr char kAsciiControls[33] = " oooooo*ooooooo*><|!PS-|^v><L-^v";
// Indexed by byte - 128, so the string must keep exactly 16 characters a row: byte 0xE1 takes
// index 97, the 'B'. The 129th element is the terminating null.
constexpr char kAsciiHigh[129] =
    "CueaaaaceeeiiiAA"   // 80
    "EaAooouuyOUcLYPf"   // 90
    "aiounNao?--24!<>"   // A0
    "###||||++||+++++"   // B0
    "+++|-+||++==|=+="   // C0
    "+++++++++++#####"   // D0
    "aBrpSsmtFTOdifen"   // E0
    "=+><||/=o..Vn2# ";  // F0

// Control bytes must not reach the terminal as they are: byte 27 would start an escape sequence
// and comes out as '<' instead.
char asciiLookAlike(std::uint8_t byte) {
  if (byte < 32) return kAsciiControls[byte];
  if (byte == 127) return '^';
  if (byte > 127) return kAsciiHigh[byte - 128];
  return static_cast<char>(byte);
}

// Three bytes are enough because kCodePoints holds 16-bit values, none of them a surrogate. U+2592
// gives E2 96 92.
std::string encodeUtf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Every glyph of one encoding, built once: at most 3 bytes each.
struct GlyphTable {
  // Not null-terminated: the length beside it says how many of the four are in use.
  std::array<char, 4> bytes[256];
  std::uint8_t length[256];

  // The order of the cases matters. Latin-1 takes its own letters first, from 0xA0 up so that no
  // C1 control gets through; then what is ASCII stays as it is, and the rest falls to the
  // look-alikes. Byte 0x82 (U+00E9) is C3 A9 in UTF-8, E9 in Latin-1 and 'e' in ASCII; byte 0xB0,
  // a shade, is '#' in both of the last two.
  explicit GlyphTable(GlyphEncoding encoding) {
    for (int byte = 0; byte < 256; ++byte) {
      char32_t cp = kCodePoints[byte];
      std::string glyph;
      if (encoding == GlyphEncoding::utf8)
        glyph = encodeUtf8(cp);
      else if (encoding == GlyphEncoding::latin1 && cp >= 0xA0 && cp <= 0xFF)
        glyph = std::string(1, static_cast<char>(cp));
      else if (cp < 0x7F)
        glyph = std::string(1, static_cast<char>(cp));
      else
        glyph = std::string(1, asciiLookAlike(static_cast<std::uint8_t>(byte)));
      std::memcpy(bytes[byte].data(), glyph.data(), glyph.size());
      length[byte] = static_cast<std::uint8_t>(glyph.size());
    }
  }
};

// Only `a` is folded to upper case, so `b` must be given in upper case already. The folding covers
// a to z alone and does not depend on the locale.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

GlyphEncoding glyphEncodingOfCodeset(std::string_view codeset) {
  if (sameName(codeset, "UTF-8") || sameName(codeset, "UTF8")) return GlyphEncoding::utf8;
  if (sameName(codeset, "ISO-8859-1") || sameName(codeset, "ISO8859-1") ||
      sameName(codeset, "ISO-8859-15") || sameName(codeset, "ISO8859-15"))
    return GlyphEncoding::latin1;
  return GlyphEncoding::ascii;
}

// An empty locale name makes newlocale() read the environment. When that names a locale the system
// does not have, the result is null and plain ASCII is used.
GlyphEncoding glyphEncodingOfLocale() {
  locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return GlyphEncoding::ascii;
  // The codeset's name belongs to the locale object, so it is judged before freelocale().
  GlyphEncoding encoding = glyphEncodingOfCodeset(nl_langinfo_l(CODESET, user));
  freelocale(user);
  return encoding;
}

char32_t cp437CodePoint(std::uint8_t byte) { return kCodePoints[byte]; }

// Searches bytes 0x80 to 0xFF only: U+00E9 gives 0x82, while an ASCII character gives 0, the same
// as one with no byte at all. Callers have to deal with ASCII themselves.
std::uint8_t cp437Byte(char32_t character) {
  for (int byte = 0x80; byte <= 0xFF; ++byte)
    if (kCodePoints[byte] == character) return static_cast<std::uint8_t>(byte);
  // Characters the upper half lacks: three close relatives of glyphs it has, and the house, whose
  // byte 0x7F lies below the range searched.
  switch (character) {
    case 0x03B2: return 0xE1;  // beta for sharp s
    case 0x03BC: return 0xE6;  // mu for micro
    case 0x2126: return 0xEA;  // ohm for omega
    case 0x2302: return 0x7F;  // house
    default: return 0;
  }
}

// The view points into a static table, so it stays valid after the call and nothing is allocated
// per glyph.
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
