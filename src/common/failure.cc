#include "common/failure.h"

namespace mkq {

Failure failureAt(int number, Module module, std::source_location where) {
  return Failure(number, locationOf(module, where.file_name(), where.line()));
}

void failWith(int number, Module module, std::source_location where) {
  throw failureAt(number, module, where);
}

}  // namespace mkq
