#include "records/results_writer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "records/results_import.h"
#include "records/results_log_object.h"
#include "records/results_pending.h"
#include "records/results_store.h"

namespace mkq::results {

using Clock = std::chrono::steady_clock;

// How often an object's transaction that lost a deadlock to another writer
// (a catch-up of the same log) is tried again before the store counts as
// failing.
constexpr int kConflictTries = 8;
// Objects per transaction when catching up: small, so that the run's own
// objects never wait long behind one on a store both write to.
constexpr std::size_t kCatchUpBatch = 200;
// How long the catching up may take to stop once the run is done: at most
// one transaction's time.
constexpr auto kCatchUpStopWait = std::chrono::seconds(2);
// How long trouble() waits for what was added to be stored.
constexpr auto kTroubleWait = std::chrono::milliseconds(500);

struct ResultsWriter::Shared {
  Shared(ResultsTarget target, RunLog log, std::string pending, std::string version)
      : target(std::move(target)),
        log(std::move(log)),
        pending(std::move(pending)),
        version(std::move(version)) {}

  const ResultsTarget target;
  const RunLog log;
  const std::string pending, version;

  Mutex lock;
  std::condition_variable_any changed;
  std::deque<std::string> queue GUARDED_BY(lock);
  std::size_t inFlight GUARDED_BY(lock) = 0;  // taken from the queue, not yet done with
  bool finishing GUARDED_BY(lock) = false;
  bool begun GUARDED_BY(lock) = false;
  std::uint64_t addedBytes GUARDED_BY(lock) = 0;
  Opening opening GUARDED_BY(lock) = Opening::underWay;
  std::string openingWhy GUARDED_BY(lock);
  std::string failure GUARDED_BY(lock);   // why not everything is stored; empty: nothing wrong
  std::string unlisted GUARDED_BY(lock);  // why the log could not be put in the list, if it could not
  bool writerDone GUARDED_BY(lock) = false;
  bool missed GUARDED_BY(lock) = false;  // a line handed over that found no room in the queue
  // The catching up: the logs listed before the run, whether it runs and
  // is done, and whether it got through the part of this run's own log
  // that was there before the run.
  std::vector<std::string> waitedBefore GUARDED_BY(lock);
  bool ownLogWaited GUARDED_BY(lock) = false;
  bool catchUpStarted GUARDED_BY(lock) = false;
  bool catchUpDone GUARDED_BY(lock) = false;
  bool ownCaughtUp GUARDED_BY(lock) = false;
  std::atomic<bool> stopCatchingUp{false};

