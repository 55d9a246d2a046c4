#include "records/results_schema.h"

#include <chrono>

namespace mkq::results {
namespace {

// The mark that results_schema's rows carry, so that a table of that name
// made by someone else is not taken for ours.
constexpr std::string_view kProgram = "807qmk-results";

// Version 1. Texts are UTF-8; times both as the log wrote them (local, with
// the offset) and as milliseconds since the epoch, by which they are
// compared; a flag is 0 or 1. Keys are the run's UUID and the object's
// sequence number in its run, so that the same object stored twice is one
// row. No table refers to another by a number the store made up, so a row
// means the same on every store it is copied to.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE results_schema (
  version INTEGER PRIMARY KEY,
  applied_ms BIGINT NOT NULL,
  program TEXT NOT NULL,
  program_version TEXT NOT NULL
);
CREATE TABLE station (
  name TEXT PRIMARY KEY
);
CREATE TABLE unit (
  serial TEXT PRIMARY KEY
);
CREATE TABLE run (
  run_id TEXT PRIMARY KEY,
  log_run TEXT,
  bench_id TEXT,
  unit_number INTEGER,
  station TEXT REFERENCES station (name),
  serial TEXT REFERENCES unit (serial),
  operator_name TEXT,
  device TEXT,
  plan_name TEXT,
  plan_file TEXT,
  plan_sha256 TEXT,
  planned_steps INTEGER,
  log_format INTEGER,
  program_version TEXT,
  start_seq BIGINT,
  start_time TEXT,
  start_epoch_ms BIGINT,
  end_seq BIGINT,
  end_time TEXT,
  end_epoch_ms BIGINT,
  ending TEXT,
  verdict TEXT,
  steps_run INTEGER,
  failure INTEGER,
  failure_text TEXT,
  signal INTEGER,
  signal_name TEXT,
  lost TEXT
);
CREATE INDEX run_by_serial ON run (serial, start_epoch_ms);
CREATE INDEX run_by_start ON run (start_epoch_ms);
CREATE INDEX run_by_station ON run (station, start_epoch_ms);
CREATE TABLE run_meta (
  run_id TEXT NOT NULL REFERENCES run (run_id),
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (run_id, key)
);
CREATE TABLE run_identity (
  run_id TEXT NOT NULL REFERENCES run (run_id),
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (run_id, key)
);
CREATE TABLE step (
  run_id TEXT NOT NULL REFERENCES run (run_id),
  seq BIGINT NOT NULL,
  step_number INTEGER NOT NULL,
  attempt INTEGER NOT NULL,
  retried INTEGER NOT NULL,
  plan_step INTEGER,
  plan_repeat INTEGER,
  sweep_pass TEXT,
  step_name TEXT,
  step_time TEXT NOT NULL,
  step_epoch_ms BIGINT,
  setpoint TEXT NOT NULL,
  setpoint_count BIGINT,
  direction TEXT,
  tolerance DOUBLE PRECISION,
  marginal DOUBLE PRECISION,
  settle_timeout_ms INTEGER,
  query_interval_ms INTEGER,
  stable_ms INTEGER,
  acknowledged INTEGER,
  ack_byte TEXT,
  reading TEXT,
  status_letter TEXT,
  status_text TEXT,
  deviation BIGINT,
  settle_ms DOUBLE PRECISION,
  exact_ms DOUBLE PRECISION,
  duration_ms DOUBLE PRECISION,
  verdict TEXT NOT NULL,
  reason TEXT,
  reason_text TEXT,
  failure INTEGER,
  failure_text TEXT,
  signal INTEGER,
  readings_omitted INTEGER NOT NULL,
  PRIMARY KEY (run_id, seq)
);
CREATE INDEX step_by_number ON step (run_id, step_number, attempt);
CREATE TABLE reading (
  run_id TEXT NOT NULL,
  seq BIGINT NOT NULL,
  reading_index INTEGER NOT NULL,
  ms DOUBLE PRECISION NOT NULL,
  reply TEXT NOT NULL,
  reading TEXT NOT NULL,
  status_letter TEXT NOT NULL,
  deviation BIGINT,
  PRIMARY KEY (run_id, seq, reading_index),
  FOREIGN KEY (run_id, seq) REFERENCES step (run_id, seq)
)
)sql";

