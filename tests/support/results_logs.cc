/*
 * Makes the log's lines as JSON objects, and turns a log or a store into text that can be
 * compared. startLine(), stepLine() and endLine() each begin with putCommon() and end in lineOf();
 * writeFormat3Log() strings them into whole runs. objectsOfLog() and objectsOfStore() must build
 * identical strings from their two sources, so a change to the fields, their order or the "-" for
 * an absent value has to be made in both. storeDump() stands apart: it compares a store only with
 * another dump.
 */
#include "support/results_logs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/hex.h"

namespace mkq::testing {
namespace {

using Json = nlohmann::ordered_json;

// The text member may lose bytes when lineOf() writes it; the _hex member beside it keeps them
// exactly.
void putText(Json& object, std::string_view name, const std::string& bytes) {
  object[name] = bytes;
  object[std::string(name) + "_hex"] = hexOf(bytes);
}

// UTC with the milliseconds kept: 1'780'000'000'000 gives 2026-05-28T20:26:40.000+00:00. The time
// must not be before 1970, or the remainder for the milliseconds would be negative.
std::string isoOf(std::int64_t epochMs) {
  const std::int64_t seconds = epochMs / 1000;
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(epochMs % 1000));
  return text;
}

void putCommon(Json& object, const char* record, const Format3Run& run, std::int64_t seq) {
  object["record"] = record;
  object["run"] = run.run;
  object["seq"] = seq;
  // Only a run with a bench names its unit and device in every object; for the others startLine()
  // puts a device in the start object alone.
  if (run.bench) {
    object["bench"] = *run.bench;
    object["unit"] = run.unit;
    putText(object, "device", "/dev/pts/" + std::to_string(run.unit));
  }
}

std::string lineOf(const Json& object) {
  // By default dump() throws on bytes that are not UTF-8, such as the 0x81 in endLine()'s failure
  // text; `replace` writes U+FFFD for them. The indent of -1 keeps the object on one line, which
  // objectsOfLog() relies on.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string padded(std::int64_t count) {
  char text[16];
  std::snprintf(text, sizeof text, "%06lld", static_cast<long long>(count));
  return text;
}

// A small fixed generator: the same numbers on every machine.
struct Numbers {
  std::uint64_t state;
  std::uint64_t next() {
    // The unsigned product wraps modulo 2^64, which is well defined. The shift drops the low bits,
    // the least random ones of such a generator, and leaves 31.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
};

}  // namespace

// For n = 1'000'000'007 the result is 000003b9-0000-4000-8000-00003b9aca07: the first group is n
// >> 20, the last its low 48 bits. The fixed 4 and 8 are the version and variant digits of a
// random UUID.
std::string uuidFor(std::uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(n >> 20),
                static_cast<unsigned long long>(n & 0xFFFFFFFFFFFFULL));
  return text;
}

std::string startLine(const Format3Run& run) {
  Json object;
  putCommon(object, "start", run, 1);
  object["format"] = 3;
  object["time"] = isoOf(run.startMs);
  object["program"] = "807qmk";
  object["version"] = "0.1.0";
  if (!run.bench) putText(object, "device", "/dev/ttyUSB0");
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array.
  object["plan"] = {{"name", run.plan},
                    {"file", run.plan + ".toml"},
                    {"file_hex", hexOf(run.plan + ".toml")},
                    {"sha256", std::string(64, 'a')},
                    {"steps", 10}};
  object["meta"] = {{"bay", "3"}};
  object["meta_hex"] = {{"bay", hexOf("3")}};
  Json identity = {{"station", run.station}, {"operator", run.operatorName}};
  // Without a serial the key is left out, not null; objectsOfLog() then shows "-", as
  // objectsOfStore() does for a NULL column.
  if (run.serial) identity["serial"] = *run.serial;
  Json identityHex = Json::object();
  for (const auto& [key, value] : identity.items()) identityHex[key] = hexOf(value.get<std::string>());
  object["identity"] = identity;
  object["identity_hex"] = identityHex;
  return lineOf(object);
}

