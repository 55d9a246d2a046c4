// ResultsWriter: a plan run's objects into the results store once they are
// in the run's log, on a thread of its own, so that a slow or absent store
// never delays a unit. Each object is one transaction, committed before the
// next is taken.
//
// The log is the local record the store is caught up from: it is put in
// the list of logs waiting for the store before the run's first object,
// flushed to its disk before an object of it is stored, and taken off the
// list at the end only when every object of it is stored. When the store
// cannot be reached or fails, the run goes on and the rest waits for the
// next run's start or for `sync`. The logs that waited for the store before
// the run are caught up with in the background while it goes on, on a
// connection of their own, and stopped at its end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "records/results_target.h"

namespace mkq::results {

// The file a run's objects are kept in on the bench for the store's sake.
struct RunLog {
  std::string path;
  // The writer appends every object there itself: the run's own log is one
  // that cannot be read back (a pipe, a device), or there is none.
  bool journal = false;
  // A file of the program's own, not one the user named: it goes once every
  // object in it is stored.
  bool own = false;
};

class ResultsWriter {
 public:
  // Starts opening the store at once. `pending`: the list of logs waiting
  // for a store.
  ResultsWriter(ResultsTarget target, RunLog log, std::string pending, std::string programVersion);
  // A log the user named, which the run's log writer fills.
  ResultsWriter(ResultsTarget target, std::string log, std::string pending, std::string programVersion)
      : ResultsWriter(std::move(target), RunLog{std::move(log)}, std::move(pending),
                      std::move(programVersion)) {}
  ~ResultsWriter();  // as finish(), the reason dropped
  ResultsWriter(const ResultsWriter&) = delete;
  ResultsWriter& operator=(const ResultsWriter&) = delete;

  // How opening the store went, as far as it has got within `patience`.
  enum class Opening {
    open,
    unusable,     // not a store of ours, newer, corrupt, read-only: the user's to fix
    unreachable,  // it cannot be reached or failed: the run's objects will wait for it
    underWay,     // not yet known: the objects are stored once it is open
  };
  struct OpeningState {
    Opening opening = Opening::underWay;
    std::string why;  // for unusable and unreachable, naming the store (never its password)
  };
  OpeningState awaitOpening(std::chrono::milliseconds patience);

  // The run begins: its log is there (a journal is made here), held, and
  // put in the list of logs waiting for the store; the logs that waited
  // before are caught up with once the store is open.
  void begin();

  // One object, once it is in the log (a line as written, with or without
  // its LF). Returns at once; from any thread.
  void add(std::string_view line);

  // Why not every object of the run will be in the store, as far as is
  // known by now (after a moment's wait for what was added to be stored);
  // empty when nothing is known to be wrong.
  std::string trouble();

  // Waits, at most kFinishWaitSeconds, until every object added is stored
  // or the store has failed, and stops the catching up. Returns why not all
  // were stored (the log then waits in the list), or an empty text.
  std::string finish();

  const RunLog& log() const;

  static constexpr int kFinishWaitSeconds = 5;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // the threads' too, which may outlive this
  bool finished_ = false;
  std::string result_;
};

}  // namespace mkq::results
