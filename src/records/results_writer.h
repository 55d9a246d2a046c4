// ResultsWriter: a plan run's objects into the store as they are logged,
// on a thread of its own, so that a slow or absent store never delays a
// unit. Each step is one transaction, committed before the next is taken.
// When the store cannot be reached or fails, the log is put in the pending
// list and the rest is left to `sync`: the log holds every object anyway.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "records/results_target.h"

namespace mkq::results {

class ResultsStore;

class ResultsWriter {
 public:
  // `log`: the file the same objects go to; `pending`: the list it is put
  // in when the store cannot take them all.
  ResultsWriter(ResultsTarget target, std::string log, std::string pending, std::string programVersion);
  ~ResultsWriter();
  ResultsWriter(const ResultsWriter&) = delete;
  ResultsWriter& operator=(const ResultsWriter&) = delete;

  // One object of the log, the line as written (with or without its LF).
  // Returns at once; from any thread.
  void add(std::string line);
  // Waits until every object added is stored, or the store has failed.
  // Returns why not all were stored (the log then waits in the pending
  // list), or an empty text.
  std::string finish();

 private:
  void work();
  void giveUp(const std::string& why) REQUIRES(lock_);

  ResultsTarget target_;
  std::string log_, pending_, programVersion_;
  Mutex lock_;
  std::condition_variable_any ready_;
  std::deque<std::string> queue_ GUARDED_BY(lock_);
  bool finishing_ GUARDED_BY(lock_) = false;
  std::string failure_ GUARDED_BY(lock_);
  std::thread thread_;
};

}  // namespace mkq::results
