/*
 * Turns the lines of a log into typed records, and can gather those into runs. next() takes a line
 * and line() parses it and looks up its run; read() then passes the object to the function for its
 * record kind, which fetches fields through helpers that throw BadField on what is missing or of
 * the wrong kind. line() catches that and makes it the line's problem, so reading goes on with the
 * next one. Two things are remembered across lines, the runs left out and the unit each run first
 * named, so the result for a line depends on those before it.
 */
#include "report/cycle_log_reader.h"

#include <algorithm>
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

// A field holding null counts as present, so callers can tell null from missing. The result refers
// into `object` and is good only as long as that lives.
const Json& fieldOf(const Json& object, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end()) throw BadField("it has no field \"" + std::string(name) + "\"");
  return *found;
}

// Null is refused here like any other kind, so where a field may be null the caller looks for that
// first.
std::string stringField(const Json& object, std::string_view name) {
  const Json& value = fieldOf(object, name);
  if (!value.is_string()) throw BadField("field \"" + std::string(name) + "\" is not a string");
  return value.get<std::string>();
}

// Takes whole numbers and fractions alike: 12 and 12.0 both give 12.0. No range is checked.
double numberField(const Json& object, std::string_view name) {
  const Json& value = fieldOf(object, name);
  if (!value.is_number()) throw BadField("field \"" + std::string(name) + "\" is not a number");
  return value.get<double>();
}

// A whole number as JSON has it, of any size the parser keeps exactly.
struct WholeNumber {
  // Held apart from the magnitude because no single 64-bit type spans both ends, from -2^63 to
  // 2^64 - 1.
  bool negative;
  std::uint64_t magnitude;
  std::string text() const { return (negative ? "-" : "") + std::to_string(magnitude); }
};

// The parser holds 2.0, and whole numbers too big for 64 bits, as floating point, so both are
// refused here as not whole.
WholeNumber wholeField(const Json& object, std::string_view name) {
  const Json& value = fieldOf(object, name);
  if (!value.is_number_integer()) throw BadField("field \"" + std::string(name) + "\" is not a whole number");
  // Has to come before the signed read: a value above 2^63 - 1 fits only the unsigned type.
  if (value.is_number_unsigned()) return {false, value.get<std::uint64_t>()};
  // For -5 the conversion below gives 2^64 - 5, and 0 minus that wraps round to 5.
  auto number = value.get<std::int64_t>();
  // The magnitude of the most negative number too, without overflow.
  return {number < 0,
          number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number)};
}

// A whole number the reader keeps as an int: beyond that it is no count,
// number or format this log was written with, and never cut to one.
int integerField(const Json& object, std::string_view name) {
  // Compared as a 64-bit magnitude before any narrowing, so 4294967297 is refused rather than
  // turning into 1.
  WholeNumber number = wholeField(object, name);
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  // The negative side reaches one further: 2147483648 passes only with a minus sign, as the lowest
  // int.
  if (number.magnitude > kMost + (number.negative ? 1 : 0))
    throw BadField("field \"" + std::string(name) + "\" is out of range");
  // Negated in 64 bits, since 2147483648 does not fit an int until it has its sign.
  return number.negative ? static_cast<int>(-static_cast<std::int64_t>(number.magnitude))
                         : static_cast<int>(number.magnitude);
}

// The exact bytes of a text field, from its hexadecimal twin.
std::string bytesField(const Json& object, std::string_view name) {
  // The messages name the hexadecimal field, as that is the one looked up in the line.
  std::string hexName = cycle_log::hexField(name);
  std::optional<std::string> bytes = bytesOfHex(stringField(object, hexName));
  if (!bytes) throw BadField("field \"" + hexName + "\" is not hexadecimal");
  return *bytes;
}

