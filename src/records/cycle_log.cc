#include "records/cycle_log.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/cp437.h"
#include "common/cycle_log_format.h"
#include "common/failure_catalogue.h"
#include "common/hex.h"
#include "common/text.h"
#include "common/write_all.h"
#include "cycle/decade_link.h"
#include "cycle/step_reason.h"

namespace mkq {

using Json = nlohmann::ordered_json;
using SystemClock = std::chrono::system_clock;
namespace field = cycle_log::field;

namespace {

// What the signal handler needs of one run, set up while it is still calm.
struct SignalRun {
  std::atomic<int> records{0};  // cycles, or a plan's steps
  std::atomic<bool> ended{false};
  char name[48] = {};
  // `,"unit":3,"device":...,"bench":"..."` for a unit's run of several,
  // ready to be copied; empty for a run alone.
  const char* unitFields = nullptr;
  std::size_t unitFieldsLength = 0;
};

// What the signal handler needs, set up while the run is still calm.
struct SignalLog {
  std::atomic<LineAppender::Shared*> file{nullptr};  // publishes the fields below
  std::size_t runs = 0;
  SignalRun run[CycleLog::kMostRuns];
  bool plan = false;  // the runs are a plan's: their end names the steps and the verdict
  std::size_t planned = 0;
  long utcOffsetSeconds = 0;
  int rtMin = 0;          // SIGRTMIN, which is a call: taken before any handler needs it
  char* lines = nullptr;  // room for every run's end line
  std::size_t room = 0;
  std::atomic<bool> writing{false};  // one handler makes the lines
};
SignalLog signalLog;

// The room a run's end line takes in the handler's buffer besides its unit
// fields: the record's fixed fields, its name, the time and the signal's.
constexpr std::size_t kEndLineRoom = 384;

// Code page 437 bytes as the characters they show, in UTF-8; the control
// bytes stay themselves, so that the JSON writer escapes them.
std::string shownText(std::string_view bytes) {
  std::string shown;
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

double roundedMs(double ms) { return std::round(ms * 1000) / 1000; }

// One line: the writer escapes the controls below 0x20; DEL it leaves as it
// is, so it is escaped here (it can only stand inside a string).
std::string lineOf(const Json& object) {
  constexpr int kOneLine = -1;          // no indentation, no line breaks
  constexpr bool kEnsureAscii = false;  // beyond ASCII as UTF-8, not as \u escapes
  std::string dumped = object.dump(kOneLine, ' ', kEnsureAscii, Json::error_handler_t::replace);
  std::string line;
  line.reserve(dumped.size() + 8);
  for (char c : dumped) {
    if (c == '\x7F')
      line += "\\u007f";
    else
      line += c;
  }
  line += '\n';
  return line;
}

// Writes a decimal number with at least `width` digits; async-signal-safe.
char* putNumber(char* at, long long value, int width = 1) {
  char digits[24];
  int count = 0;
  unsigned long long rest =
      value < 0 ? static_cast<unsigned long long>(-value) : static_cast<unsigned long long>(value);
  if (value < 0) *at++ = '-';
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0 || count < width);
  while (count > 0) *at++ = digits[--count];
  return at;
}

char* putText(char* at, std::string_view text) {
  for (char c : text) *at++ = c;
  return at;
}

// `"name":`, for the signal handler's line.
char* putKey(char* at, std::string_view name) {
  *at++ = '"';
  at = putText(at, name);
  *at++ = '"';
  *at++ = ':';
  return at;
}

// `"text"`, for a text that needs no escape.
char* putString(char* at, std::string_view text) {
  *at++ = '"';
  at = putText(at, text);
  *at++ = '"';
  return at;
}

// ISO 8601 from milliseconds since the epoch and the offset from UTC,
// without the C library's time functions, so that a signal handler may use
// it. Returns the end of what it wrote (29 bytes).
char* putIsoTime(char* at, long long epochMs, long offsetSeconds) {
  long long localMs = epochMs + static_cast<long long>(offsetSeconds) * 1000;
  long long days = localMs / 86400000;
  long long msOfDay = localMs % 86400000;
  if (msOfDay < 0) {
    msOfDay += 86400000;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long dayOfEra = z - era * 146097;
  long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  long long monthIndex = (5 * dayOfYear + 2) / 153;
  long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  at = putNumber(at, year, 4);
  *at++ = '-';
  at = putNumber(at, month, 2);
  *at++ = '-';
  at = putNumber(at, day, 2);
  *at++ = 'T';
  at = putNumber(at, msOfDay / 3600000, 2);
  *at++ = ':';
  at = putNumber(at, msOfDay / 60000 % 60, 2);
  *at++ = ':';
  at = putNumber(at, msOfDay / 1000 % 60, 2);
  *at++ = '.';
  at = putNumber(at, msOfDay % 1000, 3);
  long offsetMinutes = offsetSeconds / 60;
  *at++ = offsetMinutes < 0 ? '-' : '+';
  if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
  at = putNumber(at, offsetMinutes / 60, 2);
  *at++ = ':';
  at = putNumber(at, offsetMinutes % 60, 2);
  return at;
}

long long epochMsOf(SystemClock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

long utcOffsetAt(SystemClock::time_point when) {
  std::time_t seconds = SystemClock::to_time_t(when);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// The names of the signals below the real-time ones, by number.
constexpr std::string_view kSignalNames[] = {
    "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};
static_assert(SIGSYS == 31 && SIGUSR1 == 10 && SIGXFSZ == 25, "the numbering of Linux");

// A signal's name: as the table has it, "SIGRTMIN+3" for a real-time one
// (counted from the first the C library leaves to programs, which `rtMin`
// is), "SIG32" for one without a name. Async-signal-safe.
char* putSignalName(char* at, int signal, int rtMin) {
  constexpr int kNamed = static_cast<int>(std::size(kSignalNames));
  if (signal > 0 && signal < kNamed) return putText(at, kSignalNames[signal]);
  if (signal >= rtMin && rtMin > 0) {
    at = putText(at, "SIGRTMIN");
    if (signal == rtMin) return at;
    *at++ = '+';
    return putNumber(at, signal - rtMin);
  }
  return putNumber(putText(at, "SIG"), signal);
}

// The same name as a text, for the records made off the signal path.
std::string signalNameOf(int signal) {
  char name[32];
  return std::string(name, putSignalName(name, signal, SIGRTMIN));
}

}  // namespace

std::unique_ptr<CycleLog> CycleLog::open(const std::string& path) {
  std::unique_ptr<LineAppender> file = LineAppender::open(path);
  if (!file) return nullptr;
  return std::make_unique<CycleLog>(std::move(file));
}

CycleLog::CycleLog(std::unique_ptr<LineAppender> file) : file_(std::move(file)) {}

CycleLog::~CycleLog() { finish(); }

bool CycleLog::started(std::string_view device, std::string_view version) {
  SystemClock::time_point now = SystemClock::now();
  runs_ = {Run{std::to_string(::getpid()) + "-" + std::to_string(epochMsOf(now)), std::nullopt, 0}};
  return begin(now, std::nullopt,
               {[run = runs_[0].name, now, device = std::string(device), version = std::string(version)] {
                 return startLine(run, now, device, version);
               }});
}

bool CycleLog::begin(SystemClock::time_point now, std::optional<std::size_t> planned,
                     std::vector<std::function<std::string()>> startLines) {
  // A run that began before on this log is no longer the signal path's.
  LineAppender::Shared* mine = file_->forSignals();
  signalLog.file.compare_exchange_strong(mine, nullptr);

  const bool writing = file_->start();
  const int error = errno;
  for (auto& line : startLines) file_->append(std::move(line));

  const std::size_t runs = std::min(runs_.size(), kMostRuns);
  signalFields_.assign(runs, std::string());
  std::size_t room = 0;
  for (std::size_t i = 0; i < runs; ++i) {
    SignalRun& slot = signalLog.run[i];
    std::memset(slot.name, 0, sizeof slot.name);
    std::strncpy(slot.name, runs_[i].name.c_str(), sizeof slot.name - 1);
    slot.records = 0;
    slot.ended = false;
    if (runs_[i].unit) {
      // The unit's fields as the other lines have them, escaped now.
      Json fields;
      putUnitFields(fields, *runs_[i].unit);
      std::string line = lineOf(fields);  // {...}\n
      signalFields_[i] = "," + line.substr(1, line.size() - 3);
    }
    slot.unitFields = signalFields_[i].data();
    slot.unitFieldsLength = signalFields_[i].size();
    room += kEndLineRoom + signalFields_[i].size();
  }
  signalLines_.assign(room, '\0');
  signalLog.runs = runs;
  signalLog.plan = planned.has_value();
  signalLog.planned = planned.value_or(0);
  signalLog.lines = signalLines_.data();
  signalLog.room = signalLines_.size();
  signalLog.utcOffsetSeconds = utcOffsetAt(now);
  signalLog.rtMin = SIGRTMIN;
  signalLog.writing = false;
  // After the start lines: a signal's end comes after them in the file.
  signalLog.file = file_->forSignals();
  errno = error;
  return writing;
}

void CycleLog::cycle(const CycleRecord& record) {
  Run& run = runs_.at(0);
  ++run.records;
  signalLog.run[0].records = run.records;
  file_->append([name = run.name, record] { return cycleLine(name, record); });
}

void CycleLog::ended(const RunEnd& end) {
  // A run that never began (its console could not be set up) has no
  // records: no end without its start.
  if (runs_.empty() || signalLog.run[0].ended.exchange(true)) return;
  const Run& run = runs_.front();
  file_->append([name = run.name, now = SystemClock::now(), cycles = run.records, end = end,
                 text = std::string(end.failureText)]() mutable {
    end.failureText = text;
    return endLine(name, now, cycles, end);
  });
}

std::string CycleLog::finish() {
  // A signal during the wait still lets the queued lines out first.
  std::string givenUp = file_->finish();
  LineAppender::Shared* mine = file_->forSignals();
  signalLog.file.compare_exchange_strong(mine, nullptr);
  return givenUp;
}

std::string CycleLog::isoTime(SystemClock::time_point when) {
  char text[40];
  char* end = putIsoTime(text, epochMsOf(when), utcOffsetAt(when));
  return std::string(text, end);
}

std::string CycleLog::startLine(std::string_view run, SystemClock::time_point when, std::string_view device,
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

std::string CycleLog::cycleLine(std::string_view run, const CycleRecord& record) {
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

std::string CycleLog::endLine(std::string_view run, SystemClock::time_point when, int cycles,
                              const RunEnd& end) {
  Json object;
  object[field::record] = cycle_log::record::end;
  object[field::run] = run;
  object[field::time] = isoTime(when);
  object[field::end] = runEndingName(end.ending);
  object[field::cycles] = cycles;
  if (end.ending == RunEnding::failure) object[field::failure] = end.failureNumber;
  if (end.ending == RunEnding::failure || end.ending == RunEnding::startUpFailure)
    putText(object, field::failureText, end.failureText);
  return lineOf(object);
}

namespace {

// One run's end line as endLine() and planEndLine() write it, by hand: no
// allocation, no escapes needed (the run's name is digits and dashes, the
// unit's fields were escaped before). Returns the end of what it wrote.
char* putSignalEnd(char* at, const SignalRun& run, std::string_view time, int signal) noexcept {
  *at++ = '{';
  at = putString(putKey(at, field::record), cycle_log::record::end);
  *at++ = ',';
  at = putString(putKey(at, field::run), run.name);
  at = putText(at, std::string_view(run.unitFields, run.unitFieldsLength));
  *at++ = ',';
  at = putString(putKey(at, field::time), time);
  *at++ = ',';
  at = putString(putKey(at, field::end), runEndingName(RunEnding::signal));
  *at++ = ',';
  if (signalLog.plan) {
    // A plan's end, as the run would have written it had it gone on to it.
    at = putNumber(putKey(at, field::steps), run.records.load());
    *at++ = ',';
    at = putNumber(putKey(at, field::planned), static_cast<long long>(signalLog.planned));
    *at++ = ',';
    at = putString(putKey(at, field::verdict), verdictName(Verdict::aborted));
  } else {
    at = putNumber(putKey(at, field::cycles), run.records.load());
  }
  *at++ = ',';
  at = putNumber(putKey(at, field::signal), signal);
  *at++ = ',';
  at = putKey(at, field::signalName);
  *at++ = '"';
  at = putSignalName(at, signal, signalLog.rtMin);
  *at++ = '"';
  *at++ = '}';
  *at++ = '\n';
  return at;
}

}  // namespace

void writeSignalEndNow(int signal) noexcept {
  LineAppender::Shared* file = signalLog.file.load();
  if (file == nullptr) return;
  // A second handler at once (on another thread) finds the runs taken.
  if (signalLog.writing.exchange(true)) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long long epochMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  char time[40];
  char* timeEnd = putIsoTime(time, epochMs, signalLog.utcOffsetSeconds);
  const std::string_view shownTime(time, static_cast<std::size_t>(timeEnd - time));
  // Every run not ended yet, one line each, all in one write; a run whose
  // end is already queued gets it before the process dies.
  char* at = signalLog.lines;
  for (std::size_t i = 0; i < signalLog.runs; ++i) {
    SignalRun& run = signalLog.run[i];
    if (run.ended.exchange(true)) continue;
    at = putSignalEnd(at, run, shownTime, signal);
  }
  // After every line queued before it, as the signal came after them.
  LineAppender::writeLastNow(
      file, std::string_view(signalLog.lines, static_cast<std::size_t>(at - signalLog.lines)));
}

}  // namespace mkq

// --- A run of a test plan: its start with the plan, a record per step, its
// end with the verdict (the plan's format).

namespace mkq {
namespace {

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

StepTimes stepTimesOf(const StepRecord& record) {
  StepTimes times;
  const std::vector<StepFrame>& frames = record.frames;
  if (frames.empty() || !frames.front().sent) return times;
  const double setpointSent = frames.front().atMs;
  if (record.acknowledgementReceived) times.ackMs = record.acknowledgedAtMs - setpointSent;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (!frames[i].sent) continue;
    if (record.acknowledgementReceived) times.pauseMs = frames[i].atMs - record.acknowledgedAtMs;
    break;
  }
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

void putNullText(Json& object, std::string_view name) {
  object[name] = nullptr;
  object[cycle_log::hexField(name)] = nullptr;
}

// The --meta pairs: the values as given, and exactly in hexadecimal.
void putMeta(Json& object, const std::vector<std::pair<std::string, std::string>>& meta) {
  Json values = Json::object();
  Json bytes = Json::object();
  for (const auto& [key, value] : meta) {
    values[key] = value;
    bytes[key] = hexOf(value);
  }
  object[field::meta] = std::move(values);
  object[cycle_log::hexField(field::meta)] = std::move(bytes);
}

}  // namespace

bool CycleLog::startedPlan(std::string_view device, std::string_view version, const PlanStart& plan) {
  SystemClock::time_point now = SystemClock::now();
  runs_ = {Run{std::to_string(::getpid()) + "-" + std::to_string(epochMsOf(now)), std::nullopt, 0}};
  return begin(now, plan.planned,
               {[run = runs_[0].name, now, device = std::string(device), version = std::string(version),
                 plan] { return planStartLine(run, now, device, version, plan); }});
}

bool CycleLog::startedUnits(std::string_view version, const PlanStart& plan,
                            const std::vector<std::string>& devices) {
  SystemClock::time_point now = SystemClock::now();
  // The bench is named as a run alone would be; its units' runs after it.
  bench_ = std::to_string(::getpid()) + "-" + std::to_string(epochMsOf(now));
  runs_.clear();
  std::vector<std::function<std::string()>> startLines;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const int unit = static_cast<int>(i) + 1;
    runs_.push_back(Run{bench_ + "-" + std::to_string(unit), BenchUnit{unit, devices[i], bench_}, 0});
    startLines.push_back([run = runs_.back(), now, version = std::string(version), plan] {
      return planStartLine(run.name, now, run.unit->device, version, plan, &*run.unit);
    });
  }
  return begin(now, plan.planned, std::move(startLines));
}

void CycleLog::step(std::size_t run, const StepRecord& record) {
  Run& mine = runs_.at(run);
  ++mine.records;
  if (run < kMostRuns) signalLog.run[run].records = mine.records;
  file_->append([name = mine.name, unit = mine.unit, record] {
    return stepLine(name, record, unit ? &*unit : nullptr);
  });
}

void CycleLog::endedPlan(std::size_t run, const PlanEnd& end) {
  // No end without its start, as for the dialogue.
  if (run >= runs_.size() || (run < kMostRuns && signalLog.run[run].ended.exchange(true))) return;
  const Run& mine = runs_[run];
  file_->append([name = mine.name, unit = mine.unit, now = SystemClock::now(), end] {
    return planEndLine(name, now, end, unit ? &*unit : nullptr);
  });
}

std::string CycleLog::planStartLine(std::string_view run, SystemClock::time_point when,
                                    std::string_view device, std::string_view version, const PlanStart& plan,
                                    const BenchUnit* unit) {
  Json object;
  object[field::record] = cycle_log::record::start;
  object[field::format] = cycle_log::kPlanFormat;
  object[field::run] = run;
  if (unit) putUnitFields(object, *unit);
  object[field::time] = isoTime(when);
  object[field::program] = cycle_log::kProgram;
  object[field::version] = version;
  object[field::device] = device;
  object[cycle_log::hexField(field::device)] = hexOf(device);
  Json planObject;
  planObject[field::planName] = plan.name;
  planObject[field::planFile] = plan.file;
  planObject[cycle_log::hexField(field::planFile)] = hexOf(plan.file);
  planObject[field::sha256] = plan.sha256;
  planObject[field::steps] = plan.planned;
  object[field::plan] = std::move(planObject);
  putMeta(object, plan.meta);
  return lineOf(object);
}

std::string CycleLog::stepLine(std::string_view run, const StepRecord& record, const BenchUnit* unit) {
  const PlannedStep& step = record.step;
  Json object;
  object[field::record] = cycle_log::record::step;
  object[field::run] = run;
  if (unit) putUnitFields(object, *unit);
  object[field::step] = step.number;
  object[field::time] = isoTime(record.start);
  object[field::planStep] = step.planStep;
  object[field::repeat] = step.repeat;
  if (step.pass)
    object[field::pass] = *step.pass == SweepDirection::down ? "down" : "up";
  else
    object[field::pass] = nullptr;
  object[field::stepName] = step.name.empty() ? Json(nullptr) : Json(step.name);
  putText(object, field::setpoint, record.setpoint);
  object[field::tolerance] = record.toleranceCounts;
  object[field::marginal] = record.marginalCounts ? Json(*record.marginalCounts) : Json(nullptr);
  object[field::settleTimeoutMs] = step.rules.settleTimeoutMs;
  object[field::queryIntervalMs] = step.rules.queryIntervalMs;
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
  if (record.verdict == Verdict::aborted && record.signal > 0) {
    object[field::signal] = record.signal;
    object[field::signalName] = signalNameOf(record.signal);
  }
  return lineOf(object);
}

std::string CycleLog::planEndLine(std::string_view run, SystemClock::time_point when, const PlanEnd& end,
                                  const BenchUnit* unit) {
  Json object;
  object[field::record] = cycle_log::record::end;
  object[field::run] = run;
  if (unit) putUnitFields(object, *unit);
  object[field::time] = isoTime(when);
  RunEnding ending = RunEnding::normal;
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
  if (!end.lost.empty()) object[field::lost] = end.lost;
  return lineOf(object);
}

}  // namespace mkq
