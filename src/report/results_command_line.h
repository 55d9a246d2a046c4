// The command line of 807qmk-results: a command and its words, with the
// options anywhere among them. Read whole before the store is touched, so
// that a usage error opens nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/results_output.h"
#include "report/results_queries.h"

namespace mkq::report {

inline constexpr const char* kResultsProgramName = "807qmk-results";

struct ResultsCommandLine {
  enum class Command { none, import, sync, history, stats, drift };
  Command command = Command::none;
  std::vector<std::string> logs;        // import
  std::string serial;                   // history, drift
  std::optional<std::string> setpoint;  // drift
  RunFilter filter;                     // stats
  std::string results;                  // --results as given; empty: the default file
  std::string pending;                  // --pending; empty: the default list
  OutputFormat format = OutputFormat::table;
  bool help = false;
  bool version = false;
  std::string error;  // set when the command line cannot be used
};

ResultsCommandLine parseResultsCommandLine(const std::vector<std::string>& args);

// --since and --until: a date (its local midnight; for --until the end of
// that day), a local time (2026-03-01T08:00 or with seconds), or a time with
// its offset or Z. None when the text is none of these.
std::optional<std::int64_t> whenOf(const std::string& text, bool until);

std::string resultsUsageText();
std::string resultsVersionText();
std::string resultsUsageErrorText(const std::string& error);

}  // namespace mkq::report
