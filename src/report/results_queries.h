// The questions a factory asks of the results store, answered as plain
// structures (so that a page can draw them as the program prints them):
// one unit's history, its drift per setpoint, and the figures per setpoint
// and per station over a choice of runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/results_db.h"

namespace mkq::report {

// Which runs the figures are taken over; each part that is set narrows it.
struct RunFilter {
  std::optional<std::string> plan;  // the plan's name
  std::optional<std::string> station;
  std::optional<std::int64_t> sinceMs;  // started at or after, ms since the epoch
  std::optional<std::int64_t> untilMs;  // started before
};

// A step as its last attempt ended.
struct HistoryStep {
  std::int64_t number = 0;
  std::int64_t attempts = 1;
  std::string setpoint;
  std::optional<std::string> direction;
  std::optional<std::int64_t> deviation;  // none for a refused step, or no reading
  std::string verdict;
  std::optional<double> tolerance, marginal;  // counts either side, as the plan gave them
};

struct HistoryRun {
  std::string runId;
  std::string startTime;  // as logged: local, with its offset
  std::optional<std::string> station, operatorName, device, planName, verdict, ending;
  std::optional<std::int64_t> unitNumber, failure;
  std::optional<std::string> failureText;
  std::vector<HistoryStep> steps;
};

// Every run of the unit with serial `serial`, oldest first.
std::vector<HistoryRun> unitHistory(results::ResultsDb& db, const std::string& serial);

// The mean deviation at one setpoint in one run of a unit.
struct DriftPoint {
  std::string setpoint;
  std::string runId;
  std::string startTime;
  std::optional<std::string> station;
  std::int64_t steps = 0;  // with a deviation, last attempts only
  double deviation = 0;    // their mean
  double change = 0;       // since the unit's first run at this setpoint
};

// Per setpoint, run after run, oldest first; `setpoint` narrows it to one.
std::vector<DriftPoint> unitDrift(results::ResultsDb& db, const std::string& serial,
                                  const std::optional<std::string>& setpoint);

struct SetpointStats {
  std::string setpoint;
  std::optional<double> tolerance;  // counts either side: a setpoint with several has a row for each
  std::int64_t units = 0;
  std::int64_t steps = 0;     // last attempts
  std::int64_t measured = 0;  // of those, with a deviation
  std::optional<double> mean, standardDeviation, cpk;
  std::int64_t firstRuns = 0;    // units whose first run had the setpoint
  std::int64_t firstPassed = 0;  // of those, every first attempt at it passed
  std::optional<double> firstPassYield;
};

struct FailureCount {
  std::int64_t number = 0;
  std::string text;
  std::int64_t runs = 0;
};

struct StationFigures {
  std::string station;  // empty: runs that name none (logs of format 2)
  std::int64_t runs = 0, units = 0;
  std::int64_t passed = 0, failed = 0, errors = 0, aborted = 0, unfinished = 0;
  std::int64_t firstRuns = 0, firstPassed = 0;
  std::optional<double> firstPassYield;
  std::vector<FailureCount> failures;  // by failure number, most frequent first
};

struct Stats {
  std::vector<SetpointStats> setpoints;  // in setpoint order
  std::vector<StationFigures> stations;  // by name
};

Stats resultStats(results::ResultsDb& db, const RunFilter& filter);

}  // namespace mkq::report
