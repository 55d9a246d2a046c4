// The dialogue, `807qmk [DEVICE]`: the operator types a setpoint, the
// program sends it to the unit, checks the acknowledgement, waits a second,
// queries the unit and shows its reading, cycle after cycle, until the
// operator ends it; every run ends through the failure report's way out.
#pragma once

#include <string>

namespace mkq {

struct CommandLine;

// Runs the dialogue on the unit at `device` with the files the command
// line names and returns the exit status: 0 after every run, 2 for a
// console or a file that cannot be used.
int runDialogueMode(const CommandLine& line, const std::string& device);

}  // namespace mkq
