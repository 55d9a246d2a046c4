// The answers of 807qmk-results as the user asked for them: a table for
// reading on a terminal, CSV for a spreadsheet (one row per step or per
// point, a header first), or JSON for a program (the whole structure).
#pragma once

#include <string>
#include <vector>

#include "report/results_queries.h"

namespace mkq::report {

enum class OutputFormat { table, csv, json };

std::string historyOutput(const std::string& serial, const std::vector<HistoryRun>& runs,
                          OutputFormat format);
std::string driftOutput(const std::string& serial, const std::vector<DriftPoint>& points,
                        OutputFormat format);
std::string statsOutput(const Stats& stats, OutputFormat format);

// A deviation as the plan's lines show it: "+3", "-1", "0".
std::string signedCount(std::int64_t value);

}  // namespace mkq::report
