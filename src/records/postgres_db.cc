#include "records/postgres_db.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <libpq-fe.h>

namespace mkq::results {
namespace {

// The type numbers of PostgreSQL's built-in types (pg_type.oid), fixed
// since its first releases: a column of one of these comes back a number.
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

// Any number in one transaction's advisory lock space: the key that every
// client creating or carrying forward this schema takes.
constexpr std::int64_t kSchemaLockKey = 807'2026'0001;

// What a failed statement's SQLSTATE says about the store.
StoreTrouble troubleOf(std::string_view state, bool connected) {
  if (!connected) return StoreTrouble::failed;
  if (state == "40P01" || state == "40001") return StoreTrouble::conflict;
  // read-only transaction, insufficient privilege, invalid authorization
  if (state == "25006" || state == "42501" || state.substr(0, 2) == "28") return StoreTrouble::unusable;
  return StoreTrouble::failed;
}

// A value as PostgreSQL reads a parameter given as text.
std::string textOfValue(const DbValue& value) {
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return std::to_string(*whole);
  if (const auto* real = std::get_if<double>(&value)) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", *real);
    return text;
  }
  return textOf(value);
}

// What libpq said, on one line: its own line breaks (a hint under the
// message, indented) become a space, the end's go.
std::string trimmed(const std::string& said) {
  std::string text;
  bool blank = false;
  for (char c : said) {
    const bool space = c == '\n' || c == '\t' || c == ' ' || c == '\r';
    if (space) {
      blank = true;
      continue;
    }
    if (blank && !text.empty()) text += ' ';
    blank = false;
    text += c;
  }
  return text;
}

}  // namespace

PostgresDb::PostgresDb(const std::string& connection, std::string shownName, std::vector<std::string> secrets)
    : name_(std::move(shownName)), secrets_(std::move(secrets)) {
  // Ours come first so that the connection string may set them otherwise;
  // the encoding last, as every text bound is UTF-8.
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", "client_encoding", nullptr};
  const char* values[] = {"10", "807qmk-results", connection.c_str(), "UTF8", nullptr};
  connection_ = PQconnectdbParams(keywords, values, 1);
  if (connection_ == nullptr)
    throw StoreError(StoreTrouble::unreachable, name_ + ": no memory for a connection");
  if (PQstatus(connection_) != CONNECTION_OK) {
    std::string said = masked(trimmed(PQerrorMessage(connection_)));
    PQfinish(connection_);
    connection_ = nullptr;
    throw StoreError(StoreTrouble::unreachable, name_ + ": cannot connect: " + said);
  }
  // Notices (a table that already exists, say) are no business of the user's.
  PQsetNoticeProcessor(
      connection_, [](void*, const char*) {}, nullptr);
  // A database or user set to read-only, or a standby, takes no writes:
  // asked now, so that a writer is refused before it begins.
  try {
    query(
        "SELECT CASE WHEN current_setting('transaction_read_only') = 'on' OR pg_is_in_recovery() THEN 1 "
        "ELSE 0 END",
        {}, [this](const DbRow& row) { readOnly_ = wholeOf(row[0]) == 1; });
  } catch (...) {
    PQfinish(connection_);
    connection_ = nullptr;
    throw;
  }
}

