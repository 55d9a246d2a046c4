#include "common/verdict.h"

namespace mkq {

Verdict worse(Verdict a, Verdict b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

std::string verdictWord(Verdict verdict) {
  std::string word(verdictName(verdict));
  for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
  return word;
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
