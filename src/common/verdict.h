// Verdict: what a step or a whole run of a plan came to, which is worse
// than which, and the exit status a run ends with, as CI reads it. The one
// list of verdicts and their names, which every record of a plan's run
// writes and the report page reads back.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mkq {

// In order from best to worst; a run's verdict is the worst of its steps.
enum class Verdict {
  pass,
  marginal,  // a pass, but further off than the marginal band
  fail,      // the unit did not do what the step asks
  error,     // the run could not go on: a failure of the channel, a lost record
  aborted,   // stopped from outside: Ctrl-C or a signal
};

// The names the records write, in the order of the enumeration.
inline constexpr std::array<std::string_view, 5> kVerdictNames = {
    "pass", "marginal", "fail", "error", "aborted",
};
inline constexpr std::size_t kVerdictCount = kVerdictNames.size();

// "pass", "marginal", ...: as records and the log name it.
constexpr std::string_view verdictName(Verdict verdict) {
  return kVerdictNames[static_cast<std::size_t>(verdict)];
}

constexpr std::optional<Verdict> verdictNamed(std::string_view name) {
  for (std::size_t i = 0; i < kVerdictNames.size(); ++i)
    if (kVerdictNames[i] == name) return static_cast<Verdict>(i);
  return std::nullopt;
}

// "PASS", "MARGINAL", "FAIL", "ERROR", "ABORTED": the name as CI tools print it.
std::string verdictWord(Verdict verdict);

Verdict worse(Verdict a, Verdict b);

// The exit statuses of a run of a plan.
inline constexpr int kExitPass = 0;   // pass, marginal included
inline constexpr int kExitFail = 1;   // a step failed
inline constexpr int kExitUsage = 2;  // the command line or the plan cannot be used
inline constexpr int kExitError = 3;  // the run could not be completed
inline constexpr int kExitSignalBase = 128;

// A result that was not written completely (the log, the JUnit file) is
// lost, and a lost result is never a pass: the run becomes an error.
Verdict withRecords(Verdict run, bool recordsComplete);

// The exit status of a run with that verdict; `signal` is the one that
// stopped an aborted run (128 + its number).
int exitStatusOf(Verdict run, int signal);

}  // namespace mkq
