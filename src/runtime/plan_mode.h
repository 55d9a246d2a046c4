// Plan mode, `807qmk --plan PLAN DEVICE...`: runs a test plan instead of
// the dialogue, on one unit or on several at once, never prompts, shows a
// line per step (or per unit), writes the log and the JUnit file, and ends
// with the run's verdict as its exit status. Here are the mode's checks
// before anything is opened; the run itself is a PlanSession's.
#pragma once

#include <string>
#include <vector>

namespace mkq {

struct CommandLine;

// Runs the plan the command line names against every device of `devices`
// (one or more; each a unit) and returns the exit status: 0 pass, 1 fail,
// 2 a plan or file that cannot be used, 3 error (also a record lost), 128
// + n after signal n stopped the run. Of several units, the worst's.
int runPlanMode(const CommandLine& line, const std::vector<std::string>& devices);

}  // namespace mkq
