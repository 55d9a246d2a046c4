// PostgresDb: a PostgreSQL server behind the same small interface as
// SqliteDb (statements with bound parameters, prepared once and kept,
// transactions, errors as a StoreError), through libpq's C client. The
// connection takes what every libpq client takes: a connection string or a
// postgresql:// URL, ~/.pgpass, the PG* variables.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/results_value.h"

struct pg_conn;
struct pg_result;

namespace mkq::results {

class PostgresDb {
 public:
  // `shownName`: the server as messages may name it (no password);
  // `secrets`: texts that never appear in a message, whatever the server
  // or libpq says (the password as given and as decoded).
  PostgresDb(const std::string& connection, std::string shownName, std::vector<std::string> secrets);
  ~PostgresDb();
  PostgresDb(PostgresDb&& other) noexcept;
  PostgresDb& operator=(PostgresDb&&) = delete;
  PostgresDb(const PostgresDb&) = delete;
  PostgresDb& operator=(const PostgresDb&) = delete;

  std::int64_t execute(const std::string& sql, const DbParams& params = {});
  // Inside a transaction: sent at once without waiting for its answer (the
  // pipeline of libpq), its count of rows changed put in `changed` (when
  // given) by the next commit() at the latest; an error then surfaces there.
  void executeLater(const std::string& sql, const DbParams& params, std::int64_t* changed);
  void query(const std::string& sql, const DbParams& params, const RowSink& each);
  void script(const std::string& sql);

  void begin();
  void commit();
  void rollback() noexcept;
  // Inside a transaction: waits for any other client creating or carrying
  // forward the schema at the same moment, until this transaction ends.
  void lockSchema();

  std::vector<std::string> tableNames();
  // The server takes no writes in this session: the database or the user
  // defaults to read-only transactions, or the server is a standby.
  bool readOnly() const { return readOnly_; }
  const std::string& name() const { return name_; }

 private:
  // The statement's name on the server, prepared there at its first use.
  const std::string& prepared(const std::string& sql, std::size_t parameters);
  // Runs a prepared statement; the result, which the caller clears.
  pg_result* run(const std::string& sql, const DbParams& params);
  [[noreturn]] void fail(pg_result* result) const;
  // Every answer the pipeline owes, read; throws for the first error.
  void drain();
  void leavePipeline() noexcept;
  std::string masked(std::string text) const;

  pg_conn* connection_ = nullptr;
  std::string name_;
  std::vector<std::string> secrets_;
  std::unordered_map<std::string, std::string> statements_;
  bool readOnly_ = false;
  std::int64_t statementsRun_ = 0;  // on this connection, for making its plans again
  std::int64_t replanAt_ = 256;
  bool piping_ = false;              // in a transaction, statements sent ahead
  std::vector<std::int64_t*> owed_;  // the answers the pipeline owes, in order
};

}  // namespace mkq::results
