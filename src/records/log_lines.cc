/*
 * Turns the records of a run into the lines of its log. Each builder fills an ordered JSON object,
 * which keeps its keys in the order they were first assigned, so the order of the assignments is
 * the order of the fields in the line; lineOf then writes the object as bytes. Text from a unit
 * goes in through putText, as characters and as exact bytes. Nothing is kept from one call to the
 * next.
 */
#include "records/log_lines.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/cp437.h"
#include "common/cycle_log_format.h"
#include "common/failure_catalogue.h"
#include "common/hex.h"
#include "cycle/decade_link.h"
#include "cycle/step_reason.h"
#include "records/log_text.h"

namespace mkq {
namespace {

using Json = nlohmann::ordered_json;
using SystemClock = std::chrono::system_clock;
namespace field = cycle_log::field;

// Code page 437 bytes as the characters they show, in UTF-8; the control
// bytes stay themselves, so that the JSON writer escapes them.
std::string shownText(std::string_view bytes) {
  std::string shown;
  // Unsigned, so that a byte from 0x80 up compares as 128 to 255; as a negative char it would pass
  // for a control byte below 0x20.
  for (unsigned char byte : bytes) {
    if (byte < 0x20 || byte == 0x7F)
      shown += static_cast<char>(byte);
    else
      shown += cp437Glyph(byte, GlyphEncoding::utf8);
  }
  return shown;
}

// A text as two fields: `name` the characters, `name_hex` the bytes.
void putText(Json& object, std::string_view name, std::string_view bytes) {
  object[name] = shownText(bytes);
  object[cycle_log::hexField(name)] = hexOf(bytes);
}

// The fields that name a unit of several in every object of its run.
void putUnitFields(Json& object, const BenchUnit& unit) {
  object[field::unit] = unit.unit;
  object[field::device] = unit.device;
  object[cycle_log::hexField(field::device)] = hexOf(unit.device);
  object[field::bench] = unit.bench;
}

// To whole microseconds: 12.34567 becomes 12345.67, rounds to 12346 and is written as 12.346.
// Halves go away from zero.
double roundedMs(double ms) { return std::round(ms * 1000) / 1000; }

// One line: the writer escapes the controls below 0x20; DEL it leaves as it
// is, so it is escaped here (it can only stand inside a string).
std::string lineOf(const Json& object) {
  constexpr int kOneLine = -1;          // no indentation, no line breaks
  constexpr bool kEnsureAscii = false;  // beyond ASCII as UTF-8, not as \u escapes
  // With `replace`, bytes that are no UTF-8 become U+FFFD; the writer's default is to throw on
  // them, and one odd device name would cost the whole line.
  std::string dumped = object.dump(kOneLine, ' ', kEnsureAscii, Json::error_handler_t::replace);
  std::string line;
  line.reserve(dumped.size() + 8);
  // Going byte by byte cannot split a character: the bytes of a multi-byte UTF-8 sequence are all
  // 0x80 or above, so none of them equals DEL.
  for (char c : dumped) {
    if (c == '\x7F')
      line += "\\u007f";
    else
      line += c;
  }
  line += '\n';
  return line;
}

// The milliseconds of a value that may be missing.
Json msOrNull(const std::optional<double>& ms) {
  if (!ms) return nullptr;
  return roundedMs(*ms);
}

// The frames' times, as the dialogue's cycle record has them: the setpoint
// frame to its acknowledgement, the acknowledgement to the first query, and
// the last query to its reply's ETX. None where the step did not get there.
struct StepTimes {
  std::optional<double> ackMs, pauseMs, replyMs;
};

// A setpoint sent at 0 ms and acknowledged at 4, with a query sent at 10 and its reply at 25,
// gives ackMs 4, pauseMs 6 and replyMs 15. Each is set under its own condition, so a step that
// broke off keeps the times it reached.
StepTimes stepTimesOf(const StepRecord& record) {
  StepTimes times;
  const std::vector<StepFrame>& frames = record.frames;
  if (frames.empty() || !frames.front().sent) return times;
  const double setpointSent = frames.front().atMs;
  if (record.acknowledgementReceived) times.ackMs = record.acknowledgedAtMs - setpointSent;
  // Starts behind the setpoint frame, so the first sent frame found is the first query. The loop
  // ends there even without an acknowledgement, so that a later query is never measured instead.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (!frames[i].sent) continue;
    if (record.acknowledgementReceived) times.pauseMs = frames[i].atMs - record.acknowledgedAtMs;
    break;
  }
  // Three frames at least: with two, the frame before the last is the setpoint itself, and what
  // came back is not a reply to a query. A last query left unanswered gives no time, even if
  // earlier ones were answered.
  if (frames.size() >= 3 && !frames.back().sent && frames[frames.size() - 2].sent)
    times.replyMs = frames.back().atMs - frames[frames.size() - 2].atMs;
  return times;
}

Json readingsOf(const StepRecord& record) {
  Json readings = Json::array();
  for (const StepReading& reading : record.readings) {
    Json one;
    one[field::ms] = roundedMs(reading.atMs);
    putText(one, field::reply, reading.reply);
    putText(one, field::reading, reading.reading);
    putText(one, field::statusLetter, reading.statusLetter);
    one[field::deviation] = reading.deviation ? Json(*reading.deviation) : Json(nullptr);
    readings.push_back(std::move(one));
  }
  return readings;
}

// Sets both twins to null, so that a text that never came has the same keys as one that did, yet
// differs from an empty one, which is written as "".
void putNullText(Json& object, std::string_view name) {
  object[name] = nullptr;
  object[cycle_log::hexField(name)] = nullptr;
}

// Pairs such as the --meta ones under `name`: the values as given, and
// exactly in hexadecimal under its twin.
void putPairs(Json& object, std::string_view name, const KeyValues& pairs) {
  // Made as objects, so that no pairs give {} and not null. A key given twice keeps its first
  // place and takes its last value: a=1, b=2, a=3 gives {"a":"3","b":"2"}.
  Json values = Json::object();
  Json bytes = Json::object();
  for (const auto& [key, value] : pairs) {
    values[key] = value;
    bytes[key] = hexOf(value);
  }
  object[name] = std::move(values);
  object[cycle_log::hexField(name)] = std::move(bytes);
}

// "record", then "run" and, from format 3 on, "seq": how every object of a
// plan's run begins.
void putRun(Json& object, std::string_view record, const RunTag& tag) {
  object[field::record] = record;
  object[field::run] = tag.run;
  if (tag.seq > 0) object[field::seq] = tag.seq;
}

const KeyValues& identityOf(const PlanStart& plan, const BenchUnit* unit) {
  static const KeyValues none;
  // Units count from 1 and the vector from 0, so unit 3 reads units[2]. A unit of 0 would wrap to
  // a huge index, which the bound below turns into no identity, as it does for an empty list.
  const std::size_t index = unit ? static_cast<std::size_t>(unit->unit - 1) : 0;
  return index < plan.units.size() ? plan.units[index].identity : none;
}

}  // namespace

