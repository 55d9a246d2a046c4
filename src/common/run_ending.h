// How a run ends: the one list of endings, which the failure report records
// and tells, and which the cycle log's end record names.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace mkq {

enum class RunEnding {
  normal,          // an empty setpoint, or a space at the end of a cycle
  endOfInput,      // redirected input ran out
  interruption,    // the break key at the setpoint prompt
  failure,         // a run-time failure and its report
  startUpFailure,  // the failure before the run
  signal,          // a signal that ends the process (the log's signal path only)
};

// The names the cycle log writes, in the order of the enumeration.
inline constexpr std::array<std::string_view, 6> kRunEndingNames = {
    "normal", "end-of-input", "break", "failure", "start-up-failure", "signal",
};

constexpr std::string_view runEndingName(RunEnding ending) {
  return kRunEndingNames[static_cast<std::size_t>(ending)];
}

constexpr std::optional<RunEnding> runEndingNamed(std::string_view name) {
  for (std::size_t i = 0; i < kRunEndingNames.size(); ++i)
    if (kRunEndingNames[i] == name) return static_cast<RunEnding>(i);
  return std::nullopt;
}

// How a run ended, as the failure report tells whoever listens. The text
// is the catalogue's, code page 437 as the report shows it, and lives as
// long as the program.
struct RunEnd {
  RunEnding ending = RunEnding::normal;
  int failureNumber = 0;         // a failure's
  std::string_view failureText;  // a failure's or the start-up failure's
};

}  // namespace mkq
