#include "records/signal_end.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/cycle_log_format.h"
#include "common/run_ending.h"
#include "common/verdict.h"
#include "records/log_text.h"

namespace mkq {
namespace {

namespace field = cycle_log::field;

// What the signal handler needs of one run, set up while it is still calm.
struct SignalRun {
  std::atomic<int> counted{0};  // cycles, or a plan's steps (a step run again once)
  std::atomic<int> records{0};  // the objects after the start: one per cycle or attempt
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
  SignalRun run[SignalEnds::kMostRuns];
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

// One run's end line as endLine() and planEndLine() write it, by hand: no
// allocation, no escapes needed (the run's name is digits, letters a to f
// and dashes, the unit's fields were escaped before). Returns the end of what it wrote.
char* putSignalEnd(char* at, const SignalRun& run, std::string_view time, int signal) noexcept {
  *at++ = '{';
  at = putString(putKey(at, field::record), cycle_log::record::end);
  *at++ = ',';
  at = putString(putKey(at, field::run), run.name);
  if (signalLog.plan) {
    // The start was 1 and each attempt the next: the end is the last.
    *at++ = ',';
    at = putNumber(putKey(at, field::seq), run.records.load() + 2LL);
  }
  at = putText(at, std::string_view(run.unitFields, run.unitFieldsLength));
  *at++ = ',';
  at = putString(putKey(at, field::time), time);
  *at++ = ',';
  at = putString(putKey(at, field::end), runEndingName(RunEnding::signal));
  *at++ = ',';
  if (signalLog.plan) {
    // A plan's end, as the run would have written it had it gone on to it.
    at = putNumber(putKey(at, field::steps), run.counted.load());
    *at++ = ',';
    at = putNumber(putKey(at, field::planned), static_cast<long long>(signalLog.planned));
    *at++ = ',';
    at = putString(putKey(at, field::verdict), verdictName(Verdict::aborted));
  } else {
    at = putNumber(putKey(at, field::cycles), run.counted.load());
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

void SignalEnds::arm(LineAppender::Shared* file, const std::vector<SignalEndRun>& runs,
                     std::optional<std::size_t> planned, long utcOffsetSeconds) {
  const std::size_t kept = std::min(runs.size(), kMostRuns);
  unitFields_.assign(kept, std::string());
  std::size_t room = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    SignalRun& slot = signalLog.run[i];
    std::memset(slot.name, 0, sizeof slot.name);
    std::strncpy(slot.name, runs[i].name.c_str(), sizeof slot.name - 1);
    slot.counted = 0;
    slot.records = 0;
    slot.ended = false;
    unitFields_[i] = runs[i].unitFields;
    slot.unitFields = unitFields_[i].data();
    slot.unitFieldsLength = unitFields_[i].size();
    room += kEndLineRoom + unitFields_[i].size();
  }
  lines_.assign(room, '\0');
  signalLog.runs = kept;
  signalLog.plan = planned.has_value();
  signalLog.planned = planned.value_or(0);
  signalLog.lines = lines_.data();
  signalLog.room = lines_.size();
  signalLog.utcOffsetSeconds = utcOffsetSeconds;
  signalLog.rtMin = SIGRTMIN;
  signalLog.writing = false;
  // Last: the handler reads nothing of the above until it finds the file.
  signalLog.file = file;
}

void SignalEnds::disarm(LineAppender::Shared* file) {
  if (file != nullptr) signalLog.file.compare_exchange_strong(file, nullptr);
}

void SignalEnds::count(std::size_t run, int counted, int records) {
  if (run >= kMostRuns) return;
  signalLog.run[run].counted = counted;
  signalLog.run[run].records = records;
}

bool SignalEnds::takeEnd(std::size_t run) {
  return run >= kMostRuns || !signalLog.run[run].ended.exchange(true);
}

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
