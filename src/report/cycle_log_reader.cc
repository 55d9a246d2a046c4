#include "report/cycle_log_reader.h"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/cycle_log_format.h"
#include "common/hex.h"

namespace mkq::report {
namespace {

using Json = nlohmann::json;
namespace field = cycle_log::field;
namespace record = cycle_log::record;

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

const Json& fieldOf(const Json& object, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end()) throw BadField("it has no field \"" + std::string(name) + "\"");
  return *found;
}

std::string stringField(const Json& object, std::string_view name) {
  const Json& value = fieldOf(object, name);
  if (!value.is_string()) throw BadField("field \"" + std::string(name) + "\" is not a string");
  return value.get<std::string>();
}

double numberField(const Json& object, std::string_view name) {
  const Json& value = fieldOf(object, name);
  if (!value.is_number()) throw BadField("field \"" + std::string(name) + "\" is not a number");
  return value.get<double>();
}

// A whole number as JSON has it, of any size the parser keeps exactly.
struct WholeNumber {
  bool negative;
  std::uint64_t magnitude;
  std::string text() const { return (negative ? "-" : "") + std::to_string(magnitude); }
};

WholeNumber wholeField(const Json& object, std::string_view name) {
  const Json& value = fieldOf(object, name);
  if (!value.is_number_integer()) throw BadField("field \"" + std::string(name) + "\" is not a whole number");
  if (value.is_number_unsigned()) return {false, value.get<std::uint64_t>()};
  auto number = value.get<std::int64_t>();
  // The magnitude of the most negative number too, without overflow.
  return {number < 0,
          number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number)};
}

// A whole number the reader keeps as an int: beyond that it is no count,
// number or format this log was written with, and never cut to one.
int integerField(const Json& object, std::string_view name) {
  WholeNumber number = wholeField(object, name);
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  if (number.magnitude > kMost + (number.negative ? 1 : 0))
    throw BadField("field \"" + std::string(name) + "\" is out of range");
  return number.negative ? static_cast<int>(-static_cast<std::int64_t>(number.magnitude))
                         : static_cast<int>(number.magnitude);
}

// The exact bytes of a text field, from its hexadecimal twin.
std::string bytesField(const Json& object, std::string_view name) {
  std::string hexName = cycle_log::hexField(name);
  std::optional<std::string> bytes = bytesOfHex(stringField(object, hexName));
  if (!bytes) throw BadField("field \"" + hexName + "\" is not hexadecimal");
  return *bytes;
}

LoggedCycle cycleOf(const Json& object) {
  LoggedCycle cycle;
  cycle.number = integerField(object, field::cycle);
  cycle.time = stringField(object, field::time);
  cycle.setpoint = bytesField(object, field::setpoint);
  const Json& ack = fieldOf(object, field::ack);
  if (!ack.is_boolean()) throw BadField("field \"" + std::string(field::ack) + "\" is not true or false");
  cycle.acknowledged = ack.get<bool>();
  cycle.acknowledgement = bytesField(object, field::ackByte);
  cycle.reply = bytesField(object, field::reply);
  cycle.reading = bytesField(object, field::reading);
  cycle.statusLetter = bytesField(object, field::statusLetter);
  if (!fieldOf(object, cycle_log::hexField(field::statusText)).is_null())
    cycle.statusText = bytesField(object, field::statusText);
  cycle.acknowledgementMs = numberField(object, field::ackMs);
  cycle.pauseMs = numberField(object, field::pauseMs);
  cycle.replyMs = numberField(object, field::replyMs);
  cycle.cycleMs = numberField(object, field::cycleMs);
  return cycle;
}

LoggedEnd endOf(const Json& object) {
  LoggedEnd end;
  end.name = stringField(object, field::end);
  end.ending = runEndingNamed(end.name);
  end.time = stringField(object, field::time);
  if (object.contains(field::failure)) end.failureNumber = integerField(object, field::failure);
  if (object.contains(cycle_log::hexField(field::failureText)))
    end.failureText = bytesField(object, field::failureText);
  if (object.contains(field::signal)) end.signal = integerField(object, field::signal);
  if (object.contains(field::signalName)) end.signalName = stringField(object, field::signalName);
  return end;
}

// "format 1", or "formats 1 to 3" once there are several.
std::string formatsKnown() {
  if (cycle_log::kFormat == 1) return "format 1";
  return "formats 1 to " + std::to_string(cycle_log::kFormat);
}

