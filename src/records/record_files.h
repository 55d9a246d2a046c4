// RecordFiles: the run's trace and cycle log, opened and checked together
// before the run touches anything, whichever way the program runs.
#pragma once

#include <memory>
#include <string>

#include "records/cycle_log.h"
#include "serial/wire_trace.h"

namespace mkq {

struct RecordFiles {
  std::string tracePath;  // as the command line named it; empty: no trace
  std::string logPath;    // as the command line named it; empty: no log
  std::unique_ptr<WireTrace> trace;
  std::unique_ptr<CycleLog> log;
};

// Opens the trace and the log at the paths given (none named, none opened)
// into `files`, which keeps their names for its messages. An empty text, or
// why the run cannot begin on them, for a usage error: one cannot be opened,
// or one is where standard output or standard error goes, or the trace and
// the log are one file. A file made by the open and left empty goes again
// with its owner.
std::string openRecordFiles(const std::string& tracePath, const std::string& logPath, RecordFiles& files);

// "the log file run.jsonl was given up: No space left on device": one line
// each for the files a run gave up, the trace first; empty when none was.
std::string givenUpText(const RecordFiles& files, const std::string& traceGivenUp,
                        const std::string& logGivenUp);

}  // namespace mkq
