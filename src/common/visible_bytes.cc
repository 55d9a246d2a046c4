#include "common/visible_bytes.h"

namespace mkq {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

}  // namespace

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
      shown += kDigits[byte >> 4];
      shown += kDigits[byte & 0x0F];
    }
  }
  return shown;
}

std::string visibleText(std::string_view text, bool keepLineEnds) {
  auto escape = [](std::string& out, const char* prefix, unsigned value, int digits) {
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0x0F];
  };
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and what lies beyond Unicode are no UTF-8.
    if (valid) {
      static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = code >= kLeast[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    if (!valid) {
      escape(shown, "\\x", lead, 2);
      ++i;
      continue;
    }
    const bool lineEnd = code == 0x09 || code == 0x0A || code == 0x0D;
    const bool shows = (lineEnd && keepLineEnds) || (code >= 0x20 && code < 0x7F) ||
                       (code >= 0xA0 && code <= 0xFFFD) || code >= 0x10000;
    if (shows)
      shown.append(text.substr(i, length));
    else
      escape(shown, "\\u", static_cast<unsigned>(code), 4);
    i += length;
  }
  return shown;
}

std::string hexBytes(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 3);
  for (unsigned char byte : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

}  // namespace mkq
