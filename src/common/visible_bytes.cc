/*
 * Turns bytes or UTF-8 text into a form that shows unprintable content as hexadecimal escapes.
 * visibleBytes() judges each byte alone, while visibleText() decodes characters first and escapes
 * by byte only where decoding fails.
 */
#include "common/visible_bytes.h"

#include "common/hex.h"  // the digits
#include "common/utf8.h"

namespace mkq {

std::string visibleBytes(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    if (byte == '\\') {
      shown += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      shown += static_cast<char>(byte);
    } else {
      shown += "\\x";
      shown += kHexDigits[byte >> 4];
      shown += kHexDigits[byte & 0x0F];
    }
  }
  return shown;
}

std::string visibleText(std::string_view text, bool keepLineEnds) {
  auto escape = [](std::string& out, const char* prefix, unsigned value, int digits) {
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0x0F];
  };
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Character next = decodeUtf8(text.substr(i));
    // The decoder's length is passed over here: a cut-off E2 82 gives \xE2, then 82 is decoded
    // anew as a lone continuation byte and gives \x82.
    if (next.status != Utf8Character::Status::character) {
      // Byte by byte, so that every byte that is no UTF-8 is told apart.
      escape(shown, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    const char32_t code = next.codePoint;
    const bool lineEnd = code == 0x09 || code == 0x0A || code == 0x0D;
    const bool shows = (lineEnd && keepLineEnds) || (code >= 0x20 && code < 0x7F) ||
                       (code >= 0xA0 && code <= 0xFFFD) || code >= 0x10000;
    if (shows)
      shown.append(text.substr(i, next.length));
    else
      escape(shown, "\\u", static_cast<unsigned>(code), 4);
    i += next.length;
  }
  return shown;
}

}  // namespace mkq
