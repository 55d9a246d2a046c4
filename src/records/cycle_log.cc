#include "records/cycle_log.h"

#include <cerrno>
#include <initializer_list>
#include <utility>

#include <unistd.h>

#include "common/uuid.h"
#include "records/log_text.h"

namespace mkq {

using SystemClock = std::chrono::system_clock;

namespace {

// A plan's run numbers its objects from its start on.
constexpr long long kStartSeq = 1;

// "4242-1767000000123": the process and the time the run began, in
// milliseconds, which no other run of this or another process shares.
std::string runNameAt(SystemClock::time_point now) {
  return std::to_string(::getpid()) + "-" + std::to_string(epochMsOf(now));
}

// A plan's run is named by the UUID its session gave it, or by a new one.
std::string planRunName(const PlanStart& plan, std::size_t unit) {
  if (unit < plan.units.size() && !plan.units[unit].run.empty()) return plan.units[unit].run;
  return randomUuid();
}

// What making a line may take at most beyond the line appender's usual
// room: the JSON library's tree of a line is many times its size, some
// 1.3 KiB for each reading of a step and 27 bytes for each byte of a text
// (a control byte is escaped six bytes long, and has its hexadecimal too),
// as measured; held with a good margin.
constexpr std::size_t kRoomPerReading = 2048;
constexpr std::size_t kRoomPerByte = 32;

std::size_t roomFor(std::initializer_list<std::size_t> textBytes) {
  std::size_t room = LineAppender::kLineRoom;
  for (std::size_t bytes : textBytes) room += kRoomPerByte * bytes;
  return room;
}

std::size_t roomForCycle(const CycleRecord& record) {
  return roomFor({record.setpoint.size(), record.acknowledgement.size(), record.reply.size(),
                  record.reading.size(), record.statusLetter.size()});
}

std::size_t roomForStep(const StepRecord& record) {
  std::size_t room =
      roomFor({record.setpoint.size(), record.step.name.size(), record.acknowledgement.size()});
  for (const StepReading& reading : record.readings)
    room += kRoomPerReading +
            kRoomPerByte * (reading.reply.size() + reading.reading.size() + reading.statusLetter.size());
  return room;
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
  runs_ = {Run{runNameAt(now), std::nullopt, 0}};
  return begin(now, std::nullopt,
               {[run = runs_[0].name, now, device = std::string(device), version = std::string(version)] {
                 return LogLines::startLine(run, now, device, version);
               }});
}

bool CycleLog::begin(SystemClock::time_point now, std::optional<std::size_t> planned,
                     std::vector<std::function<std::string()>> startLines) {
  // A run that began before on this log is no longer the signal path's.
  SignalEnds::disarm(file_->forSignals());

  const bool writing = file_->start();
  const int error = errno;
  for (auto& line : startLines) file_->append(std::move(line));

  std::vector<SignalEndRun> ends;
  ends.reserve(runs_.size());
  for (const Run& run : runs_) ends.push_back({run.name, run.unit ? LogLines::unitFields(*run.unit) : ""});
  // After the start lines: a signal's end comes after them in the file.
  signalEnds_.arm(file_->forSignals(), ends, planned, utcOffsetAt(now));
  errno = error;
  return writing;
}

void CycleLog::cycle(const CycleRecord& record) {
  Run& run = runs_.at(0);
  ++run.records;
  SignalEnds::count(0, run.records, run.records);
  file_->append([name = run.name, record] { return LogLines::cycleLine(name, record); },
                roomForCycle(record));
}

void CycleLog::ended(const RunEnd& end) {
  // A run that never began (its console could not be set up) has no
  // records: no end without its start.
  if (runs_.empty() || !SignalEnds::takeEnd(0)) return;
  const Run& run = runs_.front();
  file_->append([name = run.name, now = SystemClock::now(), cycles = run.records, end = end,
                 text = std::string(end.failureText)]() mutable {
    end.failureText = text;
    return LogLines::endLine(name, now, cycles, end);
  });
}

std::string CycleLog::finish() {
  // A signal during the wait still lets the queued lines out first.
  std::string givenUp = file_->finish();
  SignalEnds::disarm(file_->forSignals());
  return givenUp;
}

bool CycleLog::startedPlan(std::string_view device, std::string_view version, const PlanStart& plan) {
  SystemClock::time_point now = SystemClock::now();
  runs_ = {Run{planRunName(plan, 0), std::nullopt, 0}};
  return begin(
      now, plan.planned,
      {[run = runs_[0].name, now, device = std::string(device), version = std::string(version), plan] {
        return LogLines::planStartLine({run, kStartSeq}, now, device, version, plan);
      }});
}

bool CycleLog::startedUnits(std::string_view version, const PlanStart& plan,
                            const std::vector<std::string>& devices) {
  SystemClock::time_point now = SystemClock::now();
  // The bench has an id of its own, which its units' runs share.
  bench_ = plan.bench.empty() ? randomUuid() : plan.bench;
  runs_.clear();
  std::vector<std::function<std::string()>> startLines;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const int unit = static_cast<int>(i) + 1;
    runs_.push_back(Run{planRunName(plan, i), BenchUnit{unit, devices[i], bench_}, 0});
    startLines.push_back([run = runs_.back(), now, version = std::string(version), plan] {
      return LogLines::planStartLine({run.name, kStartSeq}, now, run.unit->device, version, plan, &*run.unit);
    });
  }
  return begin(now, plan.planned, std::move(startLines));
}

void CycleLog::step(std::size_t run, const StepRecord& record) {
  Run& mine = runs_.at(run);
  // Every attempt is an object of its own, with its place; a step run
  // again counts once, by its last attempt, as the end says.
  ++mine.records;
  if (!record.retried) ++mine.steps;
  SignalEnds::count(run, mine.steps, mine.records);
  // The start is 1: the step records follow it, one place each.
  file_->append(
      [name = mine.name, seq = kStartSeq + mine.records, unit = mine.unit, record] {
        return LogLines::stepLine({name, seq}, record, unit ? &*unit : nullptr);
      },
      roomForStep(record));
}

void CycleLog::endedPlan(std::size_t run, const PlanEnd& end) {
  // No end without its start, as for the dialogue.
  if (run >= runs_.size() || !SignalEnds::takeEnd(run)) return;
  const Run& mine = runs_[run];
  file_->append([name = mine.name, seq = kStartSeq + mine.records + 1, unit = mine.unit,
                 now = SystemClock::now(), end] {
    return LogLines::planEndLine({name, seq}, now, end, unit ? &*unit : nullptr);
  });
}

}  // namespace mkq
