// PlanOutput: standard output while a plan runs on one unit: a line per
// step as it completes, the verdict at the end; on a terminal also the
// progress of the step under way, rewritten in place. The terminal's
// settings are never touched: there is nothing to give back, and its
// interrupt key stays the signal it always is.
#pragma once

#include <string>
#include <string_view>

namespace mkq {

class PlanOutput {
 public:
  PlanOutput();
  PlanOutput(const PlanOutput&) = delete;
  PlanOutput& operator=(const PlanOutput&) = delete;

  // The step under way, in place of what it showed before; cut to the
  // terminal's width, so that it never wraps onto a second row that a
  // carriage return could not reach.
  void progress(std::string_view line);
  // A finished line, where the progress line stood.
  void line(std::string_view text);
  // The progress line gone, the cursor at the start of its row.
  void clearProgress();

 private:
  std::string restart_;  // to the row's start, the row erased; empty: no progress line
  bool progressShown_ = false;
};

}  // namespace mkq
