// BenchScreen: standard output while a plan runs on several units at once.
// On a terminal that can move the cursor up and erase a line, one line per
// unit rewritten in place as the units go (a step that did not pass is
// kept above them); anywhere else one plain line per step and unit. The
// units' threads hand over what happened; the program's thread writes, so
// that no unit ever waits for the terminal. Its settings are not touched.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "cycle/plan_run.h"
#include "cycle/step_record.h"
#include "plan/bench_lines.h"
#include "serial/change_signal.h"

namespace mkq {

class BenchScreen {
 public:
  // The units, by their devices in order; `fd` is where the lines go.
  BenchScreen(std::vector<std::string> devices, std::size_t planned, int fd);
  BenchScreen(const BenchScreen&) = delete;
  BenchScreen& operator=(const BenchScreen&) = delete;

  // From the units' threads, each about its own unit (from 0).
  void progress(std::size_t unit, const StepRecord& record);
  void stepDone(std::size_t unit, const StepRecord& record);
  void unitDone(std::size_t unit, const RunResult& result);

  // On the program's thread: shows the units until every one is done.
  void showUntilDone();
  // After that: `lines` (the table, the verdict) in place of the units' lines.
  void showEnd(const std::vector<std::string>& lines);

  // Whether the units' lines are rewritten in place.
  bool inPlace() const { return inPlace_.load(); }

 private:
  struct Pending {
    std::string line;
    bool notable = false;  // a step that did not pass: kept on a terminal too
  };
  void draw(const std::vector<Pending>& pending, const std::vector<UnitShown>& units);
  void write(const std::string& bytes) const;
  // The cursor from below the units' lines to the first of them.
  void upOverUnits(std::string& out) const;
  // `line` on a row of its own, the rest of that row erased.
  void putRow(const std::string& line, std::size_t columns, std::string& out) const;

  const std::vector<std::string> devices_;
  const std::size_t planned_;
  const int fd_;
  const std::size_t unitWidth_;
  std::size_t deviceWidth_ = 0;

  // The terminal's strings; all empty where the lines come plain.
  std::atomic<bool> inPlace_{false};  // read by the units' threads too
  std::string carriageReturn_, eraseLine_, eraseBelow_, up_, upOne_;
  std::size_t drawn_ = 0;  // the units' lines on the screen now

  Mutex mutex_;
  std::vector<UnitShown> units_ GUARDED_BY(mutex_);
  std::vector<Pending> pending_ GUARDED_BY(mutex_);
  std::size_t finished_ GUARDED_BY(mutex_) = 0;
  ChangeSignal changed_;
};

}  // namespace mkq
