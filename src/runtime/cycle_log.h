// CycleLog: the run as a test bench records it, one JSON object per line
// (start, one per cycle, end), appended to a file by the line appender's
// thread so that neither the cycle nor reception ever waits for the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/line_appender.h"
#include "common/run_ending.h"
#include "cycle/cycle_record.h"
#include "cycle/step_record.h"
#include "cycle/verdict.h"

namespace mkq {

// What a run of a test plan adds to its start record.
struct PlanStart {
  std::string name;                                       // the plan's
  std::string file;                                       // as the command line gave it
  std::string sha256;                                     // of the file's bytes
  std::size_t planned = 0;                                // steps
  std::vector<std::pair<std::string, std::string>> meta;  // --meta, in order
};

// How a run of a test plan ended, for its end record.
struct PlanEnd {
  Verdict verdict = Verdict::pass;  // with the records' own fate where it is known
  std::size_t steps = 0;            // run
  std::size_t planned = 0;
  std::optional<Failure> failure;  // the one that ended the run
  int signal = 0;                  // the stop that ended it
  std::string lost;                // why a record (the JUnit file) was lost, if one was
};

class CycleLog {
 public:
  // Opens `path` for appending; nullptr (with errno set) when it cannot.
  static std::unique_ptr<CycleLog> open(const std::string& path);

  explicit CycleLog(std::unique_ptr<LineAppender> file);
  ~CycleLog();  // as finish(), the reason dropped
  CycleLog(const CycleLog&) = delete;
  CycleLog& operator=(const CycleLog&) = delete;

  // The run begins: its start line, and the writer's thread. False, with
  // errno set, when no thread can be had (the lines are then written as
  // they come, on the caller's thread).
  bool started(std::string_view device, std::string_view version);
  void cycle(const CycleRecord& record);
  // Only the first end counts, whether it comes from here or from a signal.
  void ended(const RunEnd& end);

  // A run of a test plan, in the plan's format: its start, a record per
  // step once the step is done, and its end with the verdict (the first
  // end counts here too).
  bool startedPlan(std::string_view device, std::string_view version, const PlanStart& plan);
  void step(const StepRecord& record);
  void endedPlan(const PlanEnd& end);

  // Writes what is left and closes the file. Returns why the log was given
  // up during the run (the file failed, filled up or took nothing for
  // seconds), or an empty text when every object was written.
  std::string finish();

  const LineAppender& file() const { return *file_; }

  // The lines themselves, each a JSON object ending in LF; for the writer
  // and for tests. `run` names the run in every object of it.
  static std::string startLine(std::string_view run, std::chrono::system_clock::time_point when,
                               std::string_view device, std::string_view version);
  static std::string cycleLine(std::string_view run, const CycleRecord& record);
  static std::string endLine(std::string_view run, std::chrono::system_clock::time_point when, int cycles,
                             const RunEnd& end);
  static std::string planStartLine(std::string_view run, std::chrono::system_clock::time_point when,
                                   std::string_view device, std::string_view version, const PlanStart& plan);
  static std::string stepLine(std::string_view run, const StepRecord& record);
  static std::string planEndLine(std::string_view run, std::chrono::system_clock::time_point when,
                                 const PlanEnd& end);

  // "2026-12-23T15:40:01.123+01:00": local time with milliseconds and offset.
  static std::string isoTime(std::chrono::system_clock::time_point when);

 private:
  // Both kinds of run begin alike: a name, the writer's thread, the start
  // line, and the signal path told where the log is.
  bool begin(std::chrono::system_clock::time_point now, std::function<std::string()> startLine);

  // Its thread formats the lines: the caller only copies the record.
  std::unique_ptr<LineAppender> file_;
  std::string run_;
  int cycles_ = 0;  // of a plan's run: its steps
};

// Writes the end object of a run that a signal ends to the log of the
// running program, if there is one and it has not ended yet, after every
// object queued before the signal (waiting a second at most for them).
// Only async-signal-safe calls: for the signal handler.
void writeSignalEndNow(int signal) noexcept;

}  // namespace mkq
