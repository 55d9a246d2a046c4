// LogLines: the cycle log's objects as lines, each one JSON object ending
// in LF: the dialogue's start, cycle and end; a plan's start, step and end.
// Made from the records alone, with no file and no thread, so that the
// log's writer, the tests and the fuzz target make the same bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/run_ending.h"
#include "common/verdict.h"
#include "cycle/cycle_record.h"
#include "cycle/step_record.h"

namespace mkq {

// Key and value pairs of a run's records, in order; values are any bytes.
using KeyValues = std::vector<std::pair<std::string, std::string>>;

// One unit's run of a plan: its id and who the unit is.
struct PlanUnit {
  std::string run;     // a random UUID, "run" in every object of it
  KeyValues identity;  // the unit's own keys: station first, then the rest as given
};

// What a run of a test plan adds to its start record.
struct PlanStart {
  std::string name;         // the plan's
  std::string file;         // as the command line gave it
  std::string sha256;       // of the file's bytes
  std::size_t planned = 0;  // steps
  KeyValues meta;           // --meta, in order: the run's, for every unit
  // Each device's run, in the order given (unit i + 1 is units[i]), and
  // the bench's UUID that several units' runs share (empty for one alone).
  std::vector<PlanUnit> units = {};
  std::string bench = {};
};

// The run an object belongs to, and its place in it ("seq": 1 for the
// start, each object the next); a place of 0 writes none, as format 2 did.
struct RunTag {
  RunTag(std::string_view run, long long seq = 0) : run(run), seq(seq) {}  // NOLINT: a run's name is its tag
  RunTag(const char* run) : run(run) {}                                    // NOLINT
  RunTag(const std::string& run) : run(run) {}                             // NOLINT
  std::string_view run;
  long long seq = 0;
};

// How a run of a test plan ended, for its end record.
struct PlanEnd {
  Verdict verdict = Verdict::pass;  // with the records' own fate where it is known
  std::size_t steps = 0;            // run
  std::size_t planned = 0;
  std::optional<Failure> failure;  // the one that ended the run
  int signal = 0;                  // the stop that ended it
  std::string lost;                // why a record (the JUnit file) was lost, if one was
  std::string unstored = {};       // why the results store did not get all of the run, if it did not
};

// One unit of several that a plan's run drives at once: what every object
// of its run adds, so that a reader keeps the units apart. A run on one
// unit alone has none of it, and its log stays as it was.
struct BenchUnit {
  int unit = 0;        // its device's place on the command line, from 1
  std::string device;  // as given (and exactly, as device_hex)
  std::string bench;   // the same for every unit of one invocation
};

class LogLines {
 public:
  // `run` names the run in every object of it; `unit`, where the run is
  // one unit's of several, adds the unit's fields.
  static std::string startLine(std::string_view run, std::chrono::system_clock::time_point when,
                               std::string_view device, std::string_view version);
  static std::string cycleLine(std::string_view run, const CycleRecord& record);
  static std::string endLine(std::string_view run, std::chrono::system_clock::time_point when, int cycles,
                             const RunEnd& end);
  // A plan's start names the unit's identity: plan.units[unit - 1]'s, or
  // the first's for a run alone (none when the plan names no units).
  static std::string planStartLine(RunTag run, std::chrono::system_clock::time_point when,
                                   std::string_view device, std::string_view version, const PlanStart& plan,
                                   const BenchUnit* unit = nullptr);
  static std::string stepLine(RunTag run, const StepRecord& record, const BenchUnit* unit = nullptr);
  static std::string planEndLine(RunTag run, std::chrono::system_clock::time_point when, const PlanEnd& end,
                                 const BenchUnit* unit = nullptr);

  // `,"unit":3,"device":"...","device_hex":"...","bench":"..."`: the unit's
  // fields as every object of its run has them, escaped, to be copied into
  // a line made by hand.
  static std::string unitFields(const BenchUnit& unit);

  // A --meta key as the log writes it (a byte that is no UTF-8 becomes
  // U+FFFD there): two keys that are written alike are one in the log.
  static std::string metaKeyAsWritten(std::string_view key);
};

}  // namespace mkq
