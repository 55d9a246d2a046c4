#include "common/failure.h"

namespace mkq {

void failWith(int number, Module module, std::source_location where) {
  throw Failure(number, FailureLocation{static_cast<std::uint16_t>(module),
                                        static_cast<std::uint16_t>(where.line())});
}

}  // namespace mkq
