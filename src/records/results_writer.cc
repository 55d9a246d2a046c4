#include "records/results_writer.h"

#include <system_error>
#include <utility>

#include "records/results_log_object.h"
#include "records/results_pending.h"
#include "records/results_store.h"

namespace mkq::results {

ResultsWriter::ResultsWriter(ResultsTarget target, std::string log, std::string pending,
                             std::string programVersion)
    : target_(std::move(target)),
      log_(std::move(log)),
      pending_(std::move(pending)),
      programVersion_(std::move(programVersion)),
      thread_([this] { work(); }) {}

ResultsWriter::~ResultsWriter() { finish(); }

void ResultsWriter::add(std::string line) {
  MutexLock hold(lock_);
  if (finishing_ || !failure_.empty()) return;
  queue_.push_back(std::move(line));
  ready_.notify_one();
}

std::string ResultsWriter::finish() {
  {
    MutexLock hold(lock_);
    finishing_ = true;
    ready_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  MutexLock hold(lock_);
  return failure_;
}

void ResultsWriter::giveUp(const std::string& why) {
  if (!failure_.empty()) return;
  failure_ = why;
  queue_.clear();
  try {
    PendingList(pending_).add(target_.key, log_);
  } catch (const std::system_error& error) {
    failure_ += "; and the log could not be put in the list of logs waiting for the store (" +
                std::string(error.what()) + ")";
  }
}

void ResultsWriter::work() {
  std::unique_ptr<ResultsStore> store;
  LogObjectReader reader;
  for (;;) {
    std::string line;
    {
      MutexLock hold(lock_);
      while (queue_.empty() && !finishing_) ready_.wait(lock_);
      if (queue_.empty()) return;
      line = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    try {
      if (!store)
        store = std::make_unique<ResultsStore>(target_, ResultsStore::Access::write, programVersion_);
      StoreObject object;
      if (reader.readLine(line, true, object) != LogObjectReader::Outcome::stored) continue;
      store->begin();
      store->put(object);
      store->commit();
    } catch (const StoreError& error) {
      if (store) store->rollback();
      MutexLock hold(lock_);
      giveUp(error.what());
      return;
    } catch (const BadLogObject&) {
      // The log has the same line: whoever reads it is told there.
    }
  }
}

}  // namespace mkq::results