  // The run's hold on its log, and the journal's file: the writer's thread
  // flushes and appends through them once begun.
  LogHold hold;
  UniqueFd journal;
  std::string listedLog;  // the log as the list names it
};

namespace {

using Shared = ResultsWriter::Shared;
using Opening = ResultsWriter::Opening;

// Every signal that can come from outside the thread: the threads here
// never take one, so that a signal that ends the run is handled where the
// program's handlers expect it.
sigset_t outsideSignals() {
  sigset_t all;
  sigfillset(&all);
  for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, own);
  return all;
}

// A thread with the outside signals held off from its first instruction;
// false when none can be had.
template <class Work>
bool startThread(Work work) {
  const sigset_t outside = outsideSignals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &outside, &before);
  bool started = true;
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    started = false;
  } catch (const std::bad_alloc&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

// The first trouble is the one told. The log of a run that has begun is
// in the list already, unless it could not be put there then.
void giveUp(Shared& shared, const std::string& why) {
  {
    MutexLock hold(shared.lock);
    if (!shared.failure.empty()) return;
    shared.failure = why;
    shared.changed.notify_all();
    if (!shared.begun) return;
  }
  try {
    PendingList(shared.pending).add(shared.target.key, shared.log.path);
    MutexLock hold(shared.lock);
    shared.unlisted.clear();
  } catch (const std::system_error& error) {
    MutexLock hold(shared.lock);
    shared.unlisted = error.what();
  }
}

bool failed(Shared& shared) {
  MutexLock hold(shared.lock);
  return !shared.failure.empty();
}

// The objects on the bench's disk before any of them goes to the store: a
// journal gets them appended, a log the run's writer wrote is flushed.
void keepLocally(Shared& shared, const std::deque<std::string>& lines) {
  if (shared.log.journal) {
    if (!shared.journal) return;
    std::string text;
    for (const std::string& line : lines) {
      text += line;
      if (text.empty() || text.back() != '\n') text += '\n';
    }
    if (!writeAll(shared.journal.get(), text) || ::fdatasync(shared.journal.get()) != 0)
      giveUp(shared, "the file " + shared.log.path +
                         " kept for the results store failed: " + std::strerror(errno != 0 ? errno : EIO));
    return;
  }
  // The log's writer has written them: flushed from here, whoever wrote.
  if (shared.hold.held()) ::fdatasync(shared.hold.fd());
}

// One object in a transaction of its own; false once the store has failed.
bool storeOne(Shared& shared, ResultsStore& store, LogObjectReader& reader, std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  StoreObject object;
  try {
    if (reader.readLine(line, true, object) != LogObjectReader::Outcome::stored) return true;
  } catch (const BadLogObject&) {
    return true;  // the log has the same line: whoever reads it is told there
  }
  for (int attempt = 1;; ++attempt) {
    try {
      store.begin();
      store.put(object);
      store.commit();
      return true;
    } catch (const StoreError& error) {
      store.rollback();
      if (error.trouble() == StoreTrouble::conflict && attempt < kConflictTries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
        continue;
      }
      giveUp(shared, error.what());
      return false;
    }
  }
}

// The logs that waited for the store before the run, each put in while the
// run goes on; the run's own log only up to where the run began.
void catchUp(const std::shared_ptr<Shared>& shared, const std::vector<std::string>& logs) {
  try {
    ResultsStore store(shared->target, ResultsStore::Access::write, shared->version);
    PendingList list(shared->pending);
    const ImportBounds anyLog{kCatchUpBatch, std::numeric_limits<std::uint64_t>::max(),
                              &shared->stopCatchingUp};
    for (const std::string& log : logs) {
      if (shared->stopCatchingUp) break;
      const bool own = log == shared->listedLog;
      // Another run's log is that run's to store.
      if (!own && PendingList::inUse(log)) continue;
      ImportBounds bounds = anyLog;
      if (own) bounds.upTo = shared->hold.sizeAtStart();
      ImportFigures figures;
      try {
        figures = importLog(
            store, log, [](const std::string&) {}, bounds);
      } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT) list.removeIfComplete(shared->target.key, log, 0);
        continue;
      }
      if (figures.stopped) break;
      if (own) {
        MutexLock hold(shared->lock);
        shared->ownCaughtUp = true;
      } else if (list.removeIfComplete(shared->target.key, log, figures.bytes) && isOwnRunLog(log)) {
        ::unlink(log.c_str());
      }
    }
  } catch (const StoreError&) {
    // The run's own objects say so, if the store fails them too.
  } catch (const std::system_error&) {
    // The list could not be changed: the logs stay for the next time.
  } catch (const std::bad_alloc&) {
    // As for a store that failed: the logs wait.
  }
  MutexLock hold(shared->lock);
  shared->catchUpDone = true;
  shared->changed.notify_all();
}

void startCatchingUp(const std::shared_ptr<Shared>& shared) {
  std::vector<std::string> logs;
  {
    MutexLock hold(shared->lock);
    shared->catchUpStarted = true;
    logs = shared->waitedBefore;
  }
  if (logs.empty() || !startThread([shared, logs] { catchUp(shared, logs); })) {
    MutexLock hold(shared->lock);
    shared->catchUpDone = true;
  }
}

