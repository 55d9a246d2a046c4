#include "common/uuid.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include <sys/random.h>

namespace mkq {
namespace {

constexpr std::size_t kBytes = 16;

void fillRandom(std::uint8_t* bytes) {
  std::size_t got = 0;
  while (got < kBytes) {
    // The urandom pool: blocks only until the kernel has seeded it once,
    // early in a boot.
    ssize_t now = ::getrandom(bytes + got, kBytes - got, 0);
    if (now < 0 && errno == EINTR) continue;
    if (now <= 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<std::size_t>(now);
  }
}

}  // namespace

std::string randomUuid() {
  std::uint8_t bytes[kBytes];
  fillRandom(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the variant of RFC 4122
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < kBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace mkq
