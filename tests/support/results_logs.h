// Logs of plan runs in the format that carries the unit's identity (3), made
// line by line as the plan run writes them, and a store read back as the same
// lines' keys and values, so that a test can say "the store holds exactly the
// log". For the results store's tests and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/results_db.h"

namespace mkq::testing {

struct Format3Run {
  std::string run;  // a UUID
  std::string station = "bench-1";
  std::optional<std::string> serial = "SN-0042";
  std::string operatorName = "ada";
  std::string plan = "acceptance";
  std::int64_t startMs = 1'780'000'000'000;  // 2026-05-28
  std::optional<std::string> bench;          // with `unit`: one of several units
  int unit = 0;
};

struct Format3Step {
  std::int64_t number = 1;
  std::int64_t attempt = 1;
  std::string setpoint = "000500";
  std::optional<std::int64_t> deviation = 0;  // none: refused, no reading
  std::string verdict = "pass";
  std::optional<std::string> direction = "up";
  double tolerance = 2;
  int readings = 3;
};

// A deterministic UUID for number `n`.
std::string uuidFor(std::uint64_t n);

// The lines, each ending in LF. `seq`: the object's place in its run.
std::string startLine(const Format3Run& run);
std::string stepLine(const Format3Run& run, std::int64_t seq, const Format3Step& step);
std::string endLine(const Format3Run& run, std::int64_t seq, const std::string& verdict, std::int64_t steps,
                    std::optional<int> failure = std::nullopt);

// A log of `runs` runs of `steps` steps each (setpoints 100, 200, ... up
// the scale, deviations from a fixed generator), the units and stations
// taken in turn; the same file for the same arguments. Returns its count of
// objects.
std::int64_t writeFormat3Log(const std::string& path, int runs, int steps, std::uint64_t seed = 1,
                             int units = 10, int stations = 3);

// Every object of a log, or of a store, as one text of its key and what the
// store keeps of it ("step <run> <seq> <number> <attempt> <setpoint> ...").
std::multiset<std::string> objectsOfLog(const std::string& path);
std::multiset<std::string> objectsOfStore(results::ResultsDb& db);

// The store's rows, table by table, for "nothing changed" checks.
std::string storeDump(results::ResultsDb& db);

}  // namespace mkq::testing