std::string stepLine(const Format3Run& run, std::int64_t seq, const Format3Step& step) {
  Json object;
  putCommon(object, "step", run, seq);
  object["step"] = step.number;
  object["attempt"] = step.attempt;
  // Step 1, attempt 1 lies 2.1 s after the start. endLine() adds 1 s to the last step's 2 s slot,
  // so the end follows a first attempt at that step.
  object["time"] = isoOf(run.startMs + step.number * 2000 + step.attempt * 100);
  object["plan_step"] = step.number;
  object["repeat"] = 1;
  object["pass"] = nullptr;
  object["name"] = nullptr;
  putText(object, "setpoint", step.setpoint);
  object["direction"] = step.direction ? Json(*step.direction) : Json(nullptr);
  object["tolerance"] = step.tolerance;
  object["marginal"] = nullptr;
  object["settle_timeout_ms"] = 10000;
  object["query_interval_ms"] = 200;
  object["stable_ms"] = 0;
  // The deviation decides the answer: with one the setpoint was acknowledged (ACK, 0x06), without
  // one refused (NAK, 0x15).
  object["ack"] = step.deviation.has_value();
  putText(object, "ack_byte", step.deviation ? "\x06" : "\x15");
  const long long setpoint = std::atoll(step.setpoint.c_str());
  // Setpoint "000500" with deviation -3 reads "000497"; without a deviation the reading equals the
  // setpoint.
  const std::string reading = padded(setpoint + step.deviation.value_or(0));
  Json readings = Json::array();
  for (int i = 0; i < step.readings; ++i) {
    Json one;
    one["ms"] = 1000.0 + 200.0 * i;
    // The literal is split after \x02 because a hex escape takes every hex digit that follows, and
    // the zeros would become part of it.
    putText(one, "reply",
            "\x02"
            "00" +
                reading + " Z\x03");
    putText(one, "reading", reading);
    putText(one, "status_letter", "Z");
    one["deviation"] = step.deviation ? Json(*step.deviation) : Json(nullptr);
    readings.push_back(std::move(one));
  }
  object["readings"] = std::move(readings);
  object["readings_omitted"] = 0;
  putText(object, "reading", reading);
  putText(object, "status_letter", "Z");
  // Left out when there is none, unlike the null inside each reading: objectsOfLog() tests whether
  // the key is there.
  if (step.deviation) object["deviation"] = *step.deviation;
  object["settle_ms"] = 1200.0;
  object["exact_ms"] = nullptr;
  object["step_ms"] = 1500.0;
  object["status_text"] = " ";
  object["status_text_hex"] = "20";
  object["verdict"] = step.verdict;
  object["reason"] = step.verdict == "pass" ? "within-tolerance" : "out-of-tolerance";
  object["reason_text"] = "as judged";
  return lineOf(object);
}

std::string endLine(const Format3Run& run, std::int64_t seq, const std::string& verdict, std::int64_t steps,
                    std::optional<int> failure) {
  Json object;
  putCommon(object, "end", run, seq);
  object["time"] = isoOf(run.startMs + steps * 2000 + 1000);
  object["end"] = failure ? "failure" : "normal";
  object["steps"] = steps;
  object["planned"] = steps;
  object["verdict"] = verdict;
  if (failure) {
    object["failure"] = *failure;
    // Split for the same reason as the reply in stepLine(): the b and e that follow are hex
    // digits.
    putText(object, "failure_text",
            "Zeit\x81"
            "berschreitung");
  }
  return lineOf(object);
}

std::int64_t writeFormat3Log(const std::string& path, int runs, int steps, std::uint64_t seed, int units,
                             int stations) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Numbers numbers{seed};
  std::int64_t objects = 0;
  std::string text;
  for (int r = 0; r < runs; ++r) {
    Format3Run run;
    // The factor keeps the numbers of neighbouring seeds apart as long as a log has no more than
    // 1'000'000'007 runs.
    run.run = uuidFor(seed * 1'000'000'007ULL + static_cast<std::uint64_t>(r));
    run.station = "bench-" + std::to_string(r % stations + 1);
    // padded(1) is "000001", and without its first two digits the serial is SN-0001. Run `units` +
    // 1 gets the first serial again.
    run.serial = "SN-" + padded(r % units + 1).substr(2);
    run.startMs += static_cast<std::int64_t>(r) * 60'000;
    text += startLine(run);
    std::int64_t seq = 1;
    std::string verdict = "pass";
    for (int s = 0; s < steps; ++s) {
      Format3Step step;
      step.number = s + 1;
      // The setpoints climb from 100 to 900 and start over at the tenth step.
      step.setpoint = padded(100 * (s % 9 + 1));
      // The remainder 0 to 6 becomes -3 to 3. Only -3 and 3 lie outside the default tolerance of 2
      // and fail the step, and one failed step fails the run.
      step.deviation = static_cast<std::int64_t>(numbers.next() % 7) - 3;
      step.verdict = std::abs(*step.deviation) <= 2 ? "pass" : "fail";
      if (step.verdict == "fail") verdict = "fail";
      text += stepLine(run, ++seq, step);
    }
    // Runs 17, 34 and so on end in failure 24, and "error" then takes the place of the verdict
    // from the steps.
    const bool erred = r % 17 == 16;
    text +=
        endLine(run, ++seq, erred ? "error" : verdict, steps, erred ? std::optional<int>(24) : std::nullopt);
    // The start is object 1 and the end the last, so seq is now the run's count: 12 for ten steps.
    objects += seq;
    // Writing out after each mebibyte bounds the memory a long log takes.
    if (text.size() > (1U << 20)) {
      out << text;
      text.clear();
    }
  }
  out << text;
  return objects;
}

