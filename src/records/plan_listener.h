// PlanListener: who hears a plan's run beside its log. The run hands every
// record to the log's writer and then to each listener it was given, in the
// same order, so that a listener (a results store, a live page) sees what
// the log holds: LogLines makes the log's very object of each record.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cycle/step_record.h"
#include "records/log_lines.h"

namespace mkq {

struct PlanListener {
  // The units' runs begin, one for each device, in the order given; a
  // unit is counted from 0 below.
  std::function<void(const PlanStart& plan, const std::vector<std::string>& devices)> started;
  // A step of `unit` is done. Called on that unit's own thread: the units
  // of a bench hand over their steps at once.
  std::function<void(std::size_t unit, const StepRecord& record)> step;
  // `unit`'s run has ended: its verdict with the JUnit file's fate, as the
  // log's end says it. Called on the program's thread.
  std::function<void(std::size_t unit, const PlanEnd& end)> ended;
  // Before the end records, on the program's thread: why this listener
  // could not keep all of the run, which every end record then says
  // ("unstored"); an empty text when it could.
  std::function<std::string()> trouble = {};
};

}  // namespace mkq