PostgresDb::PostgresDb(PostgresDb&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      name_(std::move(other.name_)),
      secrets_(std::move(other.secrets_)),
      statements_(std::move(other.statements_)),
      readOnly_(other.readOnly_),
      statementsRun_(other.statementsRun_),
      replanAt_(other.replanAt_) {}

PostgresDb::~PostgresDb() {
  if (connection_ != nullptr) PQfinish(connection_);
}

std::string PostgresDb::masked(std::string text) const {
  for (const std::string& secret : secrets_) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

void PostgresDb::fail(pg_result* result) const {
  const bool connected = PQstatus(connection_) == CONNECTION_OK;
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string said = result != nullptr ? PQresultErrorMessage(result) : "";
  if (said.empty()) said = PQerrorMessage(connection_);
  // A copy: the state lives in the result, which goes before it is read.
  const std::string code = state != nullptr ? state : "";
  StoreTrouble trouble = troubleOf(code, connected);
  PQclear(result);
  std::string message = masked(trimmed(said));
  if (code == "25006") message = "the store is read-only (" + message + ")";
  if (!connected) message = "the connection is lost (" + message + ")";
  throw StoreError(trouble, name_ + ": " + message);
}

const std::string& PostgresDb::prepared(const std::string& sql, std::size_t parameters) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  std::string name = "s" + std::to_string(statements_.size() + 1);
  // Prepared on its own, never in the pipeline, so that a statement known
  // here is one the server has whatever became of a transaction.
  const bool piping = piping_;
  if (piping) {
    drain();
    leavePipeline();
  }
  pg_result* result =
      PQprepare(connection_, name.c_str(), sql.c_str(), static_cast<int>(parameters), nullptr);
  if (PQresultStatus(result) != PGRES_COMMAND_OK) fail(result);
  PQclear(result);
  if (piping) piping_ = PQenterPipelineMode(connection_) == 1;
  return statements_.emplace(sql, std::move(name)).first->second;
}

namespace {

// Statements sent ahead before their answers are read: enough to keep the
// server busy, few enough that neither side's buffers fill while the other
// waits to be read.
constexpr std::size_t kMostOwed = 256;

// The values as the texts libpq sends.
struct ParameterTexts {
  explicit ParameterTexts(const DbParams& params) {
    texts.reserve(params.size());
    values.reserve(params.size());
    for (const DbValue& value : params) texts.push_back(isNull(value) ? std::string() : textOfValue(value));
    for (std::size_t i = 0; i < params.size(); ++i)
      values.push_back(isNull(params[i]) ? nullptr : texts[i].c_str());
  }
  std::vector<std::string> texts;
  std::vector<const char*> values;
};

}  // namespace

void PostgresDb::executeLater(const std::string& sql, const DbParams& params, std::int64_t* changed) {
  if (!piping_) {
    const std::int64_t count = execute(sql, params);
    if (changed != nullptr) *changed = count;
    return;
  }
  const std::string& name = prepared(sql, params.size());
  ParameterTexts texts(params);
  if (PQsendQueryPrepared(connection_, name.c_str(), static_cast<int>(texts.values.size()),
                          texts.values.data(), nullptr, nullptr, 0) != 1)
    fail(nullptr);
  owed_.push_back(changed);
  ++statementsRun_;
  if (owed_.size() >= kMostOwed) drain();
}

void PostgresDb::drain() {
  if (owed_.empty()) return;
  if (PQpipelineSync(connection_) != 1) fail(nullptr);
  std::size_t next = 0;
  pg_result* firstError = nullptr;
  int separators = 0;
  for (;;) {
    pg_result* result = PQgetResult(connection_);
    if (result == nullptr) {
      // One between the answers of two statements; more is a connection gone.
      if (PQstatus(connection_) != CONNECTION_OK || ++separators > 1) break;
      continue;
    }
    separators = 0;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      break;
    }
    std::int64_t* changed = next < owed_.size() ? owed_[next++] : nullptr;
    if ((status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) && changed != nullptr)
      *changed = std::strtoll(PQcmdTuples(result), nullptr, 10);
    if (status == PGRES_FATAL_ERROR && firstError == nullptr)
      firstError = result;
    else
      PQclear(result);
  }
  owed_.clear();
  if (firstError != nullptr || PQstatus(connection_) != CONNECTION_OK) fail(firstError);
}

void PostgresDb::leavePipeline() noexcept {
  if (!piping_) return;
  piping_ = false;
  owed_.clear();
  if (connection_ != nullptr) PQexitPipelineMode(connection_);
}

pg_result* PostgresDb::run(const std::string& sql, const DbParams& params) {
  ++statementsRun_;
  // An answer wanted now: whatever was sent ahead is answered first.
  if (piping_) {
    drain();
    leavePipeline();
  }
  const std::string& name = prepared(sql, params.size());
  ParameterTexts texts(params);
  pg_result* result = PQexecPrepared(connection_, name.c_str(), static_cast<int>(texts.values.size()),
                                     texts.values.data(), nullptr, nullptr, 0);
  ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result);
  return result;
}

