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
