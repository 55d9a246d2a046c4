#include "runtime/plan_results.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "common/program_name.h"
#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "plan/plan_session.h"
#include "records/record_files.h"
#include "records/results_pending.h"
#include "records/results_target.h"
#include "runtime/command_line.h"

namespace mkq {
namespace {

using results::ResultsWriter;

constexpr const char* kVersion = MKQ_VERSION;

void sayOnStandardError(const std::string& text) { writeAll(STDERR_FILENO, text + "\n"); }

// A directory of the program's own under the user's data directory: made
// for the user alone where it is not there, as the base directories are.
void makePrivateDirectories(const std::string& path) {
  std::error_code ignored;
  const std::filesystem::path directory(path);
  if (std::filesystem::is_directory(directory, ignored)) return;
  makePrivateDirectories(directory.parent_path().string());
  ::mkdir(path.c_str(), 0700);
}

// "plan-20270101-143005.123-4242.jsonl": when the run began and the
// process, which no other run shares.
std::string ownRunLogPath() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms));
  return results::ownRunLogDirectory() + "/plan-" + stamp + millis + "-" + std::to_string(::getpid()) +
         ".jsonl";
}

// Where the run's objects wait for the store: the log named, where it is
// (or will be) a file that can be read back; else one of the store's own,
// written by a log writer of its own or, behind a log that is a pipe or a
// device, appended by the store's writer itself.
results::RunLog runLogOf(const std::string& logFile) {
  if (!logFile.empty()) {
    struct stat named {};
    if (::stat(logFile.c_str(), &named) != 0 || S_ISREG(named.st_mode)) return {logFile, false, false};
    return {ownRunLogPath(), true, true};
  }
  return {ownRunLogPath(), false, true};
}

// The listener that keeps the store's own log of the run as the session
// would keep the log named on the command line.
PlanListener ownLogListener(CycleLog& log) {
  PlanListener listener;
  listener.started = [&log](const PlanStart& plan, const std::vector<std::string>& devices) {
    if (devices.size() == 1)
      log.startedPlan(devices.front(), kVersion, plan);
    else
      log.startedUnits(kVersion, plan, devices);
  };
  listener.step = [&log](std::size_t unit, const StepRecord& record) { log.step(unit, record); };
  listener.ended = [&log](std::size_t unit, const PlanEnd& end) { log.endedPlan(unit, end); };
  return listener;
}

}  // namespace

PlanResults::~PlanResults() = default;

std::string PlanResults::open(const CommandLine& line) {
  if (line.results == kNoResults) return {};
  const results::ResultsTarget target = results::resultsTargetOf(line.results);
  if (std::string clash = results::storeFileClash(target, {{"plan", line.planFile},
                                                           {"log file", line.logFile},
                                                           {"trace file", line.traceFile},
                                                           {"JUnit file", line.junitFile}});
      !clash.empty())
    return visibleText(clash);
  // The default file's directory is the program's to make; any other is the user's.
  if (line.results.empty())
    makePrivateDirectories(std::filesystem::path(target.location).parent_path().string());
  writer_ = std::make_unique<ResultsWriter>(target, runLogOf(line.logFile), results::defaultPendingPath(),
                                            kVersion);
  const ResultsWriter::OpeningState opened =
      writer_->awaitOpening(std::chrono::milliseconds(kOpeningPatienceMs));
  if (opened.opening != ResultsWriter::Opening::unusable) return {};
  writer_.reset();
  return visibleText(opened.why);
}

void PlanResults::attach(RecordFiles& files, PlanSession& session) {
  if (!writer_) return;
  const results::RunLog& log = writer_->log();
  ResultsWriter* writer = writer_.get();
  auto handOver = [writer](std::string_view line) { writer->add(line); };
  if (log.own && !log.journal) {
    makePrivateDirectories(results::ownRunLogDirectory());
    ownLog_ = CycleLog::open(log.path);
    if (!ownLog_) {
      trouble_ = "the log " + log.path + " for the results store cannot be made: " + std::strerror(errno) +
                 "; nothing of the run is stored";
      writer_.reset();
      return;
    }
    ownLog_->onWritten(handOver);
    session.addListener(ownLogListener(*ownLog_));
  } else {
    if (log.journal) makePrivateDirectories(results::ownRunLogDirectory());
    if (files.log) files.log->onWritten(handOver);
  }
  shownLog_ = log.path;
  writer_->begin();
  PlanListener told;
  told.trouble = [writer] { return writer->trouble(); };
  session.addListener(std::move(told));
}

void PlanResults::finish() {
  const std::string name = kProgramName;
  if (!trouble_.empty()) sayOnStandardError(name + ": " + visibleText(trouble_));
  if (!writer_) return;
  if (ownLog_) {
    const std::string givenUp = ownLog_->finish();
    if (!givenUp.empty())
      sayOnStandardError(name + ": the log " + visibleText(shownLog_) +
                         " kept for the results store was given up: " + givenUp);
  }
  const std::string why = writer_->finish();
  if (why.empty()) return;
  sayOnStandardError(name + ": not every result is stored: " + visibleText(why) + "; " +
                     visibleText(results::PendingList::listedPath(shownLog_)) +
                     " waits for the store: it is put in at the next run's start, or by 807qmk-results sync");
}

}  // namespace mkq
