// Code page 437 glyphs for the terminal: every byte 0 to 255 as the
// character it shows on a PC console, encoded for the terminal's character
// set. No byte ever comes out as a control code of its own.
#pragma once

#include <cstdint>
#include <string_view>

namespace mkq {

// How glyphs reach the terminal. UTF-8 shows every glyph; Latin-1 shows the
// letters it has; anything else gets plain ASCII look-alikes.
enum class GlyphEncoding { utf8, latin1, ascii };

// The encoding for the user's locale (LC_CTYPE from the environment), read
// without changing the process's own locale.
GlyphEncoding glyphEncodingOfLocale();
GlyphEncoding glyphEncodingOfCodeset(std::string_view codeset);

// The Unicode character that byte shows in code page 437 (byte 0 shows a
// blank: U+0020; byte 255 the no-break space).
char32_t cp437CodePoint(std::uint8_t byte);

// The bytes to send the terminal for one cell showing `byte`: 1 to 3 bytes,
// none of them a C0 or C1 control code, never ESC or DEL.
std::string_view cp437Glyph(std::uint8_t byte, GlyphEncoding encoding);

}  // namespace mkq