std::string LogLines::unitFields(const BenchUnit& unit) {
  Json fields;
  putUnitFields(fields, unit);
  std::string line = lineOf(fields);  // {...}\n
  // Drops the opening brace, the closing brace and the LF, three characters in all: {"a":1} with
  // its LF is 8 long, and the 5 from position 1 are "a":1. With its leading comma, the piece has
  // to follow a field already written.
  return "," + line.substr(1, line.size() - 3);
}

std::string LogLines::startLine(std::string_view run, SystemClock::time_point when, std::string_view device,
                                std::string_view version) {
  Json object;
  object[field::record] = cycle_log::record::start;
  object[field::format] = cycle_log::kFormat;
  object[field::run] = run;
  object[field::time] = isoTime(when);
  object[field::program] = cycle_log::kProgram;
  object[field::version] = version;
  // A device name is the system's, not the unit's: its bytes as UTF-8 where
  // they are, and exactly in hexadecimal.
  object[field::device] = device;
  object[cycle_log::hexField(field::device)] = hexOf(device);
  return lineOf(object);
}

std::string LogLines::cycleLine(std::string_view run, const CycleRecord& record) {
  Json object;
  object[field::record] = cycle_log::record::cycle;
  object[field::run] = run;
  object[field::cycle] = record.number;
  object[field::time] = isoTime(record.start);
  putText(object, field::setpoint, record.setpoint);
  object[field::ack] = record.acknowledged;
  putText(object, field::ackByte, record.acknowledgement);
  putText(object, field::reply, record.reply);
  putText(object, field::reading, record.reading);
  putText(object, field::statusLetter, record.statusLetter);
  if (record.statusText) {
    putText(object, field::statusText, *record.statusText);
  } else {
    object[field::statusText] = nullptr;
    object[cycle_log::hexField(field::statusText)] = nullptr;
  }
  object[field::ackMs] = roundedMs(record.acknowledgementMs);
  object[field::pauseMs] = roundedMs(record.pauseMs);
  object[field::replyMs] = roundedMs(record.replyMs);
  object[field::cycleMs] = roundedMs(record.cycleMs);
  return lineOf(object);
}

