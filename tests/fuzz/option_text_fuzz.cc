// Arbitrary option texts: either failure 64 or settings the channel has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/failure.h"
#include "serial/option_text.h"

namespace {

// An exact match against the list, so 0, a negative speed or 14400 counts as unknown.
bool speedIsKnown(int speed) {
  for (int known : {75, 110, 150, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200})
    if (speed == known) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Only Failure is caught below, so an exception of another type escapes and ends the run as a
  // crash.
  try {
    mkq::ChannelSettings settings = mkq::readOptionText(text);
    if (!speedIsKnown(settings.speed)) std::abort();
    if (settings.dataBits < 5 || settings.dataBits > 8) std::abort();
    // A parity needs at most seven data bits: 7 with one passes, 8 with one aborts.
    if (settings.dataBits == 8 && settings.parity != mkq::Parity::none) std::abort();
    if (settings.stopBits < 1 || settings.stopBits > 2) std::abort();
  } catch (const mkq::Failure& failure) {
    if (failure.number() != mkq::FailureNumber::badFileName) std::abort();
  }
  return 0;
}
