#include "records/sqlite_db.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include <sqlite3.h>

namespace mkq::results {
namespace {

// How long a writer waits for another one's transaction to end before the
// store counts as failing: a commit takes milliseconds, an import's batch a
// second or so.
constexpr int kBusyTimeoutMs = 30000;

StoreTrouble troubleOf(int code) {
  switch (code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return StoreTrouble::unusable;
    default:
      return StoreTrouble::failed;
  }
}

// The user's words for what SQLite said, where they help more than its own.
std::string plainWords(int code, const std::string& said) {
  switch (code & 0xFF) {
    case SQLITE_NOTADB:
      return "not a SQLite database (" + said + ")";
    case SQLITE_CORRUPT:
      return "the database is corrupt (" + said + ")";
    case SQLITE_READONLY:
      return "the store is read-only (" + said + ")";
    case SQLITE_FULL:
      return "the disk is full (" + said + ")";
    default:
      return said;
  }
}

}  // namespace

SqliteDb::SqliteDb(const std::string& path, Access access) : name_(path) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (access == Access::create) flags |= SQLITE_OPEN_CREATE;
  int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    std::string said = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close(db_);
    db_ = nullptr;
    if (access == Access::existing && (code & 0xFF) == SQLITE_CANTOPEN)
      throw StoreError(StoreTrouble::unusable, name_ + ": there is no store here (" + said + ")");
    throw StoreError(troubleOf(code), name_ + ": " + plainWords(code, said));
  }
  try {
    setUp(path);
  } catch (...) {
    // No destructor runs for a constructor that throws: the handle goes here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

void SqliteDb::setUp(const std::string& path) {
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // SQLite falls back to reading only where the file cannot be written.
  readOnly_ = sqlite3_db_readonly(db_, "main") == 1;
  // A file that is no database shows itself at the first read.
  script("PRAGMA foreign_keys = ON");
  if (readOnly_ && !readable()) openImmutable(path);
  if (!readOnly_) {
    // Writers append to the log beside the file and readers keep reading
    // meanwhile. Every commit reaches the disk before it returns: a step
    // that was committed survives a power cut (doc/results.md says why
    // FULL, not NORMAL).
    script("PRAGMA journal_mode = WAL");
    script("PRAGMA synchronous = FULL");
  }
}

bool SqliteDb::readable() {
  const int code = sqlite3_exec(db_, "SELECT COUNT(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  return (code & 0xFF) != SQLITE_CANTOPEN;
}

// A store on a medium that cannot be written at all (a read-only mount)
// has no room for the index of its write-ahead log: it is read as a file
// that nobody changes, which it is there.
void SqliteDb::openImmutable(const std::string& path) {
  sqlite3_close(db_);
  db_ = nullptr;
  std::string uri = "file:";
  for (char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      constexpr char kDigits[] = "0123456789ABCDEF";
      uri += '%';
      uri += kDigits[static_cast<unsigned char>(c) >> 4];
      uri += kDigits[c & 0x0F];
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  int code = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
  if (code != SQLITE_OK) fail(code, "");
  sqlite3_extended_result_codes(db_, 1);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      name_(std::move(other.name_)),
      readOnly_(other.readOnly_),
      statements_(std::move(other.statements_)) {}

SqliteDb::~SqliteDb() {
  for (auto& [sql, prepared] : statements_) sqlite3_finalize(prepared.statement);
  if (db_ != nullptr) sqlite3_close(db_);
}

void SqliteDb::fail(int code, const std::string& doing) const {
  std::string said = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  throw StoreError(troubleOf(code),
                   name_ + ": " + plainWords(code, said) + (doing.empty() ? "" : " " + doing));
}

SqliteDb::Prepared& SqliteDb::prepared(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  Prepared made;
  int code = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &made.statement, nullptr);
  if (code != SQLITE_OK) fail(code, "");
  // "$3" is the third of the caller's values, wherever it stands.
  const int count = sqlite3_bind_parameter_count(made.statement);
  for (int i = 1; i <= count; ++i) {
    const char* parameterName = sqlite3_bind_parameter_name(made.statement, i);
    made.parameter.push_back(parameterName != nullptr && parameterName[0] == '$'
                                 ? static_cast<std::size_t>(std::strtoul(parameterName + 1, nullptr, 10) - 1)
                                 : static_cast<std::size_t>(i - 1));
  }
  return statements_.emplace(sql, std::move(made)).first->second;
}

void SqliteDb::bind(Prepared& prepared, const DbParams& params) {
  sqlite3_stmt* statement = prepared.statement;
  for (std::size_t i = 0; i < prepared.parameter.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const std::size_t which = prepared.parameter[i];
    // Bound in place (SQLITE_STATIC): the value must be the caller's own.
    static const DbValue kNull;
    const DbValue& value = which < params.size() ? params[which] : kNull;
    int code = SQLITE_OK;
    if (const auto* whole = std::get_if<std::int64_t>(&value))
      code = sqlite3_bind_int64(statement, at, *whole);
    else if (const auto* real = std::get_if<double>(&value))
      code = sqlite3_bind_double(statement, at, *real);
    else if (const auto* text = std::get_if<std::string>(&value))
      code = sqlite3_bind_text(statement, at, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
    else
      code = sqlite3_bind_null(statement, at);
    if (code != SQLITE_OK) fail(code, "");
  }
}

std::int64_t SqliteDb::execute(const std::string& sql, const DbParams& params) {
  Prepared& statement = prepared(sql);
  bind(statement, params);
  int code = SQLITE_ROW;
  while (code == SQLITE_ROW) code = sqlite3_step(statement.statement);
  sqlite3_reset(statement.statement);
  sqlite3_clear_bindings(statement.statement);
  if (code != SQLITE_DONE) fail(code, "");
  return sqlite3_changes64(db_);
}

void SqliteDb::query(const std::string& sql, const DbParams& params, const RowSink& each) {
  Prepared& statement = prepared(sql);
  bind(statement, params);
  sqlite3_stmt* s = statement.statement;
  const int columns = sqlite3_column_count(s);
  DbRow row(static_cast<std::size_t>(columns));
  int code = SQLITE_OK;
  // The statement is made ready for its next use whichever way this ends.
  struct Reset {
    sqlite3_stmt* statement;
    ~Reset() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  } reset{s};
  while ((code = sqlite3_step(s)) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      DbValue& cell = row[static_cast<std::size_t>(c)];
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
          cell = static_cast<std::int64_t>(sqlite3_column_int64(s, c));
          break;
        case SQLITE_FLOAT:
          cell = sqlite3_column_double(s, c);
          break;
        case SQLITE_NULL:
          cell = std::monostate{};
          break;
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          cell =
              std::string(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
        }
      }
    }
    each(row);
  }
  if (code != SQLITE_DONE) fail(code, "");
}

void SqliteDb::script(const std::string& sql) {
  char* said = nullptr;
  int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &said);
  if (code == SQLITE_OK) return;
  std::string message = said != nullptr ? said : sqlite3_errstr(code);
  sqlite3_free(said);
  throw StoreError(troubleOf(code), name_ + ": " + plainWords(code, message));
}

void SqliteDb::begin() { script("BEGIN IMMEDIATE"); }
void SqliteDb::commit() { script("COMMIT"); }
void SqliteDb::rollback() noexcept {
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::vector<std::string> SqliteDb::tableNames() {
  std::vector<std::string> names;
  query("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name", {},
        [&names](const DbRow& row) { names.push_back(textOf(row[0])); });
  return names;
}

}  // namespace mkq::results
