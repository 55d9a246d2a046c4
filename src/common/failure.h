// Failures end the program: an operation that cannot complete throws one, and
// the failure report catches it in the one place where every run ends.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/failure_numbers.h"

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

// Where a failure arose: the module, and the place in it.
struct FailureLocation {
  std::uint16_t module = 0;
  std::uint16_t place = 0;
  friend bool operator==(const FailureLocation&, const FailureLocation&) = default;
};

// A module spans several source files, so the first number carries the
// file too: its low byte is the module, its high byte a tag of the file's
// name. The place is the source line. So two places in the program never
// share a pair, and a place gives the same pair in every run of a build.
constexpr std::uint16_t fileTag(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::uint32_t hash = 2166136261u;  // FNV-1a over the file's name alone
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return static_cast<std::uint16_t>((hash ^ (hash >> 8) ^ (hash >> 16) ^ (hash >> 24)) & 0xFF);
}

constexpr FailureLocation locationOf(Module module, std::string_view file, unsigned line) {
  return FailureLocation{
      static_cast<std::uint16_t>((fileTag(file) << 8) | (static_cast<std::uint16_t>(module) & 0xFF)),
      static_cast<std::uint16_t>(line)};
}

// What the system said where a failure arose, for the line on standard
// error after the report: the error number of the call that failed, or a
// few English words where the system gives none. Only numbers and a
// literal, so that a failure is copied without memory.
struct FailureCause {
  int systemError = 0;           // errno; 0 for none
  const char* reason = nullptr;  // a string with static storage; none for nullptr
  // The unit's doing though it arose elsewhere (a reply that never ended
  // filled the text storage): its device is named with it.
  bool ofTheLine = false;
};

// A run-time failure with its catalogue number 1 to 255.
class Failure {
 public:
  Failure(FailureNumber number, FailureLocation where, FailureCause cause = {})
      : number_(number), where_(where), cause_(cause) {}
  FailureNumber number() const { return number_; }
  FailureLocation location() const { return where_; }
  const FailureCause& cause() const { return cause_; }
  // Whether the failure arose in `module` (the low byte of its location).
  bool raisedIn(Module module) const {
    return (where_.module & 0xFF) == (static_cast<std::uint16_t>(module) & 0xFF);
  }

 private:
  FailureNumber number_;
  FailureLocation where_;
  FailureCause cause_;
};

// The operator pressed the break key while a line was read.
struct Interruption {};

// The run ends normally from deep inside (redirected input ran out while the
// end-of-cycle key was polled).
struct NormalEnd {};

// The caller's place comes from the compiler's built-ins rather than
// std::source_location, which not every compiler the project builds with
// (the fuzzing one among them) provides.

// Failure `number` located at the caller's place in `module`, not thrown.
Failure failureAt(FailureNumber number, Module module, const char* file = __builtin_FILE(),
                  unsigned line = __builtin_LINE());

// Throws failure `number` located at the caller's place in `module`, with
// the system's `cause` where there is one:
//   failWith(FailureNumber::deviceUnavailable, Module::serial, {.systemError = errno});
[[noreturn]] void failWith(FailureNumber number, Module module, const char* file = __builtin_FILE(),
                           unsigned line = __builtin_LINE());
[[noreturn]] void failWith(FailureNumber number, Module module, FailureCause cause,
                           const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());

}  // namespace mkq