// Each field must be present, and the first one found bad ends the reading, so a line with several
// faults is reported for one of them.
LoggedCycle cycleOf(const Json& object) {
  LoggedCycle cycle;
  cycle.number = integerField(object, field::cycle);
  cycle.time = stringField(object, field::time);
  cycle.setpoint = bytesField(object, field::setpoint);
  const Json& ack = fieldOf(object, field::ack);
  // Only JSON's true and false will do; 0, 1 or "true" make the record a problem.
  if (!ack.is_boolean()) throw BadField("field \"" + std::string(field::ack) + "\" is not true or false");
  cycle.acknowledged = ack.get<bool>();
  cycle.acknowledgement = bytesField(object, field::ackByte);
  cycle.reply = bytesField(object, field::reply);
  cycle.reading = bytesField(object, field::reading);
  cycle.statusLetter = bytesField(object, field::statusLetter);
  // The field must be there but may be null, which leaves statusText without a value, distinct
  // from a text that is empty.
  if (!fieldOf(object, cycle_log::hexField(field::statusText)).is_null())
    cycle.statusText = bytesField(object, field::statusText);
  cycle.acknowledgementMs = numberField(object, field::ackMs);
  cycle.pauseMs = numberField(object, field::pauseMs);
  cycle.replyMs = numberField(object, field::replyMs);
  cycle.cycleMs = numberField(object, field::cycleMs);
  return cycle;
}

// --- A run of a test plan (format 2).

// A field that may hold null: none for null.
std::optional<double> optionalNumber(const Json& object, std::string_view name) {
  // Only null gives none; a missing field still throws, and 0 stays a value of its own.
  if (fieldOf(object, name).is_null()) return std::nullopt;
  return numberField(object, name);
}

// Read as 64 bits, without the int limit of integerField().
std::optional<long long> optionalCount(const Json& object, std::string_view name) {
  const Json& value = fieldOf(object, name);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer()) throw BadField("field \"" + std::string(name) + "\" is not a whole number");
  return value.get<long long>();
}

LoggedPlan planOf(const Json& object) {
  const Json& planObject = fieldOf(object, field::plan);
  if (!planObject.is_object()) throw BadField("field \"" + std::string(field::plan) + "\" is not an object");
  LoggedPlan plan;
  plan.name = stringField(planObject, field::planName);
  plan.file = bytesField(planObject, field::planFile);
  plan.sha256 = stringField(planObject, field::sha256);
  // Raised to 0 before the cast, as -1 would otherwise become an enormous std::size_t.
  plan.planned = static_cast<std::size_t>(std::max(0, integerField(planObject, field::steps)));
  const Json& meta = fieldOf(object, cycle_log::hexField(field::meta));
  if (!meta.is_object())
    throw BadField("field \"" + cycle_log::hexField(field::meta) + "\" is not an object");
  // The JSON library keeps an object's members sorted by key, so plan.meta is in key order
  // whatever order the line had.
  for (const auto& [key, hex] : meta.items()) {
    // A value that is no string is treated like bad hexadecimal, so one check and one message
    // serve both.
    std::optional<std::string> bytes = hex.is_string() ? bytesOfHex(hex.get<std::string>()) : std::nullopt;
    if (!bytes) throw BadField("the value of \"" + key + "\" in \"meta_hex\" is not hexadecimal");
    plan.meta.emplace_back(key, *bytes);
  }
  return plan;
}

LoggedStep stepOf(const Json& object) {
  LoggedStep step;
  step.number = integerField(object, field::step);
  step.time = stringField(object, field::time);
  step.planStep = integerField(object, field::planStep);
  step.repeat = integerField(object, field::repeat);
  // Null leaves the empty string, so an empty pass or name stands for none given.
  if (!fieldOf(object, field::pass).is_null()) step.pass = stringField(object, field::pass);
  if (!fieldOf(object, field::stepName).is_null()) step.name = stringField(object, field::stepName);
  step.setpoint = bytesField(object, field::setpoint);
  step.tolerance = numberField(object, field::tolerance);
  step.marginal = optionalNumber(object, field::marginal);
  step.settleTimeoutMs = integerField(object, field::settleTimeoutMs);
  const Json& ack = fieldOf(object, field::ack);
  // Null leaves `acknowledged` without a value, and the acknowledgement byte is then not looked up
  // at all. A false is different: an answer came, and it was no.
  if (!ack.is_null()) {
    if (!ack.is_boolean())
      throw BadField("field \"" + std::string(field::ack) + "\" is not true, false or null");
    step.acknowledged = ack.get<bool>();
    step.acknowledgement = bytesField(object, field::ackByte);
  }
  // An empty array is accepted, so a step may have no readings; users of the last one must check.
  const Json& readings = fieldOf(object, field::readings);
  if (!readings.is_array()) throw BadField("field \"" + std::string(field::readings) + "\" is not an array");
  for (const Json& one : readings) {
    if (!one.is_object()) throw BadField("a reading is not an object");
    LoggedReading reading;
    reading.ms = numberField(one, field::ms);
    reading.reply = bytesField(one, field::reply);
    reading.reading = bytesField(one, field::reading);
    reading.statusLetter = bytesField(one, field::statusLetter);
    reading.deviation = optionalCount(one, field::deviation);
    step.readings.push_back(std::move(reading));
  }
  step.settleMs = optionalNumber(object, field::settleMs);
  step.exactMs = optionalNumber(object, field::exactMs);
  step.deviation = optionalCount(object, field::deviation);
  step.stepMs = numberField(object, field::stepMs);
  step.verdict = stringField(object, field::verdict);
  step.reason = stringField(object, field::reason);
  step.reasonText = stringField(object, field::reasonText);
  // Optional by absence, not by null: a null here would fail in integerField(). When absent, the
  // number stays 0.
  if (object.contains(field::failure)) step.failureNumber = integerField(object, field::failure);
  if (object.contains(field::signal)) step.signal = integerField(object, field::signal);
  return step;
}