// The log as it is read: the runs so far, by name, and the problems.
class LogReading {
 public:
  void line(std::size_t number, const std::string& text, bool ended);
  CycleLogContents take() { return std::move(contents_); }

 private:
  // One record of a run, by its kind; a record added to the format gets a
  // branch here and a reader of its own beside cycleOf().
  void record(std::size_t number, const std::string& kind, const std::string& id, const Json& object);
  void start(std::size_t number, const std::string& id, const Json& object);
  LoggedRun& runNamed(const std::string& id);
  void problem(std::size_t line, const std::string& message) {
    contents_.problems.push_back({line, "line " + std::to_string(line) + ": " + message});
  }

  CycleLogContents contents_;
  std::map<std::string, std::size_t> runIndex_;
  std::set<std::string> unknownRuns_;  // their format is not known: left out
};

LoggedRun& LogReading::runNamed(const std::string& id) {
  auto [at, added] = runIndex_.try_emplace(id, contents_.runs.size());
  if (added) {
    contents_.runs.emplace_back();
    contents_.runs.back().id = id;
  }
  return contents_.runs[at->second];
}

void LogReading::line(std::size_t number, const std::string& text, bool ended) {
  if (text.find_first_not_of(" \t\r") == std::string::npos) return;
  Json object;
  try {
    object = Json::parse(text);
  } catch (const Json::parse_error& error) {
    if (!ended)
      problem(number, "the last line is cut off (the writer stopped in the middle of it)");
    else
      problem(number, "not JSON (the parser stopped at byte " + std::to_string(error.byte) + ")");
    return;
  } catch (const Json::out_of_range&) {
    // 1e400: valid JSON, but no number a double holds.
    problem(number, "a number out of range (beyond what a double holds)");
    return;
  } catch (const Json::exception& error) {
    problem(number, "not readable as JSON (error " + std::to_string(error.id) + " of the JSON reader)");
    return;
  }
  if (!object.is_object() || !object.contains(field::record) || !object[field::record].is_string() ||
      !object.contains(field::run) || !object[field::run].is_string()) {
    problem(number, "not a record of a run (a JSON object with \"" + std::string(field::record) +
                        "\" and \"" + std::string(field::run) + "\")");
    return;
  }
  std::string kind = object[field::record].get<std::string>();
  std::string id = object[field::run].get<std::string>();
  if (unknownRuns_.count(id)) return;
  try {
    record(number, kind, id, object);
  } catch (const BadField& bad) {
    problem(number, std::string("a ") + printable(kind) + " record, but " + bad.what());
  } catch (const Json::exception&) {
    problem(number, "a " + printable(kind) + " record with a value out of range");
  }
}

void LogReading::record(std::size_t number, const std::string& kind, const std::string& id,
                        const Json& object) {
  if (kind == record::start) {
    start(number, id, object);
  } else if (kind == record::cycle) {
    LoggedCycle cycle = cycleOf(object);
    runNamed(id).cycles.push_back(std::move(cycle));
  } else if (kind == record::end) {
    LoggedEnd end = endOf(object);
    runNamed(id).end = std::move(end);
  } else {
    problem(number, "unknown record \"" + printable(kind) + "\"");
  }
}

void LogReading::start(std::size_t number, const std::string& id, const Json& object) {
  WholeNumber format = wholeField(object, field::format);
  if (format.negative || format.magnitude < 1 ||
      format.magnitude > static_cast<std::uint64_t>(cycle_log::kFormat)) {
    unknownRuns_.insert(id);
    problem(number, "run " + printable(id) + " is in format " + format.text() +
                        ", which this report does not know (it reads " + formatsKnown() +
                        "); its lines are left out");
    return;
  }
  LoggedRun& run = runNamed(id);
  run.started = true;
  run.time = stringField(object, field::time);
  run.version = stringField(object, field::version);
  run.device = bytesField(object, field::device);
}

}  // namespace

CycleLogContents readCycleLog(std::istream& in) {
  LogReading reading;
  std::string text;
  for (std::size_t number = 1; std::getline(in, text); ++number) {
    bool ended = !in.eof();  // the last line may have lost its end in a crash
    reading.line(number, text, ended);
  }
  return reading.take();
}

}  // namespace mkq::report