std::unique_ptr<ResultsStore> openStore(Shared& shared) {
  std::unique_ptr<ResultsStore> store;
  Opening opening = Opening::open;
  std::string why;
  try {
    store = std::make_unique<ResultsStore>(shared.target, ResultsStore::Access::write, shared.version);
  } catch (const StoreError& error) {
    opening = error.trouble() == StoreTrouble::unusable ? Opening::unusable : Opening::unreachable;
    why = error.what();
  } catch (const std::bad_alloc&) {
    opening = Opening::unreachable;
    why = shared.target.shown + ": no memory for the store";
  }
  {
    MutexLock hold(shared.lock);
    shared.opening = opening;
    shared.openingWhy = why;
    shared.changed.notify_all();
  }
  if (!store) giveUp(shared, why);
  return store;
}

// What the writer's thread takes from the queue at a time.
struct Taken {
  std::deque<std::string> lines;
  bool begun = false;       // and with it the hold and the journal, set before it
  bool catchUpNow = false;  // the run has just begun: the logs that waited are to be caught up with
  bool done = false;        // nothing more comes
};

Taken takeLines(Shared& shared, bool& caughtUpAsked) {
  Taken taken;
  MutexLock hold(shared.lock);
  while (shared.queue.empty() && !shared.finishing && !(shared.begun && !caughtUpAsked))
    shared.changed.wait(shared.lock);
  taken.begun = shared.begun;
  taken.catchUpNow = taken.begun && !caughtUpAsked && !shared.finishing;
  caughtUpAsked = caughtUpAsked || taken.begun;
  taken.done = shared.queue.empty() && shared.finishing;
  taken.lines.swap(shared.queue);
  shared.inFlight = taken.lines.size();
  return taken;
}

// The writer's thread: the store opened, then every object as it comes;
// once the run has begun, the logs that waited before are caught up with.
void writeObjects(const std::shared_ptr<Shared>& shared) {
  std::unique_ptr<ResultsStore> store = openStore(*shared);
  LogObjectReader reader;
  bool caughtUpAsked = false;
  for (;;) {
    const Taken taken = takeLines(*shared, caughtUpAsked);
    if (taken.done) break;
    if (taken.catchUpNow && store && !failed(*shared)) startCatchingUp(shared);
    if (taken.begun && !taken.lines.empty()) keepLocally(*shared, taken.lines);
    for (const std::string& line : taken.lines) {
      if (!store || failed(*shared)) break;
      if (!storeOne(*shared, *store, reader, line)) store.reset();
    }
    MutexLock hold(shared->lock);
    shared->inFlight = 0;
    shared->changed.notify_all();
  }
  MutexLock hold(shared->lock);
  shared->writerDone = true;
  shared->changed.notify_all();
}

}  // namespace

ResultsWriter::ResultsWriter(ResultsTarget target, RunLog log, std::string pending,
                             std::string programVersion)
    : shared_(std::make_shared<Shared>(std::move(target), std::move(log), std::move(pending),
                                       std::move(programVersion))) {
  shared_->listedLog = PendingList::listedPath(shared_->log.path);
  if (!startThread([shared = shared_] { writeObjects(shared); })) {
    {
      MutexLock hold(shared_->lock);
      shared_->opening = Opening::unreachable;
      shared_->openingWhy = shared_->target.shown + ": no thread could be had for the store";
      shared_->writerDone = true;
    }
    giveUp(*shared_, shared_->target.shown + ": no thread could be had for the store");
  }
}

ResultsWriter::~ResultsWriter() { finish(); }

const RunLog& ResultsWriter::log() const { return shared_->log; }

ResultsWriter::OpeningState ResultsWriter::awaitOpening(std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  MutexLock hold(shared_->lock);
  while (shared_->opening == Opening::underWay && Clock::now() < deadline)
    shared_->changed.wait_until(shared_->lock, deadline);
  return {shared_->opening, shared_->openingWhy};
}

