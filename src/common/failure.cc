/*
 * Makes failures, returned or thrown, from a catalogue number and the caller's place.
 */
#include "common/failure.h"

namespace mkq {

Failure failureAt(FailureNumber number, Module module, const char* file, unsigned line) {
  return Failure(number, locationOf(module, file, line));
}

void failWith(FailureNumber number, Module module, const char* file, unsigned line) {
  // File and line are handed on; left to their defaults they would name this line.
  throw failureAt(number, module, file, line);
}

void failWith(FailureNumber number, Module module, FailureCause cause, const char* file, unsigned line) {
  throw Failure(number, locationOf(module, file, line), cause);
}

}  // namespace mkq
