// ResultsDb: the store's one connection, to whichever engine holds it. Both
// engines take the same SQL (placeholders $1, $2, ...; portable types), so
// everything above this reads and writes without asking which it is.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "records/postgres_db.h"
#include "records/results_value.h"
#include "records/sqlite_db.h"

namespace mkq::results {

class ResultsDb {
 public:
  explicit ResultsDb(SqliteDb db) : db_(std::move(db)) {}
  explicit ResultsDb(PostgresDb db) : db_(std::move(db)) {}

  bool isPostgres() const { return std::holds_alternative<PostgresDb>(db_); }

  std::int64_t execute(const std::string& sql, const DbParams& params = {}) {
    return std::visit([&](auto& db) { return db.execute(sql, params); }, db_);
  }
  // Within a transaction: may run only when the transaction commits (its
  // error then comes from commit()); `changed` is set by then.
  void executeLater(const std::string& sql, const DbParams& params, std::int64_t* changed = nullptr) {
    std::visit([&](auto& db) { db.executeLater(sql, params, changed); }, db_);
  }
  void query(const std::string& sql, const DbParams& params, const RowSink& each) {
    std::visit([&](auto& db) { db.query(sql, params, each); }, db_);
  }
  void script(const std::string& sql) {
    std::visit([&](auto& db) { db.script(sql); }, db_);
  }
  void begin() {
    std::visit([](auto& db) { db.begin(); }, db_);
  }
  void commit() {
    std::visit([](auto& db) { db.commit(); }, db_);
  }
  void rollback() noexcept {
    if (auto* sqlite = std::get_if<SqliteDb>(&db_)) sqlite->rollback();
    if (auto* postgres = std::get_if<PostgresDb>(&db_)) postgres->rollback();
  }
  void lockSchema() {
    std::visit([](auto& db) { db.lockSchema(); }, db_);
  }
  std::vector<std::string> tableNames() {
    return std::visit([](auto& db) { return db.tableNames(); }, db_);
  }
  bool readOnly() const {
    return std::visit([](const auto& db) { return db.readOnly(); }, db_);
  }
  const std::string& name() const {
    return std::visit([](const auto& db) -> const std::string& { return db.name(); }, db_);
  }

 private:
  std::variant<SqliteDb, PostgresDb> db_;
};

}  // namespace mkq::results
