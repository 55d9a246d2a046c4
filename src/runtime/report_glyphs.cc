#include "runtime/report_glyphs.h"

namespace mkq {
namespace {

std::string_view utf8Of(unsigned char byte) {
  switch (byte) {
    case 0x81: return "\xC3\xBC";  // ü
    case 0x84: return "\xC3\xA4";  // ä
    case 0x8E: return "\xC3\x84";  // Ä
    case 0x94: return "\xC3\xB6";  // ö
    case 0x99: return "\xC3\x96";  // Ö
    case 0x9A: return "\xC3\x9C";  // Ü
    case 0xE1: return "\xC3\x9F";  // ß
    default: return "?";
  }
}

}  // namespace

std::string consoleFormOf(std::string_view cp437) {
  std::string shown;
  shown.reserve(cp437.size());
  for (char c : cp437) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      shown.push_back(c);
    else
      shown.append(utf8Of(byte));
  }
  return shown;
}

}  // namespace mkq
