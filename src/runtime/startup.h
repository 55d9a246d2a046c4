// The process entry: the standard streams made safe, the command line read
// and checked, then one of the two modes, the dialogue or a plan.
#pragma once

namespace mkq {

// Runs the program with its command line and returns its exit status: 0
// after every run of the dialogue, 2 for a command line that cannot be
// used; a plan's run (--plan) ends with its verdict's status instead.
int startUp(int argc, char** argv);

}  // namespace mkq