std::string LogLines::endLine(std::string_view run, SystemClock::time_point when, int cycles,
                              const RunEnd& end) {
  Json object;
  object[field::record] = cycle_log::record::end;
  object[field::run] = run;
  object[field::time] = isoTime(when);
  object[field::end] = runEndingName(end.ending);
  object[field::cycles] = cycles;
  // An ending by `failure` has number and text, one by `startUpFailure` the text alone, and the
  // others neither.
  if (end.ending == RunEnding::failure) object[field::failure] = end.failureNumber;
  if (end.ending == RunEnding::failure || end.ending == RunEnding::startUpFailure)
    putText(object, field::failureText, end.failureText);
  return lineOf(object);
}

std::string LogLines::planStartLine(RunTag run, SystemClock::time_point when, std::string_view device,
                                    std::string_view version, const PlanStart& plan, const BenchUnit* unit) {
  Json object;
  object[field::record] = cycle_log::record::start;
  object[field::format] = cycle_log::kIdentityFormat;
  object[field::run] = run.run;
  if (run.seq > 0) object[field::seq] = run.seq;
  if (unit) putUnitFields(object, *unit);
  object[field::time] = isoTime(when);
  object[field::program] = cycle_log::kProgram;
  object[field::version] = version;
  // For one unit of several, putUnitFields has put these two keys already; assigning them again
  // changes the value to this `device` but not the place, so they stay ahead of the time.
  object[field::device] = device;
  object[cycle_log::hexField(field::device)] = hexOf(device);
  Json planObject;
  planObject[field::planName] = plan.name;
  planObject[field::planFile] = plan.file;
  planObject[cycle_log::hexField(field::planFile)] = hexOf(plan.file);
  planObject[field::sha256] = plan.sha256;
  planObject[field::steps] = plan.planned;
  object[field::plan] = std::move(planObject);
  putPairs(object, field::meta, plan.meta);
  putPairs(object, field::identity, identityOf(plan, unit));
  return lineOf(object);
}

