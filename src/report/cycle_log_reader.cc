#include "report/cycle_log_reader.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/cycle_log_format.h"
#include "common/hex.h"
#include "report/log_line_parser.h"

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

// --- A run of a test plan (format 2 on).

// The reasons of a step that had to be refused: it was, or it was not.
constexpr std::string_view kRefusedAsExpected = "refused-as-expected";
constexpr std::string_view kAcceptedAgainstPlan = "accepted";
// The ways the motor can come, in "direction" (and a sweep's "pass").
constexpr std::string_view kUp = "up";
constexpr std::string_view kDown = "down";
constexpr std::string_view kUnseen = "unseen";

// A field that may hold null: none for null.
std::optional<double> optionalNumber(const Json& object, std::string_view name) {
  // Only null gives none; a missing field still throws, and 0 stays a value of its own.
  if (fieldOf(object, name).is_null()) return std::nullopt;
  return numberField(object, name);
}

// A field that may be missing or hold null: none for either.
std::optional<double> numberIfThere(const Json& object, std::string_view name) {
  if (!object.contains(name)) return std::nullopt;
  return optionalNumber(object, name);
}

std::optional<int> integerIfThere(const Json& object, std::string_view name) {
  if (!object.contains(name) || object[name].is_null()) return std::nullopt;
  return integerField(object, name);
}

// Read as 64 bits, without the int limit of integerField().
std::optional<long long> optionalCount(const Json& object, std::string_view name) {
  const Json& value = fieldOf(object, name);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer()) throw BadField("field \"" + std::string(name) + "\" is not a whole number");
  return value.get<long long>();
}

// The pairs of an object of key and value whose twin `name`_hex has each
// value's exact bytes ("meta", "identity").
LoggedPairs pairsOf(const Json& object, std::string_view name) {
  const std::string hexName = cycle_log::hexField(name);
  const Json& pairs = fieldOf(object, hexName);
  if (!pairs.is_object()) throw BadField("field \"" + hexName + "\" is not an object");
  LoggedPairs read;
  for (const auto& [key, hex] : pairs.items()) {
    std::optional<std::string> bytes = hex.is_string() ? bytesOfHex(hex.get<std::string>()) : std::nullopt;
    if (!bytes)
      throw BadField("the value of \"" + printable(key) + "\" in \"" + hexName + "\" is not hexadecimal");
    read.emplace_back(key, *bytes);
  }
  return read;
}

LoggedPlan planOf(const Json& object) {
  const Json& planObject = fieldOf(object, field::plan);
  if (!planObject.is_object()) throw BadField("field \"" + std::string(field::plan) + "\" is not an object");
  LoggedPlan plan;
  plan.name = stringField(planObject, field::planName);
  plan.file = bytesField(planObject, field::planFile);
  plan.sha256 = stringField(planObject, field::sha256);
  plan.planned = static_cast<std::size_t>(std::max(0, integerField(planObject, field::steps)));
  plan.meta = pairsOf(object, field::meta);
  return plan;
}

Approach approachOf(const Json& object) {
  if (!object.contains(field::direction)) return Approach::unknown;
  const Json& direction = object[field::direction];
  if (direction.is_null()) return Approach::still;
  if (direction.is_string() && direction.get<std::string>() == kUp) return Approach::up;
  if (direction.is_string() && direction.get<std::string>() == kDown) return Approach::down;
  if (direction.is_string() && direction.get<std::string>() == kUnseen) return Approach::unseen;
  throw BadField("field \"" + std::string(field::direction) +
                 "\" is not \"up\", \"down\", \"unseen\" or null");
}

std::vector<LoggedReading> readingsOf(const Json& object) {
  const Json& readings = fieldOf(object, field::readings);
  if (!readings.is_array()) throw BadField("field \"" + std::string(field::readings) + "\" is not an array");
  std::vector<LoggedReading> read;
  read.reserve(readings.size());
  for (const Json& one : readings) {
    if (!one.is_object()) throw BadField("a reading is not an object");
    LoggedReading reading;
    reading.ms = numberField(one, field::ms);
    reading.reply = bytesField(one, field::reply);
    reading.reading = bytesField(one, field::reading);
    reading.statusLetter = bytesField(one, field::statusLetter);
    reading.deviation = optionalCount(one, field::deviation);
    read.push_back(std::move(reading));
  }
  return read;
}

