// SqliteDb: one SQLite database file behind the small interface the results
// store speaks to both its engines: statements with bound parameters ($1,
// $2, ... as PostgreSQL numbers them), prepared once and kept, transactions,
// and every error as a StoreError that names the file.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/results_value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mkq::results {

class SqliteDb {
 public:
  enum class Access {
    create,    // read and write, made when it is not there
    existing,  // read and write where the file allows it, read-only where not; never made
  };
  SqliteDb(const std::string& path, Access access);
  ~SqliteDb();
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&&) = delete;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // One statement; the rows it changed.
  std::int64_t execute(const std::string& sql, const DbParams& params = {});
  // As PostgresDb's: here it runs at once.
  void executeLater(const std::string& sql, const DbParams& params, std::int64_t* changed) {
    const std::int64_t count = execute(sql, params);
    if (changed != nullptr) *changed = count;
  }
  void query(const std::string& sql, const DbParams& params, const RowSink& each);
  // Several statements without parameters (a migration's DDL).
  void script(const std::string& sql);

  // A transaction that holds the write lock from its start, so that two
  // writers take turns instead of failing half-way.
  void begin();
  void commit();
  void rollback() noexcept;
  // Nothing to do: begin() already keeps other writers out.
  void lockSchema() {}

  // The tables of the database, by name.
  std::vector<std::string> tableNames();
  bool readOnly() const { return readOnly_; }
  // The file, as messages name it.
  const std::string& name() const { return name_; }

 private:
  struct Prepared {
    sqlite3_stmt* statement = nullptr;
    std::vector<std::size_t> parameter;  // for each of its parameters, which of params ($N: N-1)
  };
  Prepared& prepared(const std::string& sql);
  void bind(Prepared& prepared, const DbParams& params);
  [[noreturn]] void fail(int code, const std::string& doing) const;
  // What follows the open: the settings, and a look that the file is a
  // database at all.
  void setUp(const std::string& path);
  bool readable();
  void openImmutable(const std::string& path);

  sqlite3* db_ = nullptr;
  std::string name_;
  bool readOnly_ = false;
  std::unordered_map<std::string, Prepared> statements_;
};

}  // namespace mkq::results
