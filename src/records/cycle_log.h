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
#include "common/verdict.h"
#include "cycle/cycle_record.h"
#include "cycle/step_record.h"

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

// One unit of several that a plan's run drives at once: what every object
// of its run adds, so that a reader keeps the units apart. A run on one
// unit alone has none of it, and its log stays as it was.
struct BenchUnit {
  int unit = 0;        // its device's place on the command line, from 1
  std::string device;  // as given (and exactly, as device_hex)
  std::string bench;   // the same for every unit of one invocation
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
  void step(const StepRecord& record) { step(0, record); }
  void endedPlan(const PlanEnd& end) { endedPlan(0, end); }

  // A plan's run on several units at once: a run of its own in this file
  // for each unit, run i for the unit of devices[i], its start line (in the
  // order of the units) and every object after it naming the unit and the
  // bench the runs share; and the writer's thread. False, with errno set,
  // as started().
  bool startedUnits(std::string_view version, const PlanStart& plan, const std::vector<std::string>& devices);
  // A record of run `run`, which may come from that unit's own thread:
  // each thread keeps to its own run. The end, once every unit is done.
  void step(std::size_t run, const StepRecord& record);
  void endedPlan(std::size_t run, const PlanEnd& end);
  // The name the units' runs share ("bench" in their objects).
  const std::string& benchName() const { return bench_; }
  // Run `run`'s name ("run" in its objects).
  const std::string& runName(std::size_t run) const { return runs_.at(run).name; }

  // The most runs one file takes at once, as many units as a run may drive.
  static constexpr std::size_t kMostRuns = 64;

  // Writes what is left and closes the file. Returns why the log was given
  // up during the run (the file failed, filled up or took nothing for
  // seconds), or an empty text when every object was written.
  std::string finish();

  const LineAppender& file() const { return *file_; }

  // The lines themselves, each a JSON object ending in LF; for the writer
  // and for tests. `run` names the run in every object of it; `unit`, where
  // the run is one unit's of several, adds the unit's fields.
  static std::string startLine(std::string_view run, std::chrono::system_clock::time_point when,
                               std::string_view device, std::string_view version);
  static std::string cycleLine(std::string_view run, const CycleRecord& record);
  static std::string endLine(std::string_view run, std::chrono::system_clock::time_point when, int cycles,
                             const RunEnd& end);
  static std::string planStartLine(std::string_view run, std::chrono::system_clock::time_point when,
                                   std::string_view device, std::string_view version, const PlanStart& plan,
                                   const BenchUnit* unit = nullptr);
  static std::string stepLine(std::string_view run, const StepRecord& record,
                              const BenchUnit* unit = nullptr);
  static std::string planEndLine(std::string_view run, std::chrono::system_clock::time_point when,
                                 const PlanEnd& end, const BenchUnit* unit = nullptr);

  // "2026-12-23T15:40:01.123+01:00": local time with milliseconds and offset.
  static std::string isoTime(std::chrono::system_clock::time_point when);

 private:
  struct Run {
    std::string name;
    std::optional<BenchUnit> unit;  // one unit's of several
    int records = 0;                // its cycles, or a plan's steps
  };
  // Every kind of run begins alike: the runs named, the writer's thread,
  // the start lines, and the signal path told where the log is and what
  // each run's end would say. `planned`: the plan's steps, or none for
  // the dialogue.
  bool begin(std::chrono::system_clock::time_point now, std::optional<std::size_t> planned,
             std::vector<std::function<std::string()>> startLines);

  // Its thread formats the lines: the caller only copies the record.
  std::unique_ptr<LineAppender> file_;
  std::vector<Run> runs_;
  std::string bench_;
  // What the signal path writes from: each run's unit fields, made while
  // the run is calm, and room for every run's end line.
  std::vector<std::string> signalFields_;
  std::vector<char> signalLines_;
};

// Writes the end object of every run that a signal ends to the log of the
// running program, if there is one, for each run that has not ended yet,
// after every object queued before the signal (waiting a second at most
// for them), in one write. Only async-signal-safe calls: for the signal
// handler.
void writeSignalEndNow(int signal) noexcept;

}  // namespace mkq
