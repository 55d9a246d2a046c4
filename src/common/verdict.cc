#include "common/verdict.h"

namespace mkq {

Verdict worse(Verdict a, Verdict b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

std::string_view verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::pass:
      return "pass";
    case Verdict::marginal:
      return "marginal";
    case Verdict::fail:
      return "fail";
    case Verdict::error:
      return "error";
    case Verdict::aborted:
      return "aborted";
  }
  return "error";
}

std::string_view verdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::pass:
      return "PASS";
    case Verdict::marginal:
      return "MARGINAL";
    case Verdict::fail:
      return "FAIL";
    case Verdict::error:
      return "ERROR";
    case Verdict::aborted:
      return "ABORTED";
  }
  return "ERROR";
}

Verdict withRecords(Verdict run, bool recordsComplete) {
  if (recordsComplete) return run;
  return worse(run, Verdict::error);
}

int exitStatusOf(Verdict run, int signal) {
  switch (run) {
    case Verdict::pass:
    case Verdict::marginal:
      return kExitPass;
    case Verdict::fail:
      return kExitFail;
    case Verdict::error:
      return kExitError;
    case Verdict::aborted:
      // Aborted with no signal to name (a stop asked for by the program
      // itself) still must not read as a pass or a plain failure.
      return signal > 0 && signal < kExitSignalBase ? kExitSignalBase + signal : kExitError;
  }
  return kExitError;
}

}  // namespace mkq