// The plan's rules for the step, as the record gives them.
void readLimits(const Json& object, LoggedStep& step) {
  step.tolerance = numberField(object, field::tolerance);
  step.marginal = optionalNumber(object, field::marginal);
  step.settleTimeoutMs = integerField(object, field::settleTimeoutMs);
  step.queryIntervalMs = integerIfThere(object, field::queryIntervalMs);
  step.stableMs = integerIfThere(object, field::stableMs);
}

// The last reading: at the record's top where it has it (format 3), else
// the last of its readings.
void readLastReading(const Json& object, LoggedStep& step) {
  if (!step.readings.empty()) {
    const LoggedReading& last = step.readings.back();
    step.reply = last.reply;
    step.reading = last.reading;
    step.statusLetter = last.statusLetter;
  }
  if (object.contains(cycle_log::hexField(field::reading)) &&
      !object[cycle_log::hexField(field::reading)].is_null())
    step.reading = bytesField(object, field::reading);
  if (object.contains(cycle_log::hexField(field::statusLetter)) &&
      !object[cycle_log::hexField(field::statusLetter)].is_null())
    step.statusLetter = bytesField(object, field::statusLetter);
  if (!fieldOf(object, cycle_log::hexField(field::statusText)).is_null())
    step.statusText = bytesField(object, field::statusText);
}

void readOutcome(const Json& object, LoggedStep& step) {
  step.verdict = stringField(object, field::verdict);
  step.reason = stringField(object, field::reason);
  step.reasonText = stringField(object, field::reasonText);
  step.refusalExpected = step.reason == kRefusedAsExpected || step.reason == kAcceptedAgainstPlan;
  if (object.contains(field::failure)) step.failureNumber = integerField(object, field::failure);
  if (object.contains(cycle_log::hexField(field::failureText)))
    step.failureText = bytesField(object, field::failureText);
  if (object.contains(field::signal)) step.signal = integerField(object, field::signal);
}

LoggedStep stepOf(const Json& object, std::size_t readingsLeftOut) {
  LoggedStep step;
  step.number = integerField(object, field::step);
  if (object.contains(field::attempt)) step.attempt = integerField(object, field::attempt);
  if (step.attempt < 1) throw BadField("field \"" + std::string(field::attempt) + "\" is not 1 or more");
  step.time = stringField(object, field::time);
  step.planStep = integerField(object, field::planStep);
  step.repeat = integerField(object, field::repeat);
  if (!fieldOf(object, field::pass).is_null()) step.pass = stringField(object, field::pass);
  step.approach = approachOf(object);
  if (!fieldOf(object, field::stepName).is_null()) step.name = stringField(object, field::stepName);
  step.setpoint = bytesField(object, field::setpoint);
  readLimits(object, step);
  const Json& ack = fieldOf(object, field::ack);
  if (!ack.is_null()) {
    if (!ack.is_boolean())
      throw BadField("field \"" + std::string(field::ack) + "\" is not true, false or null");
    step.acknowledged = ack.get<bool>();
    step.acknowledgement = bytesField(object, field::ackByte);
  }
  step.readings = readingsOf(object);
  step.readingsOmitted = readingsLeftOut;
  if (object.contains(field::readingsOmitted)) {
    const int omitted = integerField(object, field::readingsOmitted);
    if (omitted < 0) throw BadField("field \"" + std::string(field::readingsOmitted) + "\" is below 0");
    step.readingsOmitted += static_cast<std::size_t>(omitted);
  }
  readLastReading(object, step);
  step.settleMs = optionalNumber(object, field::settleMs);
  step.exactMs = optionalNumber(object, field::exactMs);
  // A refused step has no deviation: null, or (from format 3) none at all.
  if (object.contains(field::deviation)) step.deviation = optionalCount(object, field::deviation);
  step.ackMs = numberIfThere(object, field::ackMs);
  step.pauseMs = numberIfThere(object, field::pauseMs);
  step.replyMs = numberIfThere(object, field::replyMs);
  step.stepMs = numberField(object, field::stepMs);
  readOutcome(object, step);
  return step;
}

