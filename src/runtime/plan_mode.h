// Plan mode, `807qmk --plan PLAN`: runs a test plan on channel 1 instead of
// the dialogue, never prompts, shows a line per step, writes the log and
// the JUnit file, and ends with the run's verdict as its exit status.
#pragma once

#include <string>

namespace mkq {

struct CommandLine;

// Runs the plan the command line names against `device` and returns the
// exit status: 0 pass, 1 fail, 2 a plan or file that cannot be used, 3
// error (also a record lost), 128 + n after signal n stopped the run.
int runPlanMode(const CommandLine& line, const std::string& device);

}  // namespace mkq
