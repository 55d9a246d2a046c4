// LogObjectReader: one object of a cycle log, as a line or as parsed JSON,
// made into what the store keeps of it. Reads plan runs of formats 2 and 3;
// keeps, per run, only what it needs to key and judge the objects to come.
//
// Format 3 keys every object by its run's UUID and its "seq". Format 2 has
// neither: its run's UUID is derived from the run's name (a name-based
// UUID, version 5, in a namespace of this program's own) and an object's
// sequence number is its place among the run's objects in the file, the
// start being 1. A log is only ever appended to, so the same file gives
// the same keys on every import.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/results_object.h"

namespace mkq::results {

// A line that cannot be stored, with the reason in printable ASCII.
class BadLogObject : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LogObjectReader {
 public:
  // What became of one line.
  enum class Outcome {
    stored,    // `object` holds it
    blank,     // an empty line
    dialogue,  // an object of a dialogue's run (format 1): nothing of it is stored
    leftOut,   // of a run whose format this program does not know: named once, at its start
  };

  // `ended`: the line had its line end (the last one of a log may not).
  // Throws BadLogObject for a line that is not a record of a run or lacks
  // what its record needs.
  Outcome readLine(std::string_view line, bool ended, StoreObject& object);
  Outcome read(const nlohmann::json& object, StoreObject& stored);

  // The run's UUID that format 2's run name `name` is stored under.
  static std::string derivedRunId(std::string_view name);

 private:
  struct RunState {
    int format = 0;                           // 0: not known yet (its start has not been read)
    std::int64_t seen = 0;                    // its objects so far (format 2's sequence numbers)
    std::optional<std::int64_t> lastReading;  // format 2: the count the unit showed last
  };
  void readRecord(const std::string& kind, const nlohmann::json& object, RunState& run, StoreObject& stored);
  void readStart(const nlohmann::json& object, RunState& run, StoreObject& stored);
  static void readUnit(const nlohmann::json& object, RunStart& start);
  void readStep(const nlohmann::json& object, RunState& run, StoreObject& stored);
  void readEnd(const nlohmann::json& object, StoreObject& stored);

  std::map<std::string, RunState, std::less<>> runs_;
  std::set<std::string, std::less<>> leftOut_;
};

// "2026-12-23T15:40:01.123+01:00" (or with Z) as milliseconds since the
// epoch; none for anything else.
std::optional<std::int64_t> epochMsOf(std::string_view isoTime);

// Bytes of the unit or of the program (code page 437) as the store keeps
// them: each byte as the character it shows, byte 0 as U+2400, so that
// every byte can be had back.
std::string storedUnitText(std::string_view bytes);
// Bytes given by people or the system (identity, --meta, names, paths):
// as they are where they are UTF-8, each invalid part and NUL as U+FFFD.
std::string storedText(std::string_view bytes);

}  // namespace mkq::results