// Version 2: what `stats` adds up, kept as each step is stored, so that
// the figures over a whole store read thousands of rows, not millions.
//   run_setpoint: per run, setpoint and tolerance (-1 for none), the last
//     attempts' count and deviations (sum and sum of squares, exact in
//     whole counts) and the first attempts' count and how many passed.
//   day_setpoint: the same last-attempt figures added up per UTC day of
//     the run's start, station, plan, setpoint and tolerance.
//   unit_setpoint: which units have run a setpoint, per station and plan.
//   step.summarized: 0 for a row not counted yet (only ever within the
//     transaction that stores it), 1 once it is in its run's figures, 2
//     once in its day's too (which takes the run's start). The rows a
//     store of version 1 holds are counted here: all of them 2 but those
//     of runs with no start.
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE step ADD COLUMN summarized INTEGER NOT NULL DEFAULT 2;
UPDATE step SET summarized = 1 WHERE run_id IN (SELECT run_id FROM run WHERE start_seq IS NULL);
CREATE INDEX step_waiting ON step (run_id) WHERE summarized = 1;
CREATE INDEX step_uncounted ON step (run_id) WHERE summarized = 0;
CREATE TABLE run_setpoint (
  run_id TEXT NOT NULL REFERENCES run (run_id),
  setpoint TEXT NOT NULL,
  tolerance DOUBLE PRECISION NOT NULL,
  setpoint_count BIGINT,
  steps BIGINT NOT NULL,
  measured BIGINT NOT NULL,
  deviation_sum BIGINT NOT NULL,
  deviation_squares BIGINT NOT NULL,
  first_attempts BIGINT NOT NULL,
  first_passed BIGINT NOT NULL,
  PRIMARY KEY (run_id, setpoint, tolerance)
);
CREATE TABLE day_setpoint (
  day BIGINT NOT NULL,
  station TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  setpoint TEXT NOT NULL,
  tolerance DOUBLE PRECISION NOT NULL,
  setpoint_count BIGINT,
  steps BIGINT NOT NULL,
  measured BIGINT NOT NULL,
  deviation_sum BIGINT NOT NULL,
  deviation_squares BIGINT NOT NULL,
  PRIMARY KEY (day, station, plan_name, setpoint, tolerance)
);
CREATE TABLE unit_setpoint (
  unit TEXT NOT NULL,
  station TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  setpoint TEXT NOT NULL,
  tolerance DOUBLE PRECISION NOT NULL,
  PRIMARY KEY (unit, station, plan_name, setpoint, tolerance)
);
INSERT INTO run_setpoint (run_id, setpoint, tolerance, setpoint_count, steps, measured, deviation_sum,
  deviation_squares, first_attempts, first_passed)
SELECT s.run_id, s.setpoint, COALESCE(s.tolerance, -1), MIN(s.setpoint_count),
  SUM(CASE WHEN s.retried = 0 THEN 1 ELSE 0 END),
  SUM(CASE WHEN s.retried = 0 AND s.deviation IS NOT NULL THEN 1 ELSE 0 END),
  SUM(CASE WHEN s.retried = 0 THEN COALESCE(s.deviation, 0) ELSE 0 END),
  SUM(CASE WHEN s.retried = 0 THEN COALESCE(s.deviation * s.deviation, 0) ELSE 0 END),
  SUM(CASE WHEN s.attempt = 1 THEN 1 ELSE 0 END),
  SUM(CASE WHEN s.attempt = 1 AND s.verdict IN ('pass', 'marginal') THEN 1 ELSE 0 END)
FROM step s
GROUP BY s.run_id, s.setpoint, COALESCE(s.tolerance, -1);
INSERT INTO day_setpoint (day, station, plan_name, setpoint, tolerance, setpoint_count, steps, measured,
  deviation_sum, deviation_squares)
SELECT COALESCE(r.start_epoch_ms / 86400000, -1), COALESCE(r.station, ''), COALESCE(r.plan_name, ''),
  s.setpoint, COALESCE(s.tolerance, -1), MIN(s.setpoint_count),
  SUM(CASE WHEN s.retried = 0 THEN 1 ELSE 0 END),
  SUM(CASE WHEN s.retried = 0 AND s.deviation IS NOT NULL THEN 1 ELSE 0 END),
  SUM(CASE WHEN s.retried = 0 THEN COALESCE(s.deviation, 0) ELSE 0 END),
  SUM(CASE WHEN s.retried = 0 THEN COALESCE(s.deviation * s.deviation, 0) ELSE 0 END)
