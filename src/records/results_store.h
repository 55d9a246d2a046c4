// ResultsStore: the store of plan runs' results, on SQLite or PostgreSQL,
// opened (created, carried forward) as results_schema.h says. Stores log
// objects idempotently: every row is keyed by the run's UUID and the
// object's sequence number, the first object stored under a key stays, and
// the same object stored again changes nothing, in whatever order the
// objects of a run come.
#pragma once

#include <cstdint>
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
    read,   // the questions: a store that is not there or is older is refused, never changed
  };
  ResultsStore(const ResultsTarget& target, Access access, std::string_view programVersion);

  // Stores one object, within a transaction of the caller's; true when it
  // was new to the store.
  bool put(const StoreObject& object);
  void begin() { db_.begin(); }
  void commit() { db_.commit(); }
  void rollback() noexcept { db_.rollback(); }

  ResultsDb& db() { return db_; }
  const ResultsTarget& target() const { return target_; }
  const SchemaState& schema() const { return schema_; }

 private:
  bool putStart(const ObjectKey& key, const RunStart& start);
  bool putStep(const ObjectKey& key, const StepResult& step);
  bool putEnd(const ObjectKey& key, const RunEnd& end);
  void ensureRun(const std::string& run);

  ResultsTarget target_;
  ResultsDb db_;
  SchemaState schema_;
};

}  // namespace mkq::results