std::int64_t PostgresDb::execute(const std::string& sql, const DbParams& params) {
  pg_result* result = run(sql, params);
  std::int64_t changed = std::strtoll(PQcmdTuples(result), nullptr, 10);
  PQclear(result);
  return changed;
}

void PostgresDb::query(const std::string& sql, const DbParams& params, const RowSink& each) {
  pg_result* result = run(sql, params);
  struct Clear {
    pg_result* result;
    ~Clear() { PQclear(result); }
  } clear{result};
  const int rows = PQntuples(result);
  const int columns = PQnfields(result);
  std::vector<Oid> types;
  types.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) types.push_back(PQftype(result, c));
  DbRow row(static_cast<std::size_t>(columns));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      DbValue& cell = row[static_cast<std::size_t>(c)];
      if (PQgetisnull(result, r, c)) {
        cell = std::monostate{};
        continue;
      }
      const char* text = PQgetvalue(result, r, c);
      const Oid type = types[static_cast<std::size_t>(c)];
      if (type == kInt8 || type == kInt2 || type == kInt4)
        cell = static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
      else if (type == kFloat4 || type == kFloat8 || type == kNumeric)
        cell = std::strtod(text, nullptr);
      else
        cell = std::string(text, static_cast<std::size_t>(PQgetlength(result, r, c)));
    }
    each(row);
  }
}

void PostgresDb::script(const std::string& sql) {
  if (piping_) {
    drain();
    leavePipeline();
  }
  pg_result* result = PQexec(connection_, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result);
  PQclear(result);
}

// The transaction's BEGIN and COMMIT go in the pipeline too, so that a
// step's transaction costs one round trip to the server and its commit.
// A prepared statement's plan, and a foreign key's check, is made once and
// kept; made while the store's tables were nearly empty it scans them
// whole, which costs more the more they grow (a new store's first long
// run, or its first import: a step's commit three times what it is on a
// store with rows). So the plans are made again each time the statements
// run have doubled since, from a few hundred on: as often as the tables
// may have doubled, and seldom once they are large.
constexpr std::int64_t kFirstReplan = 256;

void PostgresDb::begin() {
  if (statementsRun_ >= replanAt_) {
    script("DISCARD PLANS");
    replanAt_ = std::max(replanAt_ * 2, kFirstReplan);
  }
  piping_ = PQenterPipelineMode(connection_) == 1;
  if (!piping_) {
    script("BEGIN");
    return;
  }
  if (PQsendQueryParams(connection_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) fail(nullptr);
  owed_.push_back(nullptr);
}

void PostgresDb::commit() {
  if (piping_) {
    try {
      if (PQsendQueryParams(connection_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1)
        fail(nullptr);
      owed_.push_back(nullptr);
      drain();
    } catch (...) {
      leavePipeline();
      throw;
    }
    leavePipeline();
    return;
  }
  script("COMMIT");
}

void PostgresDb::rollback() noexcept {
  if (connection_ == nullptr) return;
  if (piping_) {
    // What the pipeline still owes is read and dropped.
    if (!owed_.empty() && PQpipelineSync(connection_) == 1) {
      for (int separators = 0; separators < 2;) {
        pg_result* result = PQgetResult(connection_);
        if (result == nullptr) {
          if (PQstatus(connection_) != CONNECTION_OK) break;
          ++separators;
          continue;
        }
        separators = 0;
        const bool synced = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
        PQclear(result);
        if (synced) break;
      }
    }
    leavePipeline();
  }
  if (PQtransactionStatus(connection_) == PQTRANS_IDLE) return;
  PQclear(PQexec(connection_, "ROLLBACK"));
}

void PostgresDb::lockSchema() { execute("SELECT pg_advisory_xact_lock($1)", {kSchemaLockKey}); }

std::vector<std::string> PostgresDb::tableNames() {
  std::vector<std::string> names;
  query(
      "SELECT table_name::text FROM information_schema.tables "
      "WHERE table_schema = current_schema() AND table_type = 'BASE TABLE' ORDER BY 1",
      {}, [&names](const DbRow& row) { names.push_back(textOf(row[0])); });
  return names;
}

}  // namespace mkq::results
