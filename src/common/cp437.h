// Code page 437, the program's byte encoding, both ways: every byte 0 to 255
// as the character it shows on a PC console, encoded for a character set (no
// byte ever comes out as a control code of its own), and a character back
// to its byte.
#pragma once

#include <cstdint>
#include <string_view>

namespace mkq {

// How glyphs are written. UTF-8 shows every glyph; Latin-1 shows the
// letters it has; anything else gets plain ASCII look-alikes.
enum class GlyphEncoding { utf8, latin1, ascii };

// The Unicode character that byte shows in code page 437 (byte 0 shows a
// blank: U+0020; byte 255 the no-break space).
char32_t cp437CodePoint(std::uint8_t byte);

// The bytes to send the terminal for one cell showing `byte`: 1 to 3 bytes,
// none of them a C0 or C1 control code, never ESC or DEL.
std::string_view cp437Glyph(std::uint8_t byte, GlyphEncoding encoding);

// The code page 437 byte from 128 up of a typed Unicode character, or 0 when
// code page 437 has no such character. A few characters that keyboards give
// in place of one of its glyphs (beta for the sharp s, say) count as that
// glyph; the house U+2302 gives 127.
std::uint8_t cp437Byte(char32_t character);

}  // namespace mkq