// A multiset, so that an object held twice does not pass for one held once.
std::multiset<std::string> objectsOfLog(const std::string& path) {
  std::multiset<std::string> objects;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that does not parse, such as one cut short, comes back as a
    // discarded value and is skipped.
    Json object = Json::parse(line, nullptr, false);
    if (!object.is_object()) continue;
    const std::string key = object["run"].get<std::string>() + " " + std::to_string(object["seq"].get<int>());
    const std::string kind = object["record"];
    if (kind == "start") {
      objects.insert("start " + key + " " + object["identity"]["station"].get<std::string>() + " " +
                     object["identity"].value("serial", "-") + " " +
                     object["plan"]["name"].get<std::string>());
    } else if (kind == "step") {
      objects.insert("step " + key + " " + std::to_string(object["step"].get<int>()) + " " +
                     std::to_string(object["attempt"].get<int>()) + " " +
                     object["setpoint"].get<std::string>() + " " +
                     (object.contains("deviation") ? object["deviation"].dump() : "-") + " " +
                     object["verdict"].get<std::string>() + " " + std::to_string(object["readings"].size()));
    } else if (kind == "end") {
      objects.insert("end " + key + " " + object["verdict"].get<std::string>() + " " +
                     (object.contains("failure") ? object["failure"].dump() : "-"));
    }
  }
  return objects;
}

std::multiset<std::string> objectsOfStore(results::ResultsDb& db) {
  using results::DbRow;
  using results::textOf;
  using results::wholeOf;
  std::multiset<std::string> objects;
  auto text = [](const results::DbValue& value) { return results::isNull(value) ? "-" : textOf(value); };
  auto whole = [](const results::DbValue& value) {
    return results::isNull(value) ? std::string("-") : std::to_string(wholeOf(value));
  };
  // One row holds both the start and the end of a run. A null start_seq or end_seq means that
  // object is not in the store, and no text is made for it.
  db.query("SELECT run_id, start_seq, station, serial, plan_name, end_seq, verdict, failure FROM run", {},
           [&](const DbRow& row) {
             const std::string run = textOf(row[0]);
             if (!results::isNull(row[1]))
               objects.insert("start " + run + " " + whole(row[1]) + " " + text(row[2]) + " " + text(row[3]) +
                              " " + text(row[4]));
             if (!results::isNull(row[5]))
               objects.insert("end " + run + " " + whole(row[5]) + " " + text(row[6]) + " " + whole(row[7]));
           });
  // The readings are counted by run and seq, to match the size of the log's readings array.
  db.query(
      "SELECT s.run_id, s.seq, s.step_number, s.attempt, s.setpoint, s.deviation, s.verdict, "
      "(SELECT COUNT(*) FROM reading g WHERE g.run_id = s.run_id AND g.seq = s.seq) FROM step s",
      {}, [&](const DbRow& row) {
        objects.insert("step " + textOf(row[0]) + " " + whole(row[1]) + " " + whole(row[2]) + " " +
                       whole(row[3]) + " " + textOf(row[4]) + " " + whole(row[5]) + " " + textOf(row[6]) +
                       " " + whole(row[7]));
      });
  return objects;
}

std::string storeDump(results::ResultsDb& db) {
  std::string dump;
  for (const char* table : {"station", "unit", "run", "run_meta", "run_identity", "step", "reading",
                            "run_setpoint", "day_setpoint", "unit_setpoint"}) {
    std::vector<std::string> rows;
    db.query(std::string("SELECT * FROM ") + table, {}, [&](const results::DbRow& row) {
      std::string line;
      for (const results::DbValue& value : row) {
        if (const auto* real = std::get_if<double>(&value)) {
          char shown[32];
          // Seventeen significant digits tell any two different doubles apart, so even the
          // smallest change shows.
          std::snprintf(shown, sizeof shown, "%.17g", *real);
          line += shown;
        } else {
          line += results::isNull(value)                       ? std::string("NULL")
                  : std::holds_alternative<std::string>(value) ? results::textOf(value)
                                                               : std::to_string(results::wholeOf(value));
        }
        line += '|';
      }
      rows.push_back(line);
    });
    // A SELECT without ORDER BY promises no order; sorting makes dumps of equal contents equal.
    std::sort(rows.begin(), rows.end());
    dump += std::string(table) + "\n";
    for (const std::string& row : rows) dump += row + "\n";
  }
  return dump;
}

}  // namespace mkq::testing
