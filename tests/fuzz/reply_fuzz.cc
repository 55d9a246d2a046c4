// Arbitrary bytes from the unit: the reply is collected up to the first ETX,
// and its reading and status letter never reach past their places.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/control_bytes.h"
#include "common/failure.h"
#include "common/text.h"
#include "cycle/decade_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t etx = bytes.find(mkq::control::ETX);
  if (etx == std::string_view::npos) return 0;  // a reply that never ends is the storage's matter
  try {
    mkq::Text reply;
    for (std::size_t i = 0; i <= etx; ++i) reply.append(static_cast<std::uint8_t>(bytes[i]));
    mkq::Text reading = mkq::DecadeLink::readingOf(reply);
    mkq::Text letter = mkq::DecadeLink::statusLetterOf(reply);
    if (reading.length() > 6 || letter.length() > 1) std::abort();
    if (reading.view() != std::string_view(reply.view()).substr(std::min<std::size_t>(3, reply.length()), 6))
      std::abort();
    auto status = mkq::DecadeLink::statusTextOf(letter);
    if (status.has_value() !=
        (letter.length() == 1 && std::string_view("ZABCD").find(letter.view()) != std::string_view::npos))
      std::abort();
  } catch (const mkq::Failure& failure) {
    if (failure.number() != mkq::FailureNumber::outOfTextSpace &&
        failure.number() != mkq::FailureNumber::illegalFunctionCall)
      std::abort();
  }
  return 0;
}
