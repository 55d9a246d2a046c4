// The process entry: prepares the console and text storage, runs the cycle
// loop and ends every run through the failure report's way out.
#pragma once

namespace mkq {

// Runs the program with its command line and returns its exit status: 0
// after every run of the dialogue, 2 for a command line that cannot be
// used; a plan's run (--plan) ends with its verdict's status instead.
int startUp(int argc, char** argv);

}  // namespace mkq
