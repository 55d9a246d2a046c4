#include "common/failure.h"

namespace mkq {

Failure failureAt(int number, Module module, const char* file, unsigned line) {
  return Failure(number, locationOf(module, file, line));
}

void failWith(int number, Module module, const char* file, unsigned line) {
  throw failureAt(number, module, file, line);
}

}  // namespace mkq
