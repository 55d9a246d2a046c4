// The objects of a plan's run as the cycle log's format 3 has them, made by
// hand for the report's tests: each with its run's UUID and the next
// sequence number, a unit's bench and identity where it has them, a step
// per attempt with the way the motor came. A test changes an object before
// it makes it a line, to spoil it or to leave a gap.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cycle_log_format.h"
#include "common/hex.h"

namespace mkq::testing {

// "0f0e...": a UUID made of one digit, enough to tell runs apart.
inline std::string uuidOf(char digit) {
  std::string id(36, digit);
  for (std::size_t dash : {8, 13, 18, 23}) id[dash] = '-';
  return id;
}

// One line, as the program writes it: bytes that are no UTF-8 (a value's
// exact bytes are in its _hex twin) replaced.
inline std::string lineOf(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// One step's record, as a test sets it; the rest is filled in as a
// settled step has it.
struct StepObject {
  int number = 1;
  int attempt = 1;
  std::string setpoint = "000100";
  std::optional<long long> deviation = 0;       // none: the reading is no number, or the step was refused
  std::optional<std::string> direction = "up";  // none: null, the motor did not move
  std::optional<bool> ack = true;               // none: no byte came
  std::string verdict = "pass";
  std::string reason = "within-tolerance";
  double tolerance = 2;
  std::optional<double> marginal = 1;
  std::string pass;                      // "up" or "down" on a sweep
  std::vector<long long> settling = {};  // the deviations of the readings before the last
};

class PlanRunLog {
 public:
  explicit PlanRunLog(std::string run, std::string device = "/dev/ttyUSB0")
      : run_(std::move(run)), device_(std::move(device)) {}

  // One of several units of a bench.
  PlanRunLog& onBench(std::string bench, int unit) {
    bench_ = std::move(bench);
    unit_ = unit;
    return *this;
  }
  PlanRunLog& identity(std::string key, std::string value) {
    identity_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // The next object's seq is this far on: those between are missing.
  void skip(long long count) { seq_ += count; }

  nlohmann::ordered_json start(const std::string& plan = "acceptance", int planned = 3) {
    namespace field = cycle_log::field;
    nlohmann::ordered_json object = head(cycle_log::record::start);
    object[field::format] = cycle_log::kIdentityFormat;
    object[field::program] = "807qmk";
    object[field::version] = "0.1.0";
    object[field::device] = device_;
    object[cycle_log::hexField(field::device)] = hexOf(device_);
    object[field::plan] = {{field::planName, plan},
                           {field::planFile, plan + ".toml"},
                           {cycle_log::hexField(field::planFile), hexOf(plan + ".toml")},
                           {field::sha256, std::string(64, 'a')},
                           {field::steps, planned}};
    object[field::meta] = nlohmann::ordered_json::object();
    object[cycle_log::hexField(field::meta)] = nlohmann::ordered_json::object();
    nlohmann::ordered_json keys = nlohmann::ordered_json::object(), bytes = nlohmann::ordered_json::object();
    for (const auto& [key, value] : identity_) {
      keys[key] = value;
      bytes[key] = hexOf(value);
    }
    object[field::identity] = keys;
    object[cycle_log::hexField(field::identity)] = bytes;
    return object;
  }

  nlohmann::ordered_json step(const StepObject& step) {
    namespace field = cycle_log::field;
    nlohmann::ordered_json object = head(cycle_log::record::step);
    object[field::step] = step.number;
    object[field::attempt] = step.attempt;
    object[field::planStep] = 1;
    object[field::repeat] = 1;
    object[field::pass] =
        step.pass.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(step.pass);
    object[field::direction] = step.direction ? nlohmann::ordered_json(*step.direction) : nullptr;
    object[field::stepName] = nullptr;
    text(object, field::setpoint, step.setpoint);
    object[field::tolerance] = step.tolerance;
    object[field::marginal] = step.marginal ? nlohmann::ordered_json(*step.marginal) : nullptr;
    object[field::settleTimeoutMs] = 4000;
    object[field::queryIntervalMs] = 200;
    object[field::stableMs] = 200;
    if (step.ack) {
      object[field::ack] = *step.ack;
      text(object, field::ackByte, *step.ack ? "\x06" : "\x15");
    } else {
      object[field::ack] = nullptr;
      object[field::ackByte] = nullptr;
      object[cycle_log::hexField(field::ackByte)] = nullptr;
    }
    object[field::ackMs] = 0.3;
    object[field::pauseMs] = 999.5;
    object[field::replyMs] = 11.8;
    object[field::stepMs] = 1400.0;
    const std::string reading = readingOf(step.setpoint, step.deviation);
    nlohmann::ordered_json readings = nlohmann::ordered_json::array();
    double ms = 1000;
    for (long long earlier : step.settling)
      readings.push_back(readingObject(ms += 200, step.setpoint, earlier));
    if (step.ack.value_or(false) || step.ack == false)
      readings.push_back(
          readingObject(ms += 200, step.setpoint, step.ack == true ? step.deviation : std::nullopt));
    object[field::readings] = readings;
    object[field::readingsOmitted] = 0;
    text(object, field::reading, reading);
    text(object, field::statusLetter, "Z");
    text(object, field::statusText, " ");
    object[field::settleMs] =
        step.verdict == "fail" ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(ms);
    object[field::exactMs] = nullptr;
    if (step.deviation && step.ack == true) object[field::deviation] = *step.deviation;
    object[field::verdict] = step.verdict;
    object[field::reason] = step.reason;
    object[field::reasonText] = step.reason;
    return object;
  }

  nlohmann::ordered_json end(const std::string& verdict, int steps, int planned = 3) {
    namespace field = cycle_log::field;
    nlohmann::ordered_json object = head(cycle_log::record::end);
    object[field::end] = "normal";
    object[field::steps] = steps;
    object[field::planned] = planned;
    object[field::verdict] = verdict;
    return object;
  }

 private:
  nlohmann::ordered_json head(std::string_view kind) {
    namespace field = cycle_log::field;
    nlohmann::ordered_json object;
    object[field::record] = kind;
    object[field::run] = run_;
    object[field::seq] = ++seq_;
    if (unit_ > 0) {
      object[field::unit] = unit_;
      object[field::device] = device_;
      object[cycle_log::hexField(field::device)] = hexOf(device_);
      object[field::bench] = bench_;
    }
    object[field::time] = "2027-01-03T16:18:04.374+00:00";
    return object;
  }

  static void text(nlohmann::ordered_json& object, std::string_view name, const std::string& bytes) {
    object[name] = bytes;
    object[cycle_log::hexField(name)] = hexOf(bytes);
  }

  // The reading `deviation` counts off a six-digit setpoint; "  --  " where
  // there is none.
  static std::string readingOf(const std::string& setpoint, std::optional<long long> deviation) {
    if (!deviation) return "  --  ";
    std::string reading = std::to_string(std::stoll(setpoint) + *deviation);
    return std::string(6 - std::min<std::size_t>(6, reading.size()), '0') + reading;
  }

  static nlohmann::ordered_json readingObject(double ms, const std::string& setpoint,
                                              std::optional<long long> deviation) {
    namespace field = cycle_log::field;
    nlohmann::ordered_json one;
    one[field::ms] = ms;
    const std::string reading = readingOf(setpoint, deviation);
    text(one, field::reply,
         "\x02"
         "00" +
             reading + " Z\x03");
    text(one, field::reading, reading);
    text(one, field::statusLetter, "Z");
    one[field::deviation] = deviation ? nlohmann::ordered_json(*deviation) : nullptr;
    return one;
  }

  std::string run_, device_, bench_;
  int unit_ = 0;
  std::vector<std::pair<std::string, std::string>> identity_;
  long long seq_ = 0;
};

}  // namespace mkq::testing
