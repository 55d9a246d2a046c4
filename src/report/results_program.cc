/*
 * Carries out one command of the results tool and turns its outcome into an exit status. Import
 * and sync both end in storeLogs, which writes logs into the store while a Waiting object keeps on
 * disk the logs that are not yet in whole; sync merely takes its logs from that list. The other
 * commands go through askStore, which opens the store for reading and prints one answer. Store
 * errors that storeLogs does not deal with itself reach runResultsProgram, which names them and
 * picks the status.
 */
#include "report/results_program.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "records/results_import.h"
#include "records/results_pending.h"
#include "records/results_store.h"
#include "report/results_command_line.h"
#include "report/results_output.h"
#include "report/results_queries.h"

namespace mkq::report {
namespace {

using results::ImportFigures;
using results::PendingList;
using results::ResultsStore;
using results::ResultsTarget;
using results::StoreError;
using results::StoreTrouble;

// The values rise with severity, because storeLogs keeps the worst outcome of several logs with
// std::max; a new status has to fit that order.
constexpr int kDone = 0, kUnreadLines = 1, kUnusable = 2, kStoreFailed = 3;

void say(const std::string& message) { std::cerr << kResultsProgramName << ": " << message << "\n"; }

int statusOf(const StoreError& error) {
  return error.trouble() == StoreTrouble::unusable ? kUnusable : kStoreFailed;
}

// The answer on standard output, every byte of it.
int answer(const std::string& text) {
  // The errno text is used only when errno is set, as a write that made no progress need not have
  // set it.
  if (writeAll(STDOUT_FILENO, text)) return kDone;
  say(std::string("write error: ") + (errno != 0 ? std::strerror(errno) : "nothing could be written"));
  return kUnusable;
}

// With 10 objects of which 4 were added, the line reads "10 objects, 4 new, 6 already stored". The
// last two parts appear only when their count is above zero. The line end is added after
// visibleText, so it is not treated as part of the text.
std::string figuresText(const std::string& log, const ImportFigures& figures) {
  std::string text = log + ": " + std::to_string(figures.objects) + " objects, " +
                     std::to_string(figures.added) + " new, " +
                     std::to_string(figures.objects - figures.added) + " already stored";
  if (figures.dialogue > 0) text += ", " + std::to_string(figures.dialogue) + " of dialogue runs not kept";
  if (figures.problems > 0) text += ", " + std::to_string(figures.problems) + " lines not read";
  return visibleText(text) + "\n";
}

// The list of logs waiting: a failure to keep it is said, never fatal, as
// the import itself may still succeed.
class Waiting {
 public:
  // `store` is the key under which this store's logs are listed, so one list can serve several
  // stores.
  Waiting(const std::string& path, std::string store) : list_(path), store_(std::move(store)) {}
  void add(const std::string& log) {
    try {
      list_.add(store_, log);
    } catch (const std::system_error& error) {
      say("cannot keep " + log + " in the list of logs waiting for the store (" + error.what() + ")");
    }
  }
  void remove(const std::string& log) {
    try {
      list_.remove(store_, log);
    } catch (const std::system_error& error) {
      say("cannot take " + log + " off the list of logs waiting for the store (" + error.what() + ")");
    }
  }
  // Stored up to byte `bytes`: off the list unless a plan run still holds
  // it or has written more to it since; a log a plan run kept only for the
  // store's sake then goes too.
  void removeIfComplete(const std::string& log, std::uint64_t bytes) {
    try {
      // The order of the two tests matters: the file is deleted only once the list has let the log
      // go, and only if it is a run's own log. A log the user named stays on disk.
      if (list_.removeIfComplete(store_, log, bytes) && results::isOwnRunLog(PendingList::listedPath(log)))
        ::unlink(log.c_str());
    } catch (const std::system_error& error) {
      say("cannot take " + log + " off the list of logs waiting for the store (" + error.what() + ")");
    }
  }
  std::vector<std::string> logs() const { return list_.logsFor(store_); }

