// RecordFiles: the run's trace and cycle log, opened and checked together
// before the run touches anything, whichever way the program runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "records/cycle_log.h"
#include "serial/wire_trace.h"

namespace mkq {

struct RecordFiles {
  std::string tracePath;  // as the command line named it; empty: no trace
  std::string logPath;    // as the command line named it; empty: no log
  std::unique_ptr<WireTrace> trace;
  std::unique_ptr<CycleLog> log;
};

// A file the run reads or writes besides the trace and the log (a plan's
// own file, its JUnit file): what its messages call it ("the plan") and its
// path; empty: none.
struct RunFile {
  const char* what;
  std::string path;
};

// Opens the trace and the log at the paths given (none named, none opened)
// into `files`, which keeps their names for its messages. An empty text, or
// why the run cannot begin on them, for a usage error: one cannot be opened,
// or any two of them, the `others` of the run, standard output and
// standard error are one file (standard output and standard error may
// share theirs). A file of `others` that is not there yet is none of them:
// it is looked at after the trace and the log are made. A file made by the
// open and left empty goes again with its owner.
std::string openRecordFiles(const std::string& tracePath, const std::string& logPath, RecordFiles& files,
                            const std::vector<RunFile>& others = {});

// "the log file run.jsonl was given up: No space left on device": one line
// each for the files a run gave up, the trace first; empty when none was.
std::string givenUpText(const RecordFiles& files, const std::string& traceGivenUp,
                        const std::string& logGivenUp);

}  // namespace mkq