// The step as the cycle it was for the unit, for what reads cycles.
LoggedCycle cycleOfStep(const LoggedStep& step) {
  LoggedCycle cycle;
  cycle.number = step.number;
  cycle.time = step.time;
  cycle.setpoint = step.setpoint;
  cycle.acknowledged = step.acknowledged.value_or(false);
  cycle.answered = step.acknowledged.has_value();
  cycle.refusalExpected = step.refusalExpected;
  cycle.acknowledgement = step.acknowledgement;
  cycle.reply = step.reply;
  cycle.reading = step.reading;
  cycle.statusLetter = step.statusLetter;
  cycle.statusText = step.statusText;
  cycle.acknowledgementMs = step.ackMs.value_or(0);
  cycle.pauseMs = step.pauseMs.value_or(0);
  cycle.replyMs = step.replyMs.value_or(0);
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

// "4.0 MiB": a line's length as a message gives it.
std::string mebibytes(std::size_t bytes) {
  constexpr std::size_t kTenth = (std::size_t{1} << 20) / 10;
  const std::size_t tenths = (bytes + kTenth / 2) / kTenth;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

}  // namespace

// The sequence numbers a run's objects have shown, as stretches of
// consecutive ones: one stretch while nothing is missing. Past a few dozen
// gaps the oldest stretches are forgotten, so that no run costs more.
class SeqTrack {
 public:
  enum class Place {
    next,    // the one after the last
    gap,     // further on: those between are missing
    late,    // before the last, and not seen yet
    again,   // seen before
    unsure,  // before the stretches still remembered
  };
  static constexpr std::size_t kMostStretches = 64;

  Place take(long long seq) {
    lastBefore_ = seen_.empty() ? 0 : seen_.back().second;
    if (seen_.empty() || seq > lastBefore_) {
      if (!seen_.empty() && seq == lastBefore_ + 1) {
        seen_.back().second = seq;
        return Place::next;
      }
      seen_.emplace_back(seq, seq);
      if (seen_.size() > kMostStretches) {
        seen_.erase(seen_.begin());
        forgotten_ = true;
      }
      return seq == 1 ? Place::next : Place::gap;
    }
    if (seq < seen_.front().first && forgotten_) return Place::unsure;
    auto after = std::upper_bound(seen_.begin(), seen_.end(), std::pair<long long, long long>{seq, seq});
    if (after != seen_.begin() && std::prev(after)->second >= seq) return Place::again;
    // Between two stretches: joined to either where it touches it.
    if (after != seen_.begin() && std::prev(after)->second + 1 == seq) {
      std::prev(after)->second = seq;
      if (after != seen_.end() && after->first == seq + 1) {
        std::prev(after)->second = after->second;
        seen_.erase(after);
      }
    } else if (after != seen_.end() && after->first == seq + 1) {
      after->first = seq;
    } else {
      seen_.insert(after, {seq, seq});
    }
    return Place::late;
  }
  long long lastBefore() const { return lastBefore_; }

 private:
  std::vector<std::pair<long long, long long>> seen_;
  long long lastBefore_ = 0;
  bool forgotten_ = false;
};

struct CycleLogReader::RunState {
  std::string id;
  bool unknownFormat = false;  // its lines are left out
  int format = 0;              // as its start gives it; 0 until that is read
  bool unitKnown = false;      // its first record has been read
  std::optional<LoggedUnit> unit;
  SeqTrack seq;
};

CycleLogReader::CycleLogReader(std::istream& in) : parser_(std::make_unique<LogLineParser>(*in.rdbuf())) {}
CycleLogReader::~CycleLogReader() = default;

bool CycleLogReader::next() {
  for (;;) {
    problems_.clear();
    hasRecord_ = false;
    if (!parser_->next()) return false;
    ++lineNumber_;
    if (line()) return true;
  }
}

bool CycleLogReader::line() {
  using Outcome = LogLineParser::Outcome;
  const LogLineParser& parser = *parser_;
  switch (parser.outcome()) {
    case Outcome::blank:
      return false;
    case Outcome::notJson:
      if (!parser.ended())
        fail("the last line is cut off (the writer stopped in the middle of it)");
      else
        fail("not JSON (the parser stopped at byte " + std::to_string(parser.errorByte()) + ")");
      return true;
    case Outcome::outOfRange:
      // 1e400: valid JSON, but no number a double holds.
      fail("a number out of range (beyond what a double holds)");
      return true;
    case Outcome::tooLarge:
      fail("a line of " + mebibytes(parser.bytes()) + ", more than a record can hold (" +
           std::to_string(LogLineParser::kMostHeldBytes >> 20) + " MiB besides its readings); left out");
      return true;
    case Outcome::noMemory:
      fail("a line of " + mebibytes(parser.bytes()) + ", more than the memory left could hold; left out");
      return true;
    case Outcome::object:
      break;
  }
  const Json& object = parser_->value();
  if (!object.is_object() || !object.contains(field::record) || !object[field::record].is_string() ||
      !object.contains(field::run) || !object[field::run].is_string()) {
    fail("not a record of a run (a JSON object with \"" + std::string(field::record) + "\" and \"" +
         std::string(field::run) + "\")");
    return true;
  }
  const std::string kind = object[field::record].get<std::string>();
  const std::string id = object[field::run].get<std::string>();
  RunState& run = runs_[id];
  if (run.unknownFormat) return false;
  run.id = id;
  try {
    read(kind, run, object);
  } catch (const BadField& bad) {
    hasRecord_ = false;
    fail(std::string("a ") + printable(kind) + " record, but " + bad.what());
  } catch (const Json::exception&) {
    hasRecord_ = false;
    fail("a " + printable(kind) + " record with a value out of range");
  }
  return true;
}

// Where the object stands in its run, by its "seq": each object once, in
// order. False for one that is there twice, which is left out; a gap before
// it is named, and the object read.
bool CycleLogReader::placeInRun(RunState& run, const std::string& id, const Json& object) {
  if (!object.contains(field::seq)) {
    if (run.format >= cycle_log::kIdentityFormat)
      throw BadField("it has no field \"" + std::string(field::seq) + "\"");
    return true;
  }
  const WholeNumber number = wholeField(object, field::seq);
  if (number.negative || number.magnitude < 1 ||
      number.magnitude > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
    throw BadField("field \"" + std::string(field::seq) + "\" is not 1 or more");
  const auto seq = static_cast<long long>(number.magnitude);
  const std::string named = "run " + printable(id) + ": ";
  const std::string at = std::to_string(seq);
  switch (run.seq.take(seq)) {
    case SeqTrack::Place::next:
      return true;
    case SeqTrack::Place::gap: {
      const long long from = run.seq.lastBefore() + 1, to = seq - 1;
      const std::string missing = from == to ? "its object seq " + std::to_string(from) + " is missing"
                                             : "its objects seq " + std::to_string(from) + " to " +
                                                   std::to_string(to) + " are missing";
      fail(named + missing + " (seq goes from " + std::to_string(from - 1) + " to " + at + ")");
      return true;
    }
    case SeqTrack::Place::late:
      fail(named + "seq " + at + " comes after seq " + std::to_string(run.seq.lastBefore()) +
           " (the lines are out of order)");
      return true;
    case SeqTrack::Place::again:
      fail(named + "its object seq " + at + " is there twice; the first is kept and this one left out");
      return false;
    case SeqTrack::Place::unsure:
      fail(named + "seq " + at + " comes after seq " + std::to_string(run.seq.lastBefore()) +
           " (out of order, or there twice: too many gaps before it to tell)");
      return true;
  }
  return true;
}

// One record of a run, by its kind: where it stands in its run, then what
// it holds.
void CycleLogReader::read(const std::string& kind, RunState& run, const Json& object) {
  record_.run = run.id;
  record_.device.clear();
  record_.unit.reset();
  if (kind == record::start) {
    WholeNumber format = wholeField(object, field::format);
    if (format.negative || format.magnitude < 1 ||
        format.magnitude > static_cast<std::uint64_t>(cycle_log::kNewestFormat)) {
      run.unknownFormat = true;
      fail("run " + printable(run.id) + " is in format " + format.text() +
           ", which this report does not know (it reads " + formatsKnown() + "); its lines are left out");
      return;
    }
    run.format = static_cast<int>(format.magnitude);
  }
  if (!kindFits(kind, run)) return;
  if (!placeInRun(run, run.id, object)) return;
  readKind(kind, run, object);
  checkUnit(run, run.id);
  hasRecord_ = true;
}

// Whether the run can have a record of the kind: cycles are a dialogue's,
// steps a plan's; a record of another kind is named and left out.
bool CycleLogReader::kindFits(const std::string& kind, const RunState& run) {
  const std::string runName = "run " + printable(run.id);
  if (kind == record::cycle && run.format >= cycle_log::kPlanFormat) {
    fail("a cycle record in " + runName + ", a plan's run (format " + std::to_string(run.format) +
         "), which has steps; left out");
    return false;
  }
  if (kind == record::step && run.format == cycle_log::kFormat) {
    fail("a step record in " + runName + ", a dialogue's run (format 1), which has cycles; left out");
    return false;
  }
  if (kind != record::start && kind != record::cycle && kind != record::step && kind != record::end) {
    fail("unknown record \"" + printable(kind) + "\"");
    return false;
  }
  return true;
}

// What a record of its kind holds.
void CycleLogReader::readKind(const std::string& kind, const RunState& run, const Json& object) {
  if (kind == record::start) {
    record_.kind = LogRecord::Kind::start;
    record_.start = LoggedStart{};
    record_.start.format = run.format;
    record_.start.time = stringField(object, field::time);
    record_.start.version = stringField(object, field::version);
    record_.start.device = bytesField(object, field::device);
    if (run.format >= cycle_log::kPlanFormat && object.contains(field::plan))
      record_.start.plan = planOf(object);
    if (run.format >= cycle_log::kIdentityFormat) record_.start.identity = pairsOf(object, field::identity);
    record_.unit = unitOf(object, record_.device);
    record_.device = record_.start.device;
  } else if (kind == record::cycle) {
    record_.kind = LogRecord::Kind::cycle;
    record_.cycle = cycleOf(object);
    record_.unit = unitOf(object, record_.device);
  } else if (kind == record::end) {
    record_.kind = LogRecord::Kind::end;
    record_.end = endOf(object);
    record_.unit = unitOf(object, record_.device);
  } else {
    record_.kind = LogRecord::Kind::step;
    record_.step = stepOf(object, parser_->readingsLeftOut());
    record_.cycle = cycleOfStep(record_.step);
    record_.unit = unitOf(object, record_.device);
  }
}

// Every record of a run is of the same unit, or of none: a record that
// names another is not the run's. And a bench's unit is one run: another
// run that names it is named, both kept.
void CycleLogReader::checkUnit(RunState& run, const std::string& id) {
  if (run.unitKnown) {
    if (run.unit != record_.unit)
      throw BadField("it names " + unitText(record_.unit) + ", where its run is " + unitText(run.unit));
    return;
  }
  run.unitKnown = true;
  run.unit = record_.unit;
  if (!run.unit) return;
  auto [other, added] = runOfUnit_.try_emplace({run.unit->bench, run.unit->number}, id);
  if (!added)
    fail("run " + printable(id) + " names " + unitText(run.unit) + ", which run " + printable(other->second) +
         " is already: two runs of one unit");
}

CycleLogContents readCycleLog(std::istream& in) {
  CycleLogContents contents;
  std::map<std::string, std::size_t> index;
  CycleLogReader reader(in);
  while (reader.next()) {
    for (const LogProblem& problem : reader.problems()) contents.problems.push_back(problem);
    if (!reader.hasRecord()) continue;
    const LogRecord& record = reader.record();
    auto [at, added] = index.try_emplace(record.run, contents.runs.size());
    if (added) {
      contents.runs.emplace_back();
      contents.runs.back().id = record.run;
    }
    LoggedRun& run = contents.runs[at->second];
    if (record.unit) run.unit = record.unit;
    if (run.device.empty()) run.device = record.device;
    switch (record.kind) {
      case LogRecord::Kind::start:
        run.started = true;
        run.format = record.start.format;
        run.identity = record.start.identity;
        run.time = record.start.time;
        run.version = record.start.version;
        run.device = record.start.device;
        run.plan = record.start.plan;
        break;
      case LogRecord::Kind::cycle:
        run.cycles.push_back(record.cycle);
        break;
      case LogRecord::Kind::step:
        run.steps.push_back(record.step);
        run.cycles.push_back(record.cycle);
        break;
      case LogRecord::Kind::end:
        run.end = record.end;
        break;
    }
  }
  return contents;
}

}  // namespace mkq::report
