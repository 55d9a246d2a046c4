// For tests: the number of the failure an operation raises, 0 for none.
#pragma once

#include "common/failure.h"

namespace mkq {

template <typename Operation>
int failureNumberOf(Operation&& operation) {
  try {
    operation();
  } catch (const Failure& failure) {
    return failure.number();
  }
  return 0;
}

}  // namespace mkq
