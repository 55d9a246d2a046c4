/*
 * Checks the way from a byte of code page 437 to the glyph shown for it in UTF-8, Latin-1 and
 * ASCII, and the way back from a typed character to its byte. decodeOne and isControl read the
 * output independently of the code under test: one proves that a glyph is a single character, the
 * other that it is no control character. Some tests run through whole ranges of bytes, others hold
 * chosen bytes to written-out values.
 */
#include "common/cp437.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using mkq::cp437Glyph;
using mkq::GlyphEncoding;

// Decodes one UTF-8 character; -1 when the bytes are not exactly one.
long decodeOne(std::string_view bytes) {
  // A plain char may be signed, and a byte such as 0xC3 would then be negative in the comparisons
  // and shifts.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() == 1 && b(0) < 0x80) return b(0);
  // For example C3 9C gives (0x03 << 6) | 0x1C = 0xDC, the letter Ü.
  if (bytes.size() == 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80)
    return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  // For example E2 94 80 gives 0x2000 | 0x500 | 0 = 0x2500, the line ─.
  if (bytes.size() == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
    return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return -1;
}

bool isControl(long cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

TEST(Cp437, EveryByteIsOneDistinctPrintableCharacterInUtf8) {
  std::set<long> seen;
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    long cp = decodeOne(cp437Glyph(static_cast<std::uint8_t>(byte), GlyphEncoding::utf8));
    ASSERT_NE(cp, -1);
    EXPECT_FALSE(isControl(cp));
    EXPECT_EQ(cp, static_cast<long>(mkq::cp437CodePoint(static_cast<std::uint8_t>(byte))));
    // Byte 0 shows a space just as byte 32 does, so it would count as a shared glyph. Byte 255 is
    // a no-break space, a character of its own.
    if (byte != 0) {
      EXPECT_TRUE(seen.insert(cp).second) << "shared glyph";
    }
  }
  EXPECT_EQ(cp437Glyph(0, GlyphEncoding::utf8), " ");
  EXPECT_EQ(cp437Glyph(255, GlyphEncoding::utf8), "\u00A0");
}

TEST(Cp437, ControlBytesShowThePcSymbols) {
  std::string symbols;
  for (int byte = 1; byte < 32; ++byte)
    symbols += cp437Glyph(static_cast<std::uint8_t>(byte), GlyphEncoding::utf8);
  EXPECT_EQ(symbols, "☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼");
  EXPECT_EQ(cp437Glyph(127, GlyphEncoding::utf8), "⌂");
}

TEST(Cp437, TheProgramsLettersAndLineDrawing) {
  const struct {
    std::uint8_t byte;
    const char* utf8;
    char latin1;
    char ascii;
  } cases[] = {
      {0x9A, "Ü", '\xDC', 'U'}, {0x81, "ü", '\xFC', 'u'}, {0x84, "ä", '\xE4', 'a'},
      {0x94, "ö", '\xF6', 'o'}, {0xE1, "ß", '\xDF', 'B'}, {0xC4, "─", '-', '-'},
      {0xB3, "│", '|', '|'},    {0x1B, "←", '<', '<'},    {0x41, "A", 'A', 'A'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(cp437Glyph(c.byte, GlyphEncoding::utf8), c.utf8);
    EXPECT_EQ(cp437Glyph(c.byte, GlyphEncoding::latin1), std::string(1, c.latin1));
    EXPECT_EQ(cp437Glyph(c.byte, GlyphEncoding::ascii), std::string(1, c.ascii));
  }
}

TEST(Cp437, OtherCharacterSetsGetOneHarmlessByteACell) {
  for (GlyphEncoding encoding : {GlyphEncoding::latin1, GlyphEncoding::ascii}) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string_view glyph = cp437Glyph(static_cast<std::uint8_t>(byte), encoding);
      ASSERT_EQ(glyph.size(), 1u) << byte;
      long b = static_cast<unsigned char>(glyph[0]);
      EXPECT_FALSE(isControl(b)) << byte;
      // Latin-1 may use letters from 0xA0 up, which isControl lets through; ASCII may not.
      if (encoding == GlyphEncoding::ascii) {
        EXPECT_LT(b, 0x7F) << byte;
      }
    }
  }
}

// What a typed character becomes: the upper half round trip, the look-alikes
// that keyboards give, and no control byte from the symbols that show them
// (a typed note U+266A must not arrive as the Enter byte 13).
TEST(Cp437, TypedCharactersGiveTheirByteFrom128Up) {
  for (int byte = 0x80; byte <= 0xFF; ++byte)
    EXPECT_EQ(mkq::cp437Byte(mkq::cp437CodePoint(static_cast<std::uint8_t>(byte))), byte) << byte;
  struct Case {
    char32_t character;
    int byte;
  };
  // Look-alikes share a byte: a Greek beta gives 0xE1, the byte of ß. A result of 0 means that the
  // character gives no byte, which also holds for a plain A.
  for (Case c : {Case{U'\u03B2', 0xE1}, Case{U'\u03BC', 0xE6}, Case{U'\u2126', 0xEA}, Case{U'\u2302', 0x7F},
                 Case{U'\u266A', 0}, Case{U'\u263A', 0}, Case{U'\u20AC', 0}, Case{U'\u0080', 0},
                 Case{U'A', 0}, Case{U'\U0001F600', 0}})
    EXPECT_EQ(mkq::cp437Byte(c.character), c.byte) << std::hex << int(c.character);
}

}  // namespace
