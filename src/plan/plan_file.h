// PlanFile: a test plan read from its TOML file, every key and value
// checked, expanded into the steps a run sends; a plan that cannot be run
// is told as PLAN:LINE:COLUMN: text, the first error only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cycle/test_plan.h"

namespace mkq {

struct PlanFile {
  TestPlan plan;
  std::vector<PlannedStep> steps;  // the expansion, in the order of the run
  std::string sha256;              // of the file's bytes, 64 lowercase hex digits
  // [record] require: the keys every unit must have ("serial", "operator").
  std::vector<std::string> requiredKeys;
  std::string error;  // empty: the plan can be run

  // Reads the file at `path`; the messages name it as given. A pipe (a
  // FIFO, <(...)) is read while its writer writes, but given up when
  // nothing came through it for kPipePatienceSeconds; `waiting` is told
  // once, when nothing came for a second, so that the wait can be said.
  static PlanFile read(const std::string& path, const std::function<void()>& waiting = {});
  static constexpr int kPipePatienceSeconds = 10;
  // The same from the file's text; `path` names it in messages.
  static PlanFile parse(std::string_view text, const std::string& path);
};

}  // namespace mkq
