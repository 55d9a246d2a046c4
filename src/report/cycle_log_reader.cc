#include "report/cycle_log_reader.h"

#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/hex.h"

namespace mkq::report {
namespace {

using Json = nlohmann::json;

// The format this reader knows; a start object names the one it was written in.
constexpr int kKnownFormat = 1;

// Whatever came from the file, fit to stand in a message on a terminal.
std::string printable(const std::string& text) {
  std::string shown;
  for (unsigned char c : text.substr(0, 80)) shown += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return shown;
}

// A field the line cannot do without is missing or of the wrong kind.
struct BadField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const Json& field(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) throw BadField(std::string("it has no field \"") + name + "\"");
  return *found;
}

std::string stringField(const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_string()) throw BadField(std::string("field \"") + name + "\" is not a string");
  return value.get<std::string>();
}

double numberField(const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_number()) throw BadField(std::string("field \"") + name + "\" is not a number");
  return value.get<double>();
}

int integerField(const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_number_integer()) throw BadField(std::string("field \"") + name + "\" is not a whole number");
  return value.get<int>();
}

// The exact bytes of a text field, from its hexadecimal twin.
std::string bytesField(const Json& object, const std::string& name) {
  std::string hexName = name + "_hex";
  std::optional<std::string> bytes = bytesOfHex(stringField(object, hexName.c_str()));
  if (!bytes) throw BadField("field \"" + hexName + "\" is not hexadecimal");
  return *bytes;
}

LoggedCycle cycleOf(const Json& object) {
  LoggedCycle cycle;
  cycle.number = integerField(object, "cycle");
  cycle.time = stringField(object, "time");
  cycle.setpoint = bytesField(object, "setpoint");
  const Json& ack = field(object, "ack");
  if (!ack.is_boolean()) throw BadField("field \"ack\" is not true or false");
  cycle.acknowledged = ack.get<bool>();
  cycle.acknowledgement = bytesField(object, "ack_byte");
  cycle.reply = bytesField(object, "reply");
  cycle.reading = bytesField(object, "reading");
  cycle.statusLetter = bytesField(object, "status_letter");
  if (!field(object, "status_text_hex").is_null()) cycle.statusText = bytesField(object, "status_text");
  cycle.acknowledgementMs = numberField(object, "ack_ms");
  cycle.pauseMs = numberField(object, "pause_ms");
  cycle.replyMs = numberField(object, "reply_ms");
  cycle.cycleMs = numberField(object, "cycle_ms");
  return cycle;
}

LoggedEnd endOf(const Json& object) {
  LoggedEnd end;
  end.kind = stringField(object, "end");
  end.time = stringField(object, "time");
  if (object.contains("failure")) end.failureNumber = integerField(object, "failure");
  if (object.contains("failure_text_hex")) end.failureText = bytesField(object, "failure_text");
  if (object.contains("signal")) end.signal = integerField(object, "signal");
  if (object.contains("signal_name")) end.signalName = stringField(object, "signal_name");
  return end;
}

}  // namespace

CycleLogContents readCycleLog(std::istream& in) {
  CycleLogContents contents;
  std::map<std::string, std::size_t> runIndex;
  std::set<std::string> unknownRuns;  // their format is not known: left out
  auto problem = [&](std::size_t line, const std::string& message) {
    contents.problems.push_back({line, "line " + std::to_string(line) + ": " + message});
  };
  auto runNamed = [&](const std::string& id) -> LoggedRun& {
    auto [at, added] = runIndex.try_emplace(id, contents.runs.size());
    if (added) {
      contents.runs.emplace_back();
      contents.runs.back().id = id;
    }
    return contents.runs[at->second];
  };

  std::string text;
  for (std::size_t number = 1; std::getline(in, text); ++number) {
    bool ended = !in.eof();  // the last line may have lost its end in a crash
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json object;
    try {
      object = Json::parse(text);
    } catch (const Json::parse_error& error) {
      if (!ended)
        problem(number, "the last line is cut off (the writer stopped in the middle of it)");
      else
        problem(number, "not JSON (the parser stopped at byte " + std::to_string(error.byte) + ")");
      continue;
    }
    if (!object.is_object() || !object.contains("record") || !object["record"].is_string() ||
        !object.contains("run") || !object["run"].is_string()) {
      problem(number, "not a record of a run (a JSON object with \"record\" and \"run\")");
      continue;
    }
    std::string kind = object["record"].get<std::string>();
    std::string id = object["run"].get<std::string>();
    if (unknownRuns.count(id)) continue;
    try {
      if (kind == "start") {
        int format = integerField(object, "format");
        if (format != kKnownFormat) {
          unknownRuns.insert(id);
          problem(number, "run " + printable(id) + " is in format " + std::to_string(format) +
                              ", which this report does not know (it reads format " +
                              std::to_string(kKnownFormat) + "); its lines are left out");
          continue;
        }
        LoggedRun& run = runNamed(id);
        run.started = true;
        run.time = stringField(object, "time");
        run.version = stringField(object, "version");
        run.device = bytesField(object, "device");
      } else if (kind == "cycle") {
        LoggedCycle cycle = cycleOf(object);
        runNamed(id).cycles.push_back(std::move(cycle));
      } else if (kind == "end") {
        LoggedEnd end = endOf(object);
        runNamed(id).end = std::move(end);
      } else {
        problem(number, "unknown record \"" + printable(kind) + "\"");
      }
    } catch (const BadField& bad) {
      problem(number, std::string("a ") + printable(kind) + " record, but " + bad.what());
    } catch (const Json::exception&) {
      problem(number, "a " + printable(kind) + " record with a value out of range");
    }
  }
  return contents;
}

}  // namespace mkq::report
