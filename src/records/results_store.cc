#include "records/results_store.h"


namespace mkq::results {
namespace {

ResultsDb connect(const ResultsTarget& target, ResultsStore::Access access) {
  if (target.engine == ResultsTarget::Engine::postgres)
    return ResultsDb(PostgresDb(target.location, target.shown, target.secrets));
  return ResultsDb(SqliteDb(target.location, access == ResultsStore::Access::write ? SqliteDb::Access::create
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

const std::string kPutStep =
    "INSERT INTO step (run_id, seq, step_number, attempt, retried, plan_step, plan_repeat, sweep_pass, "
    "step_name, step_time, step_epoch_ms, setpoint, setpoint_count, direction, tolerance, marginal, "
    "settle_timeout_ms, query_interval_ms, stable_ms, acknowledged, ack_byte, reading, status_letter, "
    "status_text, deviation, settle_ms, exact_ms, duration_ms, verdict, reason, reason_text, failure, "
    "failure_text, signal, readings_omitted) VALUES ($1, $2, $3, $4, 0, $5, $6, $7, $8, $9, $10, $11, $12, "
    "$13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, $31, $32, $33, "
    "$34) ON CONFLICT (run_id, seq) DO NOTHING";

// Every attempt of a step but its last is marked, whichever came first.
const std::string kMarkRetried =
    "UPDATE step SET retried = 1 WHERE run_id = $1 AND step_number = $2 AND retried = 0 AND attempt < "
    "(SELECT MAX(attempt) FROM step WHERE run_id = $1 AND step_number = $2)";

const std::string kPutReading =
    "INSERT INTO reading (run_id, seq, reading_index, ms, reply, reading, status_letter, deviation) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (run_id, seq, reading_index) DO NOTHING";

}  // namespace

ResultsStore::ResultsStore(const ResultsTarget& target, Access access, std::string_view programVersion)
    : target_(target), db_(connect(target, access)) {
  if (access == Access::write && db_.readOnly())
    throw StoreError(StoreTrouble::unusable, db_.name() + ": the store is read-only");
  schema_ = prepareSchema(db_, access == Access::write, programVersion);
}

bool ResultsStore::put(const StoreObject& object) {
  if (const auto* start = std::get_if<RunStart>(&object.what)) return putStart(object.key, *start);
  if (const auto* step = std::get_if<StepResult>(&object.what)) return putStep(object.key, *step);
  return putEnd(object.key, std::get<RunEnd>(object.what));
}

void ResultsStore::ensureRun(const std::string& run) { db_.execute(kEnsureRun, {run}); }

bool ResultsStore::putStart(const ObjectKey& key, const RunStart& start) {
  if (start.station)
    db_.execute("INSERT INTO station (name) VALUES ($1) ON CONFLICT (name) DO NOTHING", {*start.station});
  if (start.serial)
    db_.execute("INSERT INTO unit (serial) VALUES ($1) ON CONFLICT (serial) DO NOTHING", {*start.serial});
  const bool added =
      db_.execute(kPutStart, {key.run, start.logRun, valueOf(start.bench), valueOf(start.unitNumber),
                              valueOf(start.station), valueOf(start.serial), valueOf(start.operatorName),
                              valueOf(start.device), valueOf(start.planName), valueOf(start.planFile),
                              valueOf(start.planSha256), valueOf(start.planned), start.format,
                              valueOf(start.version), key.seq, start.time, valueOf(start.epochMs)}) > 0;
  if (!added) return false;
  for (const auto& [name, value] : start.meta)
    db_.execute("INSERT INTO run_meta (run_id, key, value) VALUES ($1, $2, $3) ON CONFLICT (run_id, key) DO NOTHING",
                {key.run, name, value});
  for (const auto& [name, value] : start.identity)
    db_.execute(
        "INSERT INTO run_identity (run_id, key, value) VALUES ($1, $2, $3) ON CONFLICT (run_id, key) DO NOTHING",
        {key.run, name, value});
  return true;
}

bool ResultsStore::putStep(const ObjectKey& key, const StepResult& step) {
  ensureRun(key.run);
  const bool added =
      db_.execute(kPutStep,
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
                   step.readingsOmitted}) > 0;
  if (!added) return false;
  std::int64_t index = 0;
  for (const StoredReading& reading : step.readings)
    db_.execute(kPutReading, {key.run, key.seq, ++index, reading.ms, reading.reply, reading.reading,
                              reading.statusLetter, valueOf(reading.deviation)});
  db_.execute(kMarkRetried, {key.run, step.number});
  return true;
}

bool ResultsStore::putEnd(const ObjectKey& key, const RunEnd& end) {
  return db_.execute(kPutEnd, {key.run, key.seq, end.time, valueOf(end.epochMs), end.ending, valueOf(end.verdict),
                               valueOf(end.steps), valueOf(end.failure), valueOf(end.failureText),
                               valueOf(end.signal), valueOf(end.signalName), valueOf(end.lost)}) > 0;
}

}  // namespace mkq::results
