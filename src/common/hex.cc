/*
 * Turns bytes into uppercase digit pairs and back; decoding takes either case but no blanks, so it
 * reverses hexOf, not spacedHexOf.
 */
#include "common/hex.h"

namespace mkq {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string hexOf(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned keeps the index within 0 to 15: 0xFF gives 15 twice, "FF".
  for (unsigned char byte : bytes) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0x0F];
  }
  return hex;
}

std::string spacedHexOf(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 3);
  for (unsigned char byte : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0x0F];
  }
  return hex;
}

std::optional<std::string> bytesOfHex(std::string_view hex) {
  // An even count keeps hex[i + 1] inside the text; an empty text passes and yields empty bytes,
  // not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = digitValue(hex[i]), low = digitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace mkq