// The step as the cycle it was for the unit, for what reads cycles.
LoggedCycle cycleOfStep(const Json& object, const LoggedStep& step) {
  // What stepOf() has already read is copied from `step`; the status text and the three part times
  // are fetched from `object`, as LoggedStep has no place for them.
  LoggedCycle cycle;
  cycle.number = step.number;
  cycle.time = step.time;
  cycle.setpoint = step.setpoint;
  // A cycle has no third state, so a step that got no acknowledgement reads here as not
  // acknowledged.
  cycle.acknowledged = step.acknowledged.value_or(false);
  cycle.acknowledgement = step.acknowledgement;
  // back() on an empty vector is undefined. Without readings the reply, reading and letter stay
  // empty.
  if (!step.readings.empty()) {
    const LoggedReading& last = step.readings.back();
    cycle.reply = last.reply;
    cycle.reading = last.reading;
    cycle.statusLetter = last.statusLetter;
  }
  if (!fieldOf(object, cycle_log::hexField(field::statusText)).is_null())
    cycle.statusText = bytesField(object, field::statusText);
  // Null times become 0, so in the cycle a time that was not taken cannot be told from one of 0
  // ms.
  cycle.acknowledgementMs = optionalNumber(object, field::ackMs).value_or(0);
  cycle.pauseMs = optionalNumber(object, field::pauseMs).value_or(0);
  cycle.replyMs = optionalNumber(object, field::replyMs).value_or(0);
  cycle.cycleMs = step.stepMs;
  return cycle;
}

// Only the name and the time are required; the rest is read where the line has it and otherwise
// keeps its default.
LoggedEnd endOf(const Json& object) {
  LoggedEnd end;
  end.name = stringField(object, field::end);
  // A name that is not known is no error: `ending` stays empty and `name` still holds the text.
  end.ending = runEndingNamed(end.name);
  end.time = stringField(object, field::time);
  if (object.contains(field::failure)) end.failureNumber = integerField(object, field::failure);
  if (object.contains(cycle_log::hexField(field::failureText)))
    end.failureText = bytesField(object, field::failureText);
  if (object.contains(field::signal)) end.signal = integerField(object, field::signal);
  if (object.contains(field::signalName)) end.signalName = stringField(object, field::signalName);
  if (object.contains(field::verdict)) end.verdict = stringField(object, field::verdict);
  // A negative count becomes 0, while an absent one leaves `steps` without a value.
  if (object.contains(field::steps))
    end.steps = static_cast<std::size_t>(std::max(0, integerField(object, field::steps)));
  if (object.contains(field::planned))
    end.planned = static_cast<std::size_t>(std::max(0, integerField(object, field::planned)));
  if (object.contains(field::lost)) end.lost = stringField(object, field::lost);
  return end;
}

// "format 1", or "formats 1 to 3" once there are several.
std::string formatsKnown() {
  if (cycle_log::kNewestFormat == 1) return "format 1";
  return "formats 1 to " + std::to_string(cycle_log::kNewestFormat);
}

