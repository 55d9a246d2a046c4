#include "records/results_store.h"

#include <algorithm>

namespace mkq::results {
namespace {

ResultsDb connect(const ResultsTarget& target, ResultsStore::Access access) {
  if (target.engine == ResultsTarget::Engine::postgres)
    return ResultsDb(PostgresDb(target.location, target.shown, target.secrets));
  return ResultsDb(SqliteDb(target.location, access == ResultsStore::Access::write
                                                 ? SqliteDb::Access::create
                                                 : SqliteDb::Access::existing));
}

template <class T>
DbValue valueOf(const std::optional<T>& value) {
  if (!value) return {};
  if constexpr (std::is_same_v<T, std::string>)
    return *value;
  else if constexpr (std::is_floating_point_v<T>)
    return static_cast<double>(*value);
  else
    return static_cast<std::int64_t>(*value);
}

// A run's row is made by the first of its objects stored; the start fills
// in its start's columns and the end its end's, each only once.
const std::string kEnsureRun = "INSERT INTO run (run_id) VALUES ($1) ON CONFLICT (run_id) DO NOTHING";

const std::string kPutStart =
    "INSERT INTO run (run_id, log_run, bench_id, unit_number, station, serial, operator_name, device, "
    "plan_name, plan_file, plan_sha256, planned_steps, log_format, program_version, start_seq, start_time, "
    "start_epoch_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17) "
    "ON CONFLICT (run_id) DO UPDATE SET log_run = excluded.log_run, bench_id = excluded.bench_id, "
    "unit_number = excluded.unit_number, station = excluded.station, serial = excluded.serial, "
    "operator_name = excluded.operator_name, device = excluded.device, plan_name = excluded.plan_name, "
    "plan_file = excluded.plan_file, plan_sha256 = excluded.plan_sha256, "
    "planned_steps = excluded.planned_steps, log_format = excluded.log_format, "
    "program_version = excluded.program_version, start_seq = excluded.start_seq, "
    "start_time = excluded.start_time, start_epoch_ms = excluded.start_epoch_ms "
    "WHERE run.start_seq IS NULL";

const std::string kPutEnd =
    "INSERT INTO run (run_id, end_seq, end_time, end_epoch_ms, ending, verdict, steps_run, failure, "
    "failure_text, signal, signal_name, lost) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
    "ON CONFLICT (run_id) DO UPDATE SET end_seq = excluded.end_seq, end_time = excluded.end_time, "
    "end_epoch_ms = excluded.end_epoch_ms, ending = excluded.ending, verdict = excluded.verdict, "
    "steps_run = excluded.steps_run, failure = excluded.failure, failure_text = excluded.failure_text, "
    "signal = excluded.signal, signal_name = excluded.signal_name, lost = excluded.lost "
    "WHERE run.end_seq IS NULL";

// A step comes marked as retried when a later attempt of it is there
// already (a live writer may have stored that one first).
const std::string kPutStep =
    "INSERT INTO step (run_id, seq, step_number, attempt, retried, plan_step, plan_repeat, sweep_pass, "
    "step_name, step_time, step_epoch_ms, setpoint, setpoint_count, direction, tolerance, marginal, "
    "settle_timeout_ms, query_interval_ms, stable_ms, acknowledged, ack_byte, reading, status_letter, "
    "status_text, deviation, settle_ms, exact_ms, duration_ms, verdict, reason, reason_text, failure, "
    "failure_text, signal, readings_omitted, summarized) VALUES ($1, $2, $3, $4, (SELECT CASE WHEN EXISTS "
    "(SELECT 1 FROM "
    "step later WHERE later.run_id = $1 AND later.step_number = $3 AND later.attempt > $4) THEN 1 ELSE 0 "
    "END), "
    "$5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25, "
    "$26, "
    "$27, $28, $29, $30, $31, $32, $33, $34, 0) ON CONFLICT (run_id, seq) DO NOTHING";

// A later attempt marks the ones before it.
const std::string kMarkRetried =
    "UPDATE step SET retried = 1 WHERE run_id = $1 AND step_number = $2 AND attempt < $3 AND retried = 0";

// The figures stats adds up (schema version 2), kept as steps and starts
// are stored. A step row counts once, in the transaction that made it: it
// comes with `summarized` 0, and before the transaction commits every row
// still at 0 (the transaction's own: no other commits one) has its parts
// added to its run's figures, and to its day's once the run's start is
// there, all at once, and is marked 1 (in its run's figures) or 2 (in its
// day's too). The same object stored again, or by a second writer at once
// (who waits for the first's row and then finds it there), makes no row
// and counts nothing. A later attempt takes the last-attempt parts of the
// counted one it marks retried away again. A start stored after its steps
// (never, where a log is read in order) adds those marked 1 to the days.
//
// A step's parts: as the last attempt, while it is not retried; as a first
// attempt, where it is one.
const std::string kLastParts =
    "SUM(CASE WHEN s.retried = 0 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN s.retried = 0 AND s.deviation IS NOT NULL THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN s.retried = 0 THEN COALESCE(s.deviation, 0) ELSE 0 END), "
    "SUM(CASE WHEN s.retried = 0 THEN COALESCE(s.deviation * s.deviation, 0) ELSE 0 END)";
const std::string kFirstParts =
    "SUM(CASE WHEN s.attempt = 1 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN s.attempt = 1 AND s.verdict IN ('pass', 'marginal') THEN 1 ELSE 0 END)";

const std::string kDayKey =
    "COALESCE(r.start_epoch_ms / 86400000, -1), COALESCE(r.station, ''), COALESCE(r.plan_name, '')";
const std::string kSetpointKey = "s.setpoint, COALESCE(s.tolerance, -1)";

const std::string kIntoRuns =
    "INSERT INTO run_setpoint (run_id, setpoint, tolerance, setpoint_count, steps, measured, deviation_sum, "
    "deviation_squares, first_attempts, first_passed) ";
const std::string kAddToRuns =
    " ON CONFLICT (run_id, setpoint, tolerance) DO UPDATE SET steps = run_setpoint.steps + excluded.steps, "
    "measured = run_setpoint.measured + excluded.measured, "
    "deviation_sum = run_setpoint.deviation_sum + excluded.deviation_sum, "
    "deviation_squares = run_setpoint.deviation_squares + excluded.deviation_squares, "
    "first_attempts = run_setpoint.first_attempts + excluded.first_attempts, "
    "first_passed = run_setpoint.first_passed + excluded.first_passed";
const std::string kIntoDays =
    "INSERT INTO day_setpoint (day, station, plan_name, setpoint, tolerance, setpoint_count, steps, "
    "measured, "
    "deviation_sum, deviation_squares) ";
const std::string kAddToDays =
    " ON CONFLICT (day, station, plan_name, setpoint, tolerance) DO UPDATE SET "
    "steps = day_setpoint.steps + excluded.steps, measured = day_setpoint.measured + excluded.measured, "
    "deviation_sum = day_setpoint.deviation_sum + excluded.deviation_sum, "
    "deviation_squares = day_setpoint.deviation_squares + excluded.deviation_squares";

// Before a commit: the transaction's new steps, into their runs' figures,
// their days', the units', and marked.
const std::string kCountNew[] = {
    kIntoRuns + "SELECT s.run_id, " + kSetpointKey + ", MIN(s.setpoint_count), " + kLastParts + ", " +
        kFirstParts + " FROM step s WHERE s.summarized = 0 GROUP BY s.run_id, " + kSetpointKey + kAddToRuns,
    kIntoDays + "SELECT " + kDayKey + ", " + kSetpointKey + ", MIN(s.setpoint_count), " + kLastParts +
        " FROM step s JOIN run r ON r.run_id = s.run_id WHERE s.summarized = 0 AND r.start_seq IS NOT NULL "
        "GROUP BY " +
        kDayKey + ", " + kSetpointKey + kAddToDays,
    "INSERT INTO unit_setpoint (unit, station, plan_name, setpoint, tolerance) SELECT DISTINCT "
    "COALESCE(r.serial, r.run_id), COALESCE(r.station, ''), COALESCE(r.plan_name, ''), " +
        kSetpointKey +
        " FROM step s JOIN run r ON r.run_id = s.run_id WHERE s.summarized = 0 AND r.start_seq IS NOT NULL "
        "ON "
        "CONFLICT DO NOTHING",
    "UPDATE step SET summarized = CASE WHEN EXISTS (SELECT 1 FROM run r WHERE r.run_id = step.run_id AND "
    "r.start_seq IS NOT NULL) THEN 2 ELSE 1 END WHERE summarized = 0",
};

// The same for a transaction of one step ($1 run, $2 seq), as a plan run's
// writer stores them: to the row by its key, so that the cost of a step
// stays put however many rows were counted (and marked) before it.
const std::string kCountOne[] = {
    kIntoRuns + "SELECT s.run_id, " + kSetpointKey + ", MIN(s.setpoint_count), " + kLastParts + ", " +
        kFirstParts +
        " FROM step s WHERE s.run_id = $1 AND s.seq = $2 AND s.summarized = 0 GROUP BY s.run_id, " +
        kSetpointKey + kAddToRuns,
    kIntoDays + "SELECT " + kDayKey + ", " + kSetpointKey + ", MIN(s.setpoint_count), " + kLastParts +
        " FROM step s JOIN run r ON r.run_id = s.run_id WHERE s.run_id = $1 AND s.seq = $2 AND s.summarized "
        "= 0 "
        "AND r.start_seq IS NOT NULL GROUP BY " +
        kDayKey + ", " + kSetpointKey + kAddToDays,
    "INSERT INTO unit_setpoint (unit, station, plan_name, setpoint, tolerance) SELECT DISTINCT "
    "COALESCE(r.serial, r.run_id), COALESCE(r.station, ''), COALESCE(r.plan_name, ''), " +
        kSetpointKey +
        " FROM step s JOIN run r ON r.run_id = s.run_id WHERE s.run_id = $1 AND s.seq = $2 AND s.summarized "
        "= 0 "
        "AND r.start_seq IS NOT NULL ON CONFLICT DO NOTHING",
    "UPDATE step SET summarized = CASE WHEN EXISTS (SELECT 1 FROM run r WHERE r.run_id = $1 AND r.start_seq "
    "IS "
    "NOT NULL) THEN 2 ELSE 1 END WHERE run_id = $1 AND seq = $2 AND summarized = 0",
};

// Before a later attempt ($1 run, $2 step number, $3 attempt) marks the
// earlier ones retried: the counted ones' last-attempt parts out again.
const std::string kTakenBack =
    "-COUNT(*), -SUM(CASE WHEN s.deviation IS NOT NULL THEN 1 ELSE 0 END), -SUM(COALESCE(s.deviation, 0)), "
    "-SUM(COALESCE(s.deviation * s.deviation, 0))";
const std::string kRetriedRows =
    " WHERE s.run_id = $1 AND s.step_number = $2 AND s.attempt < $3 AND s.retried = 0 AND s.summarized ";
const std::string kUncountRetried = kIntoRuns + "SELECT s.run_id, " + kSetpointKey +
                                    ", MIN(s.setpoint_count), " + kTakenBack + ", 0, 0 FROM step s" +
                                    kRetriedRows + ">= 1 GROUP BY s.run_id, " + kSetpointKey + kAddToRuns;
const std::string kUncountRetriedInDays = kIntoDays + "SELECT " + kDayKey + ", " + kSetpointKey +
                                          ", MIN(s.setpoint_count), " + kTakenBack +
                                          " FROM step s JOIN run r ON r.run_id = s.run_id" + kRetriedRows +
                                          "= 2 GROUP BY " + kDayKey + ", " + kSetpointKey + kAddToDays;

// A start ($1 run) after steps of its run: those into their days.
const std::string kWaitingIntoDays =
    kIntoDays + "SELECT " + kDayKey + ", " + kSetpointKey + ", MIN(s.setpoint_count), " + kLastParts +
    " FROM step s JOIN run r ON r.run_id = s.run_id WHERE s.run_id = $1 AND s.summarized = 1 AND r.start_seq "
    "IS NOT NULL GROUP BY " +
    kDayKey + ", " + kSetpointKey + kAddToDays;
const std::string kWaitingIntoUnits =
    "INSERT INTO unit_setpoint (unit, station, plan_name, setpoint, tolerance) SELECT DISTINCT "
    "COALESCE(r.serial, r.run_id), COALESCE(r.station, ''), COALESCE(r.plan_name, ''), " +
    kSetpointKey +
    " FROM step s JOIN run r ON r.run_id = s.run_id WHERE s.run_id = $1 AND s.summarized = 1 AND r.start_seq "
    "IS NOT NULL ON CONFLICT DO NOTHING";
const std::string kWaitingDone =
    "UPDATE step SET summarized = 2 WHERE run_id = $1 AND summarized = 1 AND EXISTS (SELECT 1 FROM run r "
    "WHERE r.run_id = $1 AND r.start_seq IS NOT NULL)";

// A step's readings in one statement: "VALUES ($1, ..., $8), ($9, ...)",
// only placeholders, the values all bound.
constexpr std::size_t kReadingColumns = 8;
std::string readingsStatement(std::size_t count) {
  std::string sql =
      "INSERT INTO reading (run_id, seq, reading_index, ms, reply, reading, status_letter, deviation) "
      "VALUES ";
  for (std::size_t row = 0; row < count; ++row) {
    sql += row == 0 ? "(" : ", (";
    for (std::size_t column = 1; column <= kReadingColumns; ++column)
      sql += (column == 1 ? "$" : ", $") + std::to_string(row * kReadingColumns + column);
    sql += ")";
  }
  return sql + " ON CONFLICT (run_id, seq, reading_index) DO NOTHING";
}

// So many readings go in one statement at most: well below what either
// engine takes of parameters in one.
constexpr std::size_t kReadingsPerStatement = 64;

}  // namespace

ResultsStore::ResultsStore(const ResultsTarget& target, Access access, std::string_view programVersion)
    : target_(target), db_(connect(target, access)) {
  if (access == Access::write && db_.readOnly())
    throw StoreError(StoreTrouble::unusable, db_.name() + ": the store is read-only");
  schema_ = prepareSchema(db_, access == Access::write, programVersion);
  if (access == Access::write && db_.isPostgres()) refuseUnwritableTables();
}

// A user who may read the store but not add to it is found before the
// first object, not at it.
void ResultsStore::refuseUnwritableTables() {
  std::string table;
  db_.query(
      "SELECT c.relname::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname "
      "= "
      "current_schema() AND c.relkind = 'r' AND NOT has_table_privilege(c.oid, 'INSERT, UPDATE') ORDER BY 1 "
      "LIMIT 1",
      {}, [&table](const DbRow& row) { table = textOf(row[0]); });
  if (!table.empty())
    throw StoreError(
        StoreTrouble::unusable,
        db_.name() + ": the store cannot be written by this user (it may not change " + table + ")");
}

void ResultsStore::put(const StoreObject& object, std::int64_t* added) {
  if (const auto* start = std::get_if<RunStart>(&object.what))
    putStart(object.key, *start, added);
  else if (const auto* step = std::get_if<StepResult>(&object.what))
    putStep(object.key, *step, added);
  else
    putEnd(object.key, std::get<RunEnd>(object.what), added);
}

void ResultsStore::ensureRun(const std::string& run) { db_.executeLater(kEnsureRun, {run}); }

// The start's rows of meta pairs and identity keys go in with it; stored
// again, they change nothing, as the start does not.
void ResultsStore::putStart(const ObjectKey& key, const RunStart& start, std::int64_t* added) {
  if (start.station)
    db_.executeLater("INSERT INTO station (name) VALUES ($1) ON CONFLICT (name) DO NOTHING",
                     {*start.station});
  if (start.serial)
    db_.executeLater("INSERT INTO unit (serial) VALUES ($1) ON CONFLICT (serial) DO NOTHING",
                     {*start.serial});
  db_.executeLater(
      kPutStart,
      {key.run, start.logRun, valueOf(start.bench), valueOf(start.unitNumber), valueOf(start.station),
       valueOf(start.serial), valueOf(start.operatorName), valueOf(start.device), valueOf(start.planName),
       valueOf(start.planFile), valueOf(start.planSha256), valueOf(start.planned), start.format,
       valueOf(start.version), key.seq, start.time, valueOf(start.epochMs)},
      added);
  for (const auto& [name, value] : start.meta)
    db_.executeLater(
        "INSERT INTO run_meta (run_id, key, value) VALUES ($1, $2, $3) ON CONFLICT (run_id, key) DO NOTHING",
        {key.run, name, value});
  for (const auto& [name, value] : start.identity)
    db_.executeLater(
        "INSERT INTO run_identity (run_id, key, value) VALUES ($1, $2, $3) ON CONFLICT (run_id, key) DO "
        "NOTHING",
        {key.run, name, value});
  // Steps stored before their start (never, when a log is read in order).
  db_.executeLater(kWaitingIntoDays, {key.run});
  db_.executeLater(kWaitingIntoUnits, {key.run});
  db_.executeLater(kWaitingDone, {key.run});
}

void ResultsStore::putStep(const ObjectKey& key, const StepResult& step, std::int64_t* added) {
  if (key.run != lastRun_) ensureRun(key.run);
  lastRun_ = key.run;
  db_.executeLater(kPutStep,
                   {key.run,
                    key.seq,
                    step.number,
                    step.attempt,
                    valueOf(step.planStep),
                    valueOf(step.repeat),
                    valueOf(step.pass),
                    valueOf(step.name),
                    step.time,
                    valueOf(step.epochMs),
                    step.setpoint,
                    valueOf(step.setpointCount),
                    valueOf(step.direction),
                    valueOf(step.tolerance),
                    valueOf(step.marginal),
                    valueOf(step.settleTimeoutMs),
                    valueOf(step.queryIntervalMs),
                    valueOf(step.stableMs),
                    valueOf(step.acknowledged),
                    valueOf(step.ackByte),
                    valueOf(step.reading),
                    valueOf(step.statusLetter),
                    valueOf(step.statusText),
                    valueOf(step.deviation),
                    valueOf(step.settleMs),
                    valueOf(step.exactMs),
                    valueOf(step.durationMs),
                    step.verdict,
                    valueOf(step.reason),
                    valueOf(step.reasonText),
                    valueOf(step.failure),
                    valueOf(step.failureText),
                    valueOf(step.signal),
                    step.readingsOmitted},
                   added);
  putReadings(key, step.readings);
  if (step.attempt > 1) {
    const DbParams earlier = {key.run, step.number, step.attempt};
    db_.executeLater(kUncountRetried, earlier);
    db_.executeLater(kUncountRetriedInDays, earlier);
    db_.executeLater(kMarkRetried, earlier);
  }
  steps_.push_back(key);
}

void ResultsStore::commit() {
  if (steps_.size() == 1) {
    for (const std::string& sql : kCountOne) db_.executeLater(sql, {steps_.front().run, steps_.front().seq});
  } else if (!steps_.empty()) {
    for (const std::string& sql : kCountNew) db_.executeLater(sql, {});
  }
  steps_.clear();
  db_.commit();
}

void ResultsStore::putReadings(const ObjectKey& key, const std::vector<StoredReading>& readings) {
  for (std::size_t first = 0; first < readings.size(); first += kReadingsPerStatement) {
    const std::size_t count = std::min(kReadingsPerStatement, readings.size() - first);
    std::string& sql = readingStatements_[count];
    if (sql.empty()) sql = readingsStatement(count);
    DbParams params;
    params.reserve(count * kReadingColumns);
    for (std::size_t i = first; i < first + count; ++i) {
      const StoredReading& reading = readings[i];
      params.insert(params.end(),
                    {key.run, key.seq, static_cast<std::int64_t>(i + 1), reading.ms, reading.reply,
                     reading.reading, reading.statusLetter, valueOf(reading.deviation)});
    }
    db_.executeLater(sql, params);
  }
}

void ResultsStore::putEnd(const ObjectKey& key, const RunEnd& end, std::int64_t* added) {
  db_.executeLater(kPutEnd,
                   {key.run, key.seq, end.time, valueOf(end.epochMs), end.ending, valueOf(end.verdict),
                    valueOf(end.steps), valueOf(end.failure), valueOf(end.failureText), valueOf(end.signal),
                    valueOf(end.signalName), valueOf(end.lost)},
                   added);
}

}  // namespace mkq::results
