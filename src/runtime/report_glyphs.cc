/*
 * Re-encodes code page 437 text byte by byte, in an encoding looked up once per call.
 */
#include "runtime/report_glyphs.h"

#include "console/cp437.h"

namespace mkq {

std::string consoleFormOf(std::string_view cp437) {
  const GlyphEncoding encoding = glyphEncodingOfLocale();
  std::string shown;
  shown.reserve(cp437.size());
  for (char c : cp437) {
    // Where char is signed, 0x80 would be negative and pass as ASCII below.
    auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x80)
      shown.push_back(c);
    else
      shown.append(cp437Glyph(byte, encoding));
  }
  return shown;
}

}  // namespace mkq
