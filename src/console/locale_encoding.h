// Which glyph encoding the user's terminal takes, from the locale's
// character set: what the screen writes code page 437 in, and what the
// keyboard reads typed characters as.
#pragma once

#include <string_view>

#include "common/cp437.h"

namespace mkq {

// The encoding for the user's locale (LC_CTYPE from the environment), read
// without changing the process's own locale.
GlyphEncoding glyphEncodingOfLocale();
GlyphEncoding glyphEncodingOfCodeset(std::string_view codeset);

}  // namespace mkq
