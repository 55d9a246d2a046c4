// Which glyph encoding the user's terminal takes, from the locale's
// character set: what the screen writes code page 437 in, and what the
// keyboard reads typed characters as.
#pragma once

#include <string_view>

#include "common/cp437.h"

namespace mkq {

struct LocaleGlyphs {
  GlyphEncoding encoding = GlyphEncoding::ascii;
  // The locale's files could not be read for want of descriptors or memory:
  // the encoding is then the one the locale's name gives.
  bool starved = false;
};

// The encoding for the user's locale (LC_CTYPE from the environment), read
// without changing the process's own locale.
LocaleGlyphs glyphEncodingOfLocale();
GlyphEncoding glyphEncodingOfCodeset(std::string_view codeset);
// The character set a locale's name carries ("de_DE.UTF-8@euro": UTF-8);
// empty when it names none.
std::string_view codesetOfLocaleName(std::string_view name);

}  // namespace mkq
