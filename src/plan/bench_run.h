// BenchRun: a plan run on several units at once, each unit on a thread of
// its own with its own channel, clock and text storage, so that nothing one
// unit does (a slow reply, a silent or unplugged unit, a port another
// process holds) delays or ends another. They share only the stop, which
// ends them all, and what they hand over to the records and the screen.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cycle/plan_run.h"
#include "cycle/step_record.h"
#include "cycle/test_plan.h"
#include "serial/wire_trace.h"

namespace mkq {

class RunStop;

class BenchRun {
 public:
  // Where a unit's records go, from that unit's thread; `unit` counts from 0.
  using UnitRecordSink = std::function<void(std::size_t unit, const StepRecord&)>;
  using UnitDoneSink = std::function<void(std::size_t unit, const RunResult&)>;

  BenchRun(std::vector<std::string> devices, const std::vector<PlannedStep>& steps, const RunStop& stop);
  ~BenchRun();  // waits for every unit
  BenchRun(const BenchRun&) = delete;
  BenchRun& operator=(const BenchRun&) = delete;

  // Each unit's lines in `trace`, marked with the unit (null: no trace).
  void setTrace(WireTrace* trace) { trace_ = trace; }
  void setStepSink(UnitRecordSink sink) { stepSink_ = std::move(sink); }
  // Whether the units' results keep their steps' readings and frames for
  // the end (PlanRun::setKeepDetail).
  void setKeepDetail(bool keep) { keepDetail_ = keep; }
  void setProgressSink(UnitRecordSink sink) { progressSink_ = std::move(sink); }
  // Once a unit's run has ended, from its thread (or from this one, for a
  // unit whose thread could not be had).
  void setDoneSink(UnitDoneSink sink) { doneSink_ = std::move(sink); }

  // Starts every unit's thread, the signals that end or stop the program
  // held off in them, so that the program's thread takes those alone. A
  // thread that cannot be had is that unit's error (failure 7); the
  // others run all the same.
  void start();
  // Waits until every unit is done; their results, in the order of the units.
  std::vector<RunResult> finish();

 private:
  void runUnit(std::size_t unit);

  const std::vector<std::string> devices_;
  const std::vector<PlannedStep>& steps_;
  const RunStop& stop_;
  WireTrace* trace_ = nullptr;
  bool keepDetail_ = true;
  UnitRecordSink stepSink_;
  UnitRecordSink progressSink_;
  UnitDoneSink doneSink_;
  std::vector<std::unique_ptr<WireTrace>> traces_;  // each unit's lines in trace_
  // Each written by its unit's thread alone, read once it has been joined.
  std::vector<RunResult> results_;
  std::vector<std::thread> threads_;
};

}  // namespace mkq