// Nearly every key is in every step's line, with null where the step has no value, so that a
// reader can count on them; only the place in the run, the unit's fields, the failure and the
// signal are left out when there is none.
std::string LogLines::stepLine(RunTag run, const StepRecord& record, const BenchUnit* unit) {
  const PlannedStep& step = record.step;
  Json object;
  putRun(object, cycle_log::record::step, run);
  if (unit) putUnitFields(object, *unit);
  object[field::step] = step.number;
  object[field::attempt] = record.attempt;
  object[field::time] = isoTime(record.start);
  object[field::planStep] = step.planStep;
  object[field::repeat] = step.repeat;
  if (step.pass)
    object[field::pass] = *step.pass == SweepDirection::down ? "down" : "up";
  else
    object[field::pass] = nullptr;
  object[field::direction] = record.direction ? Json(motionDirectionName(*record.direction)) : Json(nullptr);
  object[field::stepName] = step.name.empty() ? Json(nullptr) : Json(step.name);
  putText(object, field::setpoint, record.setpoint);
  if (record.readings.empty()) {
    putNullText(object, field::reading);
    putNullText(object, field::statusLetter);
  } else {
    putText(object, field::reading, record.readings.back().reading);
    putText(object, field::statusLetter, record.readings.back().statusLetter);
  }
  // The plan's limits, whatever became of the step.
  object[field::tolerance] = record.toleranceCounts;
  object[field::marginal] = record.marginalCounts ? Json(*record.marginalCounts) : Json(nullptr);
  object[field::settleTimeoutMs] = step.rules.settleTimeoutMs;
  object[field::queryIntervalMs] = step.rules.queryIntervalMs;
  object[field::stableMs] = step.rules.stableMs;
  object[field::retry] = step.rules.retry;
  if (record.acknowledgementReceived) {
    object[field::ack] = record.acknowledged;
    putText(object, field::ackByte, record.acknowledgement);
  } else {
    object[field::ack] = nullptr;
    putNullText(object, field::ackByte);
  }
  const StepTimes times = stepTimesOf(record);
  object[field::ackMs] = msOrNull(times.ackMs);
  object[field::pauseMs] = msOrNull(times.pauseMs);
  object[field::replyMs] = msOrNull(times.replyMs);
  object[field::stepMs] = roundedMs(record.durationMs);
  object[field::readings] = readingsOf(record);
  object[field::readingsOmitted] = record.readingsOmitted;
  object[field::settleMs] = msOrNull(record.settleMs);
  object[field::exactMs] = msOrNull(record.exactMs);
  object[field::deviation] = record.deviation ? Json(*record.deviation) : Json(nullptr);
  // The text the dialogue would show behind the last reading.
  std::optional<std::string_view> statusText;
  if (!record.readings.empty())
    statusText = DecadeLink::statusTextOf(std::string_view(record.readings.back().statusLetter));
  if (statusText)
    putText(object, field::statusText, *statusText);
  else
    putNullText(object, field::statusText);
  object[field::verdict] = verdictName(record.verdict);
  object[field::reason] = stepReasonName(record.reason);
  object[field::reasonText] = stepReasonText(record);
  if (record.failure) {
    object[field::failure] = static_cast<int>(*record.failure);
    putText(object, field::failureText, messageText(*record.failure));
  }
  // Only an aborted step names a signal, and only when there was one: an aborted step with signal
  // 0 has neither field.
  if (record.verdict == Verdict::aborted && record.signal > 0) {
    object[field::signal] = record.signal;
    object[field::signalName] = signalNameOf(record.signal);
  }
  return lineOf(object);
}

std::string LogLines::planEndLine(RunTag run, SystemClock::time_point when, const PlanEnd& end,
                                  const BenchUnit* unit) {
  Json object;
  putRun(object, cycle_log::record::end, run);
  if (unit) putUnitFields(object, *unit);
  object[field::time] = isoTime(when);
  RunEnding ending = RunEnding::normal;
  // A signal outranks a failure as the way the run ended, but does not hide it: with both, `end`
  // names the signal, and the failure's number and text are still written below.
  if (end.signal != 0)
    ending = RunEnding::signal;
  else if (end.failure)
    ending = RunEnding::failure;
  object[field::end] = runEndingName(ending);
  object[field::steps] = end.steps;
  object[field::planned] = end.planned;
  object[field::verdict] = verdictName(end.verdict);
  if (end.failure) {
    object[field::failure] = static_cast<int>(end.failure->number());
    putText(object, field::failureText, messageText(end.failure->number()));
  }
  if (end.signal > 0) {
    object[field::signal] = end.signal;
    object[field::signalName] = signalNameOf(end.signal);
  }
  // Left out when empty, not written as null: their presence alone says that something was not
  // kept.
  if (!end.lost.empty()) object[field::lost] = end.lost;
  if (!end.unstored.empty()) object[field::unstored] = end.unstored;
  return lineOf(object);
}

// A lone JSON string written as a line, so the result has its quotes and LF and suits comparing
// rather than showing. The keys "a\xFF" and "a\xFE" both come out as an a and U+FFFD, and so are
// equal.
std::string LogLines::metaKeyAsWritten(std::string_view key) { return lineOf(Json(std::string(key))); }

}  // namespace mkq