void ResultsWriter::begin() {
  Shared& shared = *shared_;
  if (shared.log.journal) {
    shared.journal =
        UniqueFd(::open(shared.log.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644));
    if (!shared.journal)
      giveUp(shared, "the file " + shared.log.path +
                         " to keep the objects in for the results store: " + std::strerror(errno));
  }
  // Held before it is listed, so that no one who has stored it takes it
  // off the list between the two.
  shared.hold = LogHold(shared.log.path);
  std::vector<std::string> waited;
  std::string unlisted;
  try {
    PendingList list(shared.pending);
    waited = list.logsFor(shared.target.key);
    list.add(shared.target.key, shared.log.path);
  } catch (const std::system_error& error) {
    unlisted = error.what();
  }
  MutexLock hold(shared.lock);
  for (const std::string& one : waited)
    if (one == shared.listedLog) shared.ownLogWaited = true;
  shared.waitedBefore = std::move(waited);
  if (shared.unlisted.empty()) shared.unlisted = unlisted;
  shared.begun = true;
  shared.changed.notify_all();
}

void ResultsWriter::add(std::string_view line) {
  Shared& shared = *shared_;
  MutexLock hold(shared.lock);
  if (shared.finishing) return;
  shared.addedBytes += line.size();
  if (!shared.failure.empty() && !shared.log.journal) return;
  try {
    shared.queue.emplace_back(line);
  } catch (const std::bad_alloc&) {
    // The log has the line; the run is told at its end that the store
    // lacks it, and the log waits for the store like any other.
    shared.missed = true;
  }
  shared.changed.notify_all();
}

std::string ResultsWriter::trouble() {
  Shared& shared = *shared_;
  const Clock::time_point deadline = Clock::now() + kTroubleWait;
  MutexLock hold(shared.lock);
  while (shared.failure.empty() && !shared.writerDone && (!shared.queue.empty() || shared.inFlight > 0) &&
         Clock::now() < deadline)
    shared.changed.wait_until(shared.lock, deadline);
  return shared.failure;
}

std::string ResultsWriter::finish() {
  if (finished_) return result_;
  finished_ = true;
  Shared& shared = *shared_;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kFinishWaitSeconds);
  bool written = false;
  {
    MutexLock hold(shared.lock);
    shared.finishing = true;
    shared.changed.notify_all();
    while (!shared.writerDone && Clock::now() < deadline) shared.changed.wait_until(shared.lock, deadline);
    written = shared.writerDone;
  }
  if (!written)
    giveUp(shared, shared.target.shown + ": the store took nothing for " +
                       std::to_string(kFinishWaitSeconds) + " seconds");
  bool missed = false;
  {
    MutexLock hold(shared.lock);
    missed = shared.missed;
  }
  if (missed) giveUp(shared, "no memory was left to hand a line of the log to the store");
  // The catching up ends with its transaction; what it did not get to waits.
  shared.stopCatchingUp = true;
  bool complete = false;
  {
    MutexLock hold(shared.lock);
    const Clock::time_point stopBy = Clock::now() + kCatchUpStopWait;
    while (shared.catchUpStarted && !shared.catchUpDone && Clock::now() < stopBy)
      shared.changed.wait_until(shared.lock, stopBy);
    complete =
        shared.begun && written && shared.failure.empty() && (!shared.ownLogWaited || shared.ownCaughtUp);
    result_ = shared.failure;
    if (!result_.empty() && !shared.unlisted.empty())
      result_ += "; and the log could not be put in the list of logs waiting for the store (" +
                 shared.unlisted + ")";
  }
  // A writer left behind still has the hold and the journal: they end
  // with the process.
  if (!written) return result_;
  // Every object of the run is stored: the log leaves the list, unless
  // another run holds it or wrote to it meanwhile (a line end owed to a
  // line cut off before is the one byte more it may have).
  std::uint64_t expected = 0;
  {
    MutexLock hold(shared.lock);
    expected = shared.hold.sizeAtStart() + shared.addedBytes + 1;
  }
  shared.hold.release();
  shared.journal.reset();
  if (complete) {
    try {
      if (PendingList(shared.pending).removeIfComplete(shared.target.key, shared.log.path, expected) &&
          shared.log.own)
        ::unlink(shared.log.path.c_str());
    } catch (const std::system_error&) {
      // Still listed: the next catch-up finds everything there and takes it off.
    }
  }
  return result_;
}

}  // namespace mkq::results
