// CycleLog: the log's writer. The run as a test bench records it, one JSON
// object per line (start, one per cycle or step, end), appended to a file by
// the line appender's thread so that neither the cycle nor reception ever
// waits for the disk; the lines are LogLines', made on that thread, and a
// signal's end lines SignalEnds'.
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

#include "common/line_appender.h"
#include "common/run_ending.h"
#include "cycle/cycle_record.h"
#include "cycle/step_record.h"
#include "records/log_lines.h"
#include "records/signal_end.h"

namespace mkq {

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
  static constexpr std::size_t kMostRuns = SignalEnds::kMostRuns;

  // Writes what is left and closes the file. Returns why the log was given
  // up during the run (the file failed, filled up or took nothing for
  // seconds), or an empty text when every object was written.
  std::string finish();

  const LineAppender& file() const { return *file_; }
  // Before the run begins: who is told of each object once it is in the
  // file (LineAppender::onWritten), so that a copy elsewhere never holds
  // an object the log lacks.
  void onWritten(std::function<void(std::string_view line)> written) { file_->onWritten(std::move(written)); }

 private:
  struct Run {
    std::string name;
    std::optional<BenchUnit> unit;  // one unit's of several
    int records = 0;                // its cycles, or a plan's step records (one per attempt)
    int steps = 0;                  // a plan's steps, each counted once by its last attempt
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
  // What a signal's end lines are made from, while this log is the
  // signal path's.
  SignalEnds signalEnds_;
};

}  // namespace mkq
