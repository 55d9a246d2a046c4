#include "runtime/plan_live.h"

#include <unistd.h>

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/program_name.h"
#include "common/verdict.h"
#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "cycle/run_stop.h"
#include "plan/plan_session.h"
#include "plan/stop_signals.h"
#include "records/live_server.h"
#include "records/log_lines.h"
#include "records/log_text.h"
#include "records/record_files.h"
#include "runtime/command_line.h"

namespace mkq {

using SystemClock = std::chrono::system_clock;

namespace {

constexpr const char* kVersion = MKQ_VERSION;

void sayOnStandardError(const std::string& text) { writeAll(STDERR_FILENO, text + "\n"); }

// What a step's record holds, as the page's share of the memory handed
// over counts it.
std::size_t bytesOf(const StepRecord& record) {
  std::size_t bytes = sizeof record + record.step.name.size() + record.setpoint.size();
  for (const StepReading& reading : record.readings)
    bytes += sizeof reading + reading.reply.size() + reading.reading.size() + reading.statusLetter.size();
  for (const StepFrame& frame : record.frames) bytes += sizeof frame + frame.bytes.size();
  return bytes;
}

}  // namespace

// The page's copy of the log: each record as the log's very object of it
// (LogLines'), its run named as the log names it. The object is made on
// the server's thread from a copy of the record, so that a unit's thread
// only copies it, as it does for the log.
class LiveFeed {
 public:
  LiveFeed(live::LiveServer& server, const CycleLog* log) : server_(server), log_(log) {}

  PlanListener listener() {
    return PlanListener{
        [this](const PlanStart& plan, const std::vector<std::string>& devices) { started(plan, devices); },
        [this](std::size_t unit, const StepRecord& record) { step(unit, record); },
        [this](std::size_t unit, const PlanEnd& end) { ended(unit, end); }};
  }

 private:
  struct Run {
    std::string name;
    std::optional<BenchUnit> unit;  // one unit's of several
    // The place of its last object, as the log numbers them: the start is
    // 1, each step record (each attempt) the next, the end the last. Only
    // its unit's thread moves it while the unit runs, the program's after.
    long long seq = 0;
  };

  // On the program's thread, before any unit's thread begins: the runs are
  // only read after it.
  void started(const PlanStart& plan, const std::vector<std::string>& devices) {
    const SystemClock::time_point now = SystemClock::now();
    nameRuns(plan, devices, now);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      Run& run = runs_[i];
      server_.publish(LogLines::planStartLine({run.name, ++run.seq}, now, devices[i], kVersion, plan,
                                              run.unit ? &*run.unit : nullptr));
    }
  }

  void step(std::size_t unit, const StepRecord& record) {
    Run& run = runs_.at(unit);
    server_.publish(
        [name = run.name, seq = ++run.seq, bench = run.unit, record] {
          return LogLines::stepLine({name, seq}, record, bench ? &*bench : nullptr);
        },
        bytesOf(record));
  }

  void ended(std::size_t unit, const PlanEnd& end) {
    Run& run = runs_.at(unit);
    server_.publish(LogLines::planEndLine({run.name, ++run.seq}, SystemClock::now(), end,
                                          run.unit ? &*run.unit : nullptr));
  }

  // The ids the session gave the runs and the bench, which the log names
  // them by too; the log's names where a start came without them.
  void nameRuns(const PlanStart& plan, const std::vector<std::string>& devices, SystemClock::time_point now) {
    runs_.clear();
    auto runOf = [&](std::size_t i) {
      if (i < plan.units.size() && !plan.units[i].run.empty()) return plan.units[i].run;
      if (log_) return log_->runName(i);
      return std::to_string(::getpid()) + "-" + std::to_string(epochMsOf(now)) + "-" + std::to_string(i + 1);
    };
    if (devices.size() == 1) {
      runs_.push_back(Run{runOf(0), std::nullopt});
      return;
    }
    const std::string bench = !plan.bench.empty() ? plan.bench : log_ ? log_->benchName() : runOf(0);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const int unit = static_cast<int>(i) + 1;
      runs_.push_back(Run{runOf(i), BenchUnit{unit, devices[i], bench}});
    }
  }

  live::LiveServer& server_;
  const CycleLog* log_;
  std::vector<Run> runs_;
};

PlanLive::PlanLive() = default;
PlanLive::~PlanLive() = default;

std::string PlanLive::open(const CommandLine& line) {
  if (!line.serve) return {};
  live::LiveLimits limits;
  limits.viewers = line.serveViewers;
  try {
    server_ = live::LiveServer::start(line.serveAddress, line.servePort, limits);
  } catch (const std::system_error& error) {
    return "option --serve: " + std::string(error.what());
  }
  linger_ = std::chrono::seconds(line.serveLingerSeconds);
  return {};
}

void PlanLive::attach(const RecordFiles& files, PlanSession& session) {
  if (!server_) return;
  feed_ = std::make_unique<LiveFeed>(*server_, files.log.get());
  session.addListener(feed_->listener());
  sayOnStandardError(std::string(kProgramName) + ": the live page is at " + visibleText(server_->url()));
}

void PlanLive::finish(int status) {
  if (!server_) return;
  server_->runEnded();
  // A run that a signal stopped was asked to end: it does not linger.
  if (linger_.count() > 0 && status <= kExitSignalBase) {
    sayOnStandardError(std::string(kProgramName) + ": the live page stays at " + visibleText(server_->url()) +
                       " for " + std::to_string(linger_.count()) + " s (Ctrl-C ends it)");
    RunStop stop;
    StopSignals signals(stop);
    stop.sleepUntil(std::chrono::steady_clock::now() + linger_);
  }
  server_->finish(std::chrono::milliseconds(0));
  server_.reset();
}

}  // namespace mkq
