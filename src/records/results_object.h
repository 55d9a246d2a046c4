// What the store keeps of one object of a plan run's log: its key (the
// run's UUID and the object's sequence number in its run) and the start,
// step or end it records, as the store's rows will hold it (texts as
// UTF-8, times as written and as milliseconds since the epoch).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mkq::results {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ObjectKey {
  std::string run;  // a UUID
  std::int64_t seq = 0;
};

struct RunStart {
  std::string logRun;  // the run's name in the log
  std::optional<std::string> bench;
  std::optional<std::int64_t> unitNumber;
  std::optional<std::string> station, serial, operatorName;
  Pairs identity;  // the unit's other keys, in the log's order
  std::optional<std::string> device;
  std::optional<std::string> planName, planFile, planSha256;
  std::optional<std::int64_t> planned;
  Pairs meta;
  std::int64_t format = 0;
  std::optional<std::string> version;
  std::string time;
  std::optional<std::int64_t> epochMs;
};

struct StoredReading {
  double ms = 0;  // since the acknowledgement
  std::string reply, reading, statusLetter;
  std::optional<std::int64_t> deviation;
};

struct StepResult {
  std::int64_t number = 0;  // the step's number in the run
  std::int64_t attempt = 1;
  std::optional<std::int64_t> planStep, repeat;
  std::optional<std::string> pass, name;
  std::string time;
  std::optional<std::int64_t> epochMs;
  std::string setpoint;
  std::optional<std::int64_t> setpointCount;  // where the setpoint is a count
  std::optional<std::string> direction;       // "up", "down"; none: the motor did not move, or not known
  std::optional<double> tolerance, marginal;
  std::optional<std::int64_t> settleTimeoutMs, queryIntervalMs, stableMs;
  std::optional<std::int64_t> acknowledged;  // 1, 0, or none when no byte came
  std::optional<std::string> ackByte;
  std::optional<std::string> reading, statusLetter, statusText;
  std::optional<std::int64_t> deviation;
  std::optional<double> settleMs, exactMs, durationMs;
  std::string verdict;
  std::optional<std::string> reason, reasonText;
  std::optional<std::int64_t> failure;
  std::optional<std::string> failureText;
  std::optional<std::int64_t> signal;
  std::int64_t readingsOmitted = 0;
  std::vector<StoredReading> readings;
};

struct RunEnd {
  std::string time;
  std::optional<std::int64_t> epochMs;
  std::string ending;
  std::optional<std::string> verdict;
  std::optional<std::int64_t> steps, planned, failure, signal;
  std::optional<std::string> failureText, signalName, lost;
};

struct StoreObject {
  ObjectKey key;
  std::variant<RunStart, StepResult, RunEnd> what;
};

}  // namespace mkq::results