 private:
  PendingList list_;
  std::string store_;
};

std::unique_ptr<ResultsStore> openStore(const ResultsTarget& target, ResultsStore::Access access,
                                        bool isDefault) {
  // The default file's directory is the program's to make; any other is the user's.
  if (isDefault && access == ResultsStore::Access::write && target.engine == ResultsTarget::Engine::sqlite) {
    // A failure here is dropped, as opening the store comes next and reports what it cannot use.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(target.location).parent_path(), ignored);
  }
  return std::make_unique<ResultsStore>(target, access, MKQ_VERSION);
}

// Stores the logs one after the other, each in the waiting list until it
// is in whole. `forgetGone`: a log that is no longer there leaves the list
// (sync), rather than being an error of the command line (import).
int storeLogs(const ResultsTarget& target, const std::vector<std::string>& logs, Waiting& waiting,
              bool isDefault, bool forgetGone) {
  std::unique_ptr<ResultsStore> store;
  try {
    // Only a store that may work later makes the logs wait. An unusable one returns at once and
    // lists nothing, since a later sync would meet the same trouble.
    store = openStore(target, ResultsStore::Access::write, isDefault);
  } catch (const StoreError& error) {
    say(error.what());
    if (error.trouble() == StoreTrouble::unusable) return kUnusable;
    for (const std::string& log : logs) waiting.add(log);
    say("the logs wait for the store: run 807qmk-results sync once it can be reached");
    return kStoreFailed;
  }
  int status = kDone;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const std::string& log = logs[i];
    // Listed before the import starts, so that a program stopped halfway leaves the log waiting
    // for the next sync.
    waiting.add(log);
    try {
      // Unreadable lines do not end the import: each is said through the callback and counted in
      // figures.problems. In the callback `+` binds before `+=`, so the problem is appended to a
      // temporary and `log` is unchanged.
      ImportFigures figures =
          results::importLog(*store, log, [&log](const std::string& problem) { say(log + ": " += problem); });
      // Done before the answer is printed, so a failed write to standard output does not keep a
      // stored log in the list.
      waiting.removeIfComplete(log, figures.bytes);
      status = std::max(status, answer(figuresText(log, figures)));
      if (figures.problems > 0) status = std::max(status, kUnreadLines);
    } catch (const StoreError& error) {
      say(error.what());
      // Logs before this one are dealt with and this one was listed before its import, so only
      // those after it still need adding.
      for (std::size_t rest = i + 1; rest < logs.size(); ++rest) waiting.add(logs[rest]);
      say("what is not stored waits for the store: run 807qmk-results sync once it can be reached");
      return std::max(status, statusOf(error));
    } catch (const std::system_error& error) {
      say(std::string(error.what()));
      // A log that cannot be read does not stop the loop; the next one is still tried.
      if (forgetGone && error.code().value() == ENOENT) {
        waiting.remove(log);
        say(log + " is gone: it leaves the list of logs waiting for the store");
        status = std::max(status, kUnreadLines);
      } else {
        // Import takes back the entry made above, as the user hears of the bad log at once. Sync
        // leaves it listed for another try.
        if (!forgetGone) waiting.remove(log);
        status = std::max(status, kUnusable);
      }
    }
  }
  return status;
}

int syncLogs(const ResultsTarget& target, Waiting& waiting, bool isDefault) {
  std::vector<std::string> logs = waiting.logs();
  // With nothing waiting the store is not opened at all, so this succeeds even when it cannot be
  // reached.
  if (logs.empty()) return answer("no log waits for " + visibleText(target.shown) + "\n");
  return storeLogs(target, logs, waiting, isDefault, true);
}

int askStore(const ResultsCommandLine& line, const ResultsTarget& target) {
  std::unique_ptr<ResultsStore> store = openStore(target, ResultsStore::Access::read, line.results.empty());
  switch (line.command) {
    case ResultsCommandLine::Command::history:
      return answer(historyOutput(line.serial, unitHistory(store->db(), line.serial), line.format));
    case ResultsCommandLine::Command::drift:
      return answer(
          driftOutput(line.serial, unitDrift(store->db(), line.serial, line.setpoint), line.format));
    // Stands for the statistics: import and sync are sent elsewhere by runResultsProgram and do
    // not arrive here.
    default:
      return answer(statsOutput(resultStats(store->db(), line.filter), line.format));
  }
}

}  // namespace

int runResultsProgram(const std::vector<std::string>& args) {
  const ResultsCommandLine line = parseResultsCommandLine(args);
  if (!line.error.empty()) {
    std::cerr << resultsUsageErrorText(line.error);
    return kUnusable;
  }
  // Failed output counts as 1 here, not as the 2 that answer gives for a store command.
  if (line.help) return answer(resultsUsageText()) == kDone ? kDone : kUnreadLines;
  if (line.version) return answer(resultsVersionText()) == kDone ? kDone : kUnreadLines;
  const ResultsTarget target = results::resultsTargetOf(line.results);
  // Built from the target's key, not its shown name, and after help and version have returned, so
  // those two touch neither list nor store.
  Waiting waiting(line.pending.empty() ? results::defaultPendingPath() : line.pending, target.key);
  try {
    switch (line.command) {
      case ResultsCommandLine::Command::import:
        return storeLogs(target, line.logs, waiting, line.results.empty(), false);
      case ResultsCommandLine::Command::sync:
        return syncLogs(target, waiting, line.results.empty());
      default:
        return askStore(line, target);
    }
  } catch (const StoreError& error) {
    say(error.what());
    return statusOf(error);
  }
}

}  // namespace mkq::report