// The unit a record names, where it names one: its number, the bench, and
// the device, all three or none.
std::optional<LoggedUnit> unitOf(const Json& object, std::string& device) {
  // Either field is enough to go on, and the reads below then demand the others, so a record with
  // a unit but no bench is a problem. `device` is left untouched when there is no unit.
  if (!object.contains(field::unit) && !object.contains(field::bench)) return std::nullopt;
  LoggedUnit unit;
  unit.number = integerField(object, field::unit);
  if (unit.number < 1) throw BadField("field \"" + std::string(field::unit) + "\" is not 1 or more");
  unit.bench = stringField(object, field::bench);
  if (unit.bench.empty()) throw BadField("field \"" + std::string(field::bench) + "\" is empty");
  device = bytesField(object, field::device);
  return unit;
}

std::string unitText(const std::optional<LoggedUnit>& unit) {
  if (!unit) return "no unit";
  return "unit " + std::to_string(unit->number) + " of bench " + printable(unit->bench);
}

}  // namespace

bool CycleLogReader::next() {
  while (std::getline(in_, text_)) {
    // getline() sets eof when the input ends before a newline, so this is false only for a last
    // line without one.
    bool ended = !in_.eof();  // the last line may have lost its end in a crash
    // Blank and skipped lines are counted too, so the numbers in messages match the file. A false
    // from line() just moves on to the next.
    if (line(++lineNumber_, text_, ended)) return true;
  }
  return false;
}

bool CycleLogReader::line(std::size_t number, const std::string& text, bool ended) {
  // Cleared first, so that problem() speaks of this line alone.
  problem_.reset();
  // The "\r" makes an empty line with a Windows line ending count as blank.
  if (text.find_first_not_of(" \t\r") == std::string::npos) return false;
  Json object;
  try {
    // The two specific exceptions are caught before Json::exception, their base, which would
    // otherwise take them both.
    object = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // Matters only when parsing failed: a last line that is complete but for its newline is read
    // as usual.
    if (!ended)
      fail(number, "the last line is cut off (the writer stopped in the middle of it)");
    else
      fail(number, "not JSON (the parser stopped at byte " + std::to_string(error.byte) + ")");
    return true;
  } catch (const Json::out_of_range&) {
    // 1e400: valid JSON, but no number a double holds.
    fail(number, "a number out of range (beyond what a double holds)");
    return true;
  } catch (const Json::exception& error) {
    fail(number, "not readable as JSON (error " + std::to_string(error.id) + " of the JSON reader)");
    return true;
  }
  // contains() has to come before each [], which on a JSON object that can be changed would add
  // the missing key as null.
  if (!object.is_object() || !object.contains(field::record) || !object[field::record].is_string() ||
      !object.contains(field::run) || !object[field::run].is_string()) {
    fail(number, "not a record of a run (a JSON object with \"" + std::string(field::record) + "\" and \"" +
                     std::string(field::run) + "\")");
    return true;
  }
  std::string kind = object[field::record].get<std::string>();
  std::string id = object[field::run].get<std::string>();
  // The run was reported once at its start record; returning false skips its later lines without a
  // problem for each.
  if (unknownRuns_.count(id)) return false;
  try {
    read(kind, id, object);
  } catch (const BadField& bad) {
    fail(number, std::string("a ") + printable(kind) + " record, but " + bad.what());
  } catch (const Json::exception&) {
    fail(number, "a " + printable(kind) + " record with a value out of range");
  }
  return true;
}

