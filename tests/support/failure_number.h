// For tests: the number of the failure an operation raises, nothing for none.
#pragma once

#include <optional>
#include <ostream>

#include "common/failure.h"

namespace mkq {

template <typename Operation>
std::optional<FailureNumber> failureNumberOf(Operation&& operation) {
  try {
    operation();
  } catch (const Failure& failure) {
    return failure.number();
  }
  return std::nullopt;
}

// A failed expectation shows the number, as the catalogue lists it.
inline void PrintTo(FailureNumber number, std::ostream* out) { *out << static_cast<int>(number); }

}  // namespace mkq
