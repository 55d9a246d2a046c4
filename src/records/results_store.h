// ResultsStore: the store of plan runs' results, on SQLite or PostgreSQL,
// opened (created, carried forward) as results_schema.h says. Stores log
// objects idempotently: every row is keyed by the run's UUID and the
// object's sequence number, the first object stored under a key stays, and
// the same object stored again changes nothing, in whatever order the
// objects of a run come.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "records/results_db.h"
#include "records/results_object.h"
#include "records/results_schema.h"
#include "records/results_target.h"

namespace mkq::results {

class ResultsStore {
 public:
  enum class Access {
    write,  // import, sync, the plan run: made and carried forward where needed
    read,   // the questions: a store that is not there is refused, never made; an older one is
            // carried forward where it can be written
  };
  ResultsStore(const ResultsTarget& target, Access access, std::string_view programVersion);

  // Stores one object, within a transaction of the caller's. `added`, when
  // given, is 1 by the time the transaction has committed if the object was
  // new to the store, else 0. (On PostgreSQL the statements go ahead in a
  // pipeline: a store's error may only come from commit().)
  void put(const StoreObject& object, std::int64_t* added = nullptr);
  void begin() {
    lastRun_.clear();
    steps_.clear();
    db_.begin();
  }
  // The steps stored in the transaction are counted in the figures stats
  // adds up, all of them at once, before it commits.
  void commit();
  void rollback() noexcept {
    lastRun_.clear();
    steps_.clear();
    db_.rollback();
  }

  ResultsDb& db() { return db_; }
  const ResultsTarget& target() const { return target_; }
  const SchemaState& schema() const { return schema_; }

 private:
  void refuseUnwritableTables();
  void putStart(const ObjectKey& key, const RunStart& start, std::int64_t* added);
  void putStep(const ObjectKey& key, const StepResult& step, std::int64_t* added);
  void putEnd(const ObjectKey& key, const RunEnd& end, std::int64_t* added);
  void ensureRun(const std::string& run);
  void putReadings(const ObjectKey& key, const std::vector<StoredReading>& readings);

  ResultsTarget target_;
  ResultsDb db_;
  SchemaState schema_;
  std::string lastRun_;           // whose row the last step made sure of in this transaction
  std::vector<ObjectKey> steps_;  // stored in this transaction, to be counted
  std::map<std::size_t, std::string> readingStatements_;  // by count of readings
};

}  // namespace mkq::results