// One record of a run, by its kind; a record added to the format gets a
// branch here and a reader of its own beside cycleOf().
void CycleLogReader::read(const std::string& kind, const std::string& id, const Json& object) {
  // record_ is reused for each line, and parts belonging to other kinds may still hold what an
  // earlier line left. The device is cleared because unitOf() sets it only where a unit is named.
  record_.run = id;
  record_.device.clear();
  if (kind == record::start) {
    // Checked before any other field, so a start in a newer format is reported for its format and
    // not for a field it lacks. WholeNumber lets the message show even a huge number exactly.
    WholeNumber format = wholeField(object, field::format);
    // The sign needs its own test: -1 has magnitude 1 and would pass as format 1.
    if (format.negative || format.magnitude < 1 ||
        format.magnitude > static_cast<std::uint64_t>(cycle_log::kNewestFormat)) {
      unknownRuns_.insert(id);
      fail(lineNumber_, "run " + printable(id) + " is in format " + format.text() +
                            ", which this report does not know (it reads " + formatsKnown() +
                            "); its lines are left out");
      return;
    }
    record_.kind = LogRecord::Kind::start;
    // Emptied because `plan` is assigned only under the condition below; the plan of an earlier
    // run's start would otherwise stay.
    record_.start = LoggedStart{};
    record_.start.time = stringField(object, field::time);
    record_.start.version = stringField(object, field::version);
    record_.start.device = bytesField(object, field::device);
    if (format.magnitude >= static_cast<std::uint64_t>(cycle_log::kPlanFormat) &&
        object.contains(field::plan))
      record_.start.plan = planOf(object);
    record_.unit = unitOf(object, record_.device);
    // Set with or without a unit, so a start record carries its device in both cases.
    record_.device = record_.start.device;
  } else if (kind == record::cycle) {
    record_.kind = LogRecord::Kind::cycle;
    record_.cycle = cycleOf(object);
    record_.unit = unitOf(object, record_.device);
  } else if (kind == record::end) {
    record_.kind = LogRecord::Kind::end;
    record_.end = endOf(object);
    record_.unit = unitOf(object, record_.device);
  } else if (kind == record::step) {
    record_.kind = LogRecord::Kind::step;
    record_.step = stepOf(object);
    // Needs the step just stored, so it must follow stepOf().
    record_.cycle = cycleOfStep(object, record_.step);
    record_.unit = unitOf(object, record_.device);
  } else {
    // Returns before the unit is noted, so a record of unknown kind does not settle which unit its
    // run is.
    fail(lineNumber_, "unknown record \"" + printable(kind) + "\"");
    return;
  }
  // Every record of a run is of the same unit, or of none: a record that
  // names another is not the run's.
  auto [known, added] = unitOfRun_.try_emplace(id, record_.unit);
  // The first record to get this far fixes the run's unit, and none is a choice too: if the start
  // names unit 2 and a cycle names no unit, the cycle is refused. Records that failed on a field
  // threw earlier and fix nothing.
  if (!added && known->second != record_.unit)
    throw BadField("it names " + unitText(record_.unit) + ", where its run is " + unitText(known->second));
}

CycleLogContents readCycleLog(std::istream& in) {
  CycleLogContents contents;
  // Holds places in contents.runs rather than pointers, which would dangle when the vector grows.
  std::map<std::string, std::size_t> index;
  CycleLogReader reader(in);
  while (reader.next()) {
    // After a problem record() may hold a mix of this line and earlier ones, so it must not be
    // used.
    if (const LogProblem* problem = reader.problem()) {
      contents.problems.push_back(*problem);
      continue;
    }
    const LogRecord& record = reader.record();
    // The size before growing is the new run's place: with two runs known, the third gets 2. The
    // emplace_back() below must follow, or the index points past the end.
    auto [at, added] = index.try_emplace(record.run, contents.runs.size());
    if (added) {
      contents.runs.emplace_back();
      contents.runs.back().id = record.run;
    }
    LoggedRun& run = contents.runs[at->second];
    if (record.unit) run.unit = record.unit;
    // Lets a run whose start was not read still get its device from a later record that names one;
    // a start record sets it outright below.
    if (run.device.empty()) run.device = record.device;
    switch (record.kind) {
      case LogRecord::Kind::start:
        run.started = true;
        run.time = record.start.time;
        run.version = record.start.version;
        run.device = record.start.device;
        run.plan = record.start.plan;
        break;
      case LogRecord::Kind::cycle:
        run.cycles.push_back(record.cycle);
        break;
      // Pushed as a pair, so in a run made of steps alone steps[i] and cycles[i] are the same
      // step.
      case LogRecord::Kind::step:
        run.steps.push_back(record.step);
        run.cycles.push_back(record.cycle);
        break;
      case LogRecord::Kind::end:
        // Replaces any earlier end, so the last one in the log counts.
        run.end = record.end;
        break;
    }
  }
  return contents;
}

}  // namespace mkq::report
