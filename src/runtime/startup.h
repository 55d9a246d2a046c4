// The process entry: prepares the console and text storage, runs the cycle
// loop and ends every run through the failure report's way out.
#pragma once

namespace mkq {

// Runs the program with its command line; the exit status is always 0.
int startUp(int argc, char** argv);

}  // namespace mkq
