// Failures end the program: an operation that cannot complete throws one, and
// the failure report catches it in the one place where every run ends.
#pragma once

#include <cstdint>
#include <source_location>

namespace mkq {

// The parts of the program a failure location names first. The numbers are
// part of what an operator quotes from a report, so they never change.
enum class Module : std::uint16_t {
  text = 0x0010,
  cycle = 0x0011,
  decade = 0x0012,
  serial = 0x0021,
  screen = 0x0031,
  keyboard = 0x0032,
  runtime = 0x0041,
};

// Where a failure arose: the module, and the place in it (its source line,
// which is the same for every report from that place in one build).
struct FailureLocation {
  std::uint16_t module = 0;
  std::uint16_t place = 0;
};

// A run-time failure with its catalogue number 1 to 255.
class Failure {
 public:
  Failure(int number, FailureLocation where) : number_(number), where_(where) {}
  int number() const { return number_; }
  FailureLocation location() const { return where_; }

 private:
  int number_;
  FailureLocation where_;
};

// The operator pressed the break key while a line was read.
struct Interruption {};

// The run ends normally from deep inside (redirected input ran out while the
// end-of-cycle key was polled).
struct NormalEnd {};

// Throws failure `number` located at the caller's line in `module`.
[[noreturn]] void failWith(int number, Module module,
                           std::source_location where = std::source_location::current());

}  // namespace mkq
