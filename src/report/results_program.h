// 807qmk-results as a whole: the command line read, the store opened, the
// command done, its answer on standard output and its troubles on standard
// error, each naming the store without its password.
#pragma once

#include <string>
#include <vector>

namespace mkq::report {

// The exit status: 0; 1 when lines of a log could not be read; 2 for a
// command line, a log or a store that cannot be used; 3 when the store
// could not be reached or failed during an import (the logs then wait in
// the pending list for `sync`).
int runResultsProgram(const std::vector<std::string>& args);

}  // namespace mkq::report
