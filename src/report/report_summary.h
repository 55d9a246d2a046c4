// The figures a report page opens with: runs, cycles, acknowledged share,
// status letters counted, readings that differ from their setpoints, and
// the median and worst of each step's time.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report/cycle_log_reader.h"

namespace mkq::report {

struct StepFigures {
  double median = 0;
  double worst = 0;
};

struct ReportSummary {
  std::size_t runs = 0;
  std::size_t cycles = 0;
  std::size_t acknowledged = 0;
  // "Z", "A" to "D", "other" for any other letter, "none" for a reply too
  // short to carry one.
  std::map<std::string, std::size_t> statusLetters;
  std::size_t differing = 0;  // cycles whose reading is not their setpoint
  StepFigures acknowledgement, pause, reply, cycle;
};

ReportSummary summarize(const std::vector<LoggedRun>& runs);

// The value of a setpoint or reading that is a number ("000042", "-12.5",
// blanks around it allowed); none for any other text.
std::optional<double> numberOf(const std::string& text);

// A reading differs from its setpoint when their values differ, or, where
// either is no number, their bytes.
bool readingDiffers(const LoggedCycle& cycle);

// The status letter's class as the summary counts it.
std::string statusClassOf(const std::string& letter);

}  // namespace mkq::report
