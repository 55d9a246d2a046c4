// Verdict: what a step or a whole run of a plan came to, which is worse
// than which, and the exit status a run ends with, as CI reads it.
#pragma once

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

Verdict worse(Verdict a, Verdict b);

// "pass", "marginal", ...: as records and the log name it.
std::string_view verdictName(Verdict verdict);
// "PASS", "MARGINAL", "FAIL", "ERROR", "ABORTED": as CI tools print it.
std::string_view verdictWord(Verdict verdict);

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
