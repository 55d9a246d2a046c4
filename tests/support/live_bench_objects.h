// The log objects a plan's run on a bench writes, made up for the live
// page's tests and benchmark: each unit's run with its own id and count of
// objects (seq), its start with the unit's identity, its steps (with their
// readings) and its end, under the names the live page reads.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cycle_log_format.h"
#include "common/hex.h"
#include "records/live_fields.h"

namespace mkq::testing {

// Builds the JSON text of one log object per call, and leaves writing it anywhere to the caller.
// start, step and end each begin with common(), which fills in the fields they share and takes the
// unit's next number from `seq_`. The calls for a unit therefore have to be made in the order its
// log should show, and a result thrown away leaves a gap in the numbering. Units count separately,
// so their calls may be interleaved freely.
class LiveBench {
 public:
  LiveBench(int units, int planned, std::string planName = "bench")
      : units_(units), planned_(planned), planName_(std::move(planName)) {}

  // The run id of unit `unit` (from 1), in UUID form.
  static std::string runOf(int unit) {
    // A UUID has 36 characters, 37 with the terminating NUL, so 40 is enough. Unit 3 ends in
    // "000000000003"; the bench's own id in common() ends in zeros, so it differs from the run of
    // any unit from 1 up.
    char id[40];
    std::snprintf(id, sizeof id, "6a3e2c1d-0000-4000-8000-%012d", unit);
    return id;
  }

  // `identity`: the unit's own keys beside the station; "serial" among them.
  std::string start(int unit, std::map<std::string, std::string> identity = {},
                    const std::vector<std::pair<std::string, std::string>>& meta = {}) {
    nlohmann::json object = common(unit, live::record::start);
    object[std::string(cycle_log::field::format)] = 3;
    object[std::string(cycle_log::field::program)] = "807qmk";
    object[std::string(live::field::plan)] = {{std::string(live::field::planName), planName_},
                                              {std::string(cycle_log::field::planFile), "bench.toml"},
                                              {std::string(live::field::planned), planned_}};
    // emplace does not overwrite, so a station given by the caller stays.
    identity.emplace(std::string(live::field::station), "bench-pc");
    nlohmann::json keys = nlohmann::json::object(), keysHex = nlohmann::json::object();
    for (const auto& [key, value] : identity) {
      keys[key] = value;
      // The twin has the same keys, with each value's bytes in hexadecimal.
      keysHex[key] = hexOf(value);
    }
    object[std::string(live::field::identity)] = keys;
    object[cycle_log::hexField(live::field::identity)] = keysHex;
    // Made objects explicitly: with no `meta` they are written as {}, where a default json value
    // would be null.
    nlohmann::json pairs = nlohmann::json::object(), pairsHex = nlohmann::json::object();
    for (const auto& [key, value] : meta) {
      pairs[key] = value;
      pairsHex[key] = hexOf(value);
    }
    object[std::string(live::field::meta)] = pairs;
    object[cycle_log::hexField(live::field::meta)] = pairsHex;
    // dump() throws on a string that is not valid UTF-8, so identity and meta values have to be
    // valid, although their hex twins could carry any bytes.
    return object.dump();
  }

  // A step reading `deviation` counts off its setpoint, judged `verdict`.
  std::string step(int unit, int number, long long deviation, const std::string& verdict, int attempt = 1,
                   const std::string& name = "sweep") {
    nlohmann::json object = common(unit, live::record::step);
    // Step 3 with a deviation of -2 has setpoint "000300" and reading "000298".
    const long long setpoint = 100LL * number;
    char text[16];
    std::snprintf(text, sizeof text, "%06lld", setpoint);
    // Copied out because `text` is overwritten by the next snprintf.
    const std::string setpointText = text;
    std::snprintf(text, sizeof text, "%06lld", setpoint + deviation);
    const std::string reading = text;
    object[std::string(live::field::step)] = number;
    object[std::string(live::field::attempt)] = attempt;
    object[std::string(live::field::stepName)] = name;
    object[std::string(live::field::setpoint)] = setpointText;
    object[std::string(live::field::reading)] = reading;
    object[std::string(live::field::statusLetter)] = "Z";
    object[std::string(live::field::direction)] = "up";
    object[std::string(live::field::tolerance)] = 2.0;
    object[std::string(live::field::marginal)] = 1.0;
    object[std::string(cycle_log::field::settleTimeoutMs)] = 4000;
    object[std::string(cycle_log::field::queryIntervalMs)] = 200;
    nlohmann::json readings = nlohmann::json::array();
    // Four equal readings at 1000, 1200, 1400 and 1600 ms, spaced like the query interval above.
    for (int i = 0; i < 4; ++i) {
      // The literal is split because a hex escape takes every hex digit that follows: "\x0200"
      // would be one escape, not the byte 2 and two zeros.
      const std::string reply =
          "\x02"
          "00" +
          reading + " Z\x03";
      readings.push_back({{std::string(cycle_log::field::ms), 1000.0 + 200 * i},
                          {std::string(cycle_log::field::reply), reply},
                          {cycle_log::hexField(cycle_log::field::reply), hexOf(reply)},
                          {std::string(live::field::reading), reading},
                          {std::string(live::field::statusLetter), "Z"},
                          {std::string(live::field::deviation), deviation}});
    }
    object[std::string(live::field::readings)] = readings;
    object["readings_omitted"] = 0;
    object[std::string(live::field::deviation)] = deviation;
    // Stored as given and not worked out from deviation and tolerance, so a test can pair any
    // verdict with any reading.
    object[std::string(live::field::verdict)] = verdict;
    object[std::string(live::field::reasonText)] =
        verdict == "fail" ? "out of tolerance" : "within the tolerance";
    return object.dump();
  }

  // Reports all planned steps as done, however many times step() was called.
  std::string end(int unit, const std::string& verdict) {
    nlohmann::json object = common(unit, live::record::end);
    object[std::string(live::field::end)] = "normal";
    object[std::string(cycle_log::field::steps)] = planned_;
    object[std::string(cycle_log::field::planned)] = planned_;
    object[std::string(live::field::verdict)] = verdict;
    return object.dump();
  }

  // Kept for the caller's loops; the methods here do not check a unit number against it.
  int units() const { return units_; }
  int planned() const { return planned_; }

 private:
  // Units count from 1 and devices from 0: unit 1 is on /dev/ttyUSB0. The time is the same in
  // every object, so only `seq` tells their order.
  nlohmann::json common(int unit, std::string_view record) {
    const std::string device = "/dev/ttyUSB" + std::to_string(unit - 1);
    return {{std::string(live::field::record), record},
            {std::string(live::field::run), runOf(unit)},
            {std::string(live::field::seq), ++seq_[unit]},
            {std::string(cycle_log::field::bench), "6a3e2c1d-0000-4000-8000-000000000000"},
            {std::string(live::field::unit), unit},
            {std::string(live::field::device), device},
            {cycle_log::hexField(live::field::device), hexOf(device)},
            {std::string(cycle_log::field::time), "2027-01-03T15:27:14.300+00:00"}};
  }

  int units_;
  int planned_;
  std::string planName_;
  // Last number used, by unit; a missing entry starts at 0, so a unit's first object gets 1.
  std::map<int, long long> seq_;
};

}  // namespace mkq::testing
