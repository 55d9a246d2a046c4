/*
 * Checks which glyph encoding a codeset name leads to: both spellings of UTF-8 give utf8,
 * ISO-8859-15 shares latin1 with ISO-8859-1, and KOI8-R ends at ascii like the ASCII codeset
 * itself.
 */
#include "console/locale_encoding.h"

#include <gtest/gtest.h>

namespace mkq {
namespace {

TEST(LocaleEncoding, FollowsTheLocalesCodeset) {
  EXPECT_EQ(glyphEncodingOfCodeset("UTF-8"), GlyphEncoding::utf8);
  EXPECT_EQ(glyphEncodingOfCodeset("utf8"), GlyphEncoding::utf8);
  EXPECT_EQ(glyphEncodingOfCodeset("ISO-8859-1"), GlyphEncoding::latin1);
  EXPECT_EQ(glyphEncodingOfCodeset("ISO-8859-15"), GlyphEncoding::latin1);
  EXPECT_EQ(glyphEncodingOfCodeset("ANSI_X3.4-1968"), GlyphEncoding::ascii);
  EXPECT_EQ(glyphEncodingOfCodeset("KOI8-R"), GlyphEncoding::ascii);
}

}  // namespace
}  // namespace mkq