FROM step s JOIN run r ON r.run_id = s.run_id
WHERE r.start_seq IS NOT NULL
GROUP BY COALESCE(r.start_epoch_ms / 86400000, -1), COALESCE(r.station, ''), COALESCE(r.plan_name, ''),
  s.setpoint, COALESCE(s.tolerance, -1);
INSERT INTO unit_setpoint (unit, station, plan_name, setpoint, tolerance)
SELECT DISTINCT COALESCE(r.serial, r.run_id), COALESCE(r.station, ''), COALESCE(r.plan_name, ''),
  s.setpoint, COALESCE(s.tolerance, -1)
FROM step s JOIN run r ON r.run_id = s.run_id
WHERE r.start_seq IS NOT NULL
)sql";

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& one : names)
    if (one == name) return true;
  return false;
}

// The store's version, from its own table; 0 for an empty database.
int versionOf(ResultsDb& db) {
  const std::vector<std::string> tables = db.tableNames();
  if (!has(tables, "results_schema")) {
    if (tables.empty()) return 0;
    throw StoreError(StoreTrouble::unusable, db.name() + ": not a results store (it has tables of its own, " +
                                                 "such as " + tables.front() + ", and no results_schema)");
  }
  int version = -1;
  bool ours = true;
  db.query("SELECT version, program FROM results_schema", {}, [&](const DbRow& row) {
    if (textOf(row[1]) != kProgram) ours = false;
    version = std::max(version, static_cast<int>(wholeOf(row[0])));
  });
  if (!ours || version < 1)
    throw StoreError(StoreTrouble::unusable,
                     db.name() + ": not a results store (its results_schema is not ours)");
  return version;
}

void checkKnown(ResultsDb& db, int version, int newest) {
  if (version > newest)
    throw StoreError(StoreTrouble::unusable, db.name() + ": the store has schema version " +
                                                 std::to_string(version) + ", newer than this program's " +
                                                 std::to_string(newest) +
                                                 "; use the 807qmk-results that wrote it, or a newer one");
}

}  // namespace

const std::vector<Migration>& schemaMigrations() {
  static const std::vector<Migration> migrations = {{1, kVersion1}, {2, kVersion2}};
  return migrations;
}

int schemaVersion() { return schemaMigrations().back().version; }

SchemaState prepareSchema(ResultsDb& db, bool write, std::string_view programVersion,
                          const std::vector<Migration>& migrations) {
  const int newest = migrations.empty() ? 0 : migrations.back().version;
  SchemaState state;
  // Most opens find the store as it should be: a read answers them.
  state.found = versionOf(db);
  checkKnown(db, state.found, newest);
  state.version = state.found;
  if (state.found == newest) return state;
  // A question carries an older store forward where it can be written
  // (its rows are only added up anew), but never makes one.
  if (state.found == 0 && !write)
    throw StoreError(StoreTrouble::unusable, db.name() + ": there is no results store here yet");
  if (db.readOnly())
    throw StoreError(
        StoreTrouble::unusable,
        db.name() + (state.found == 0 ? ": there is no results store here yet"
                                      : ": the store has schema version " + std::to_string(state.found) +
                                            " and is read-only here; " +
                                            "open it once where it can be written, to carry it "
                                            "forward"));
  // The lock, then a second look: another client may have done it meanwhile.
  db.begin();
  try {
    db.lockSchema();
    state.found = versionOf(db);
    checkKnown(db, state.found, newest);
    for (const Migration& migration : migrations) {
      if (migration.version <= state.found) continue;
      db.script(std::string(migration.sql));
      db.execute(
          "INSERT INTO results_schema (version, applied_ms, program, program_version) VALUES ($1, $2, $3, "
          "$4)",
          {std::int64_t{migration.version}, nowMs(), std::string(kProgram), std::string(programVersion)});
    }
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  state.version = newest;
  return state;
}

}  // namespace mkq::results
