#include "report/results_queries.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace mkq::report {
namespace {

using results::DbParams;
using results::DbRow;
using results::DbValue;
using results::isNull;
using results::realOf;
using results::textOf;
using results::wholeOf;

std::optional<std::string> optionalText(const DbValue& value) {
  if (isNull(value)) return std::nullopt;
  return textOf(value);
}

std::optional<std::int64_t> optionalWhole(const DbValue& value) {
  if (isNull(value)) return std::nullopt;
  return wholeOf(value);
}

// The runs a filter takes, as a WHERE clause over `run r` made of this
// file's own fragments, every value a parameter.
struct Where {
  std::string sql;
  DbParams params;
};

Where whereOf(const RunFilter& filter) {
  Where where{" WHERE 1 = 1", {}};
  auto add = [&where](const char* fragment, DbValue value) {
    where.params.push_back(std::move(value));
    where.sql += fragment + std::to_string(where.params.size());
  };
  if (filter.plan) add(" AND r.plan_name = $", *filter.plan);
  if (filter.station) add(" AND r.station = $", *filter.station);
  if (filter.sinceMs) add(" AND r.start_epoch_ms >= $", *filter.sinceMs);
  if (filter.untilMs) add(" AND r.start_epoch_ms < $", *filter.untilMs);
  return where;
}

// Setpoints in the order of their counts; a setpoint that is no count
// (a refused "12x") after them, by its bytes.
bool setpointBefore(const std::optional<std::int64_t>& countA, const std::string& a,
                    const std::optional<std::int64_t>& countB, const std::string& b) {
  if (countA && countB && *countA != *countB) return *countA < *countB;
  if (countA.has_value() != countB.has_value()) return countA.has_value();
  return a < b;
}

constexpr const char* kPassed = "CASE WHEN %.verdict IN ('pass', 'marginal') THEN 1 ELSE 0 END";

std::string passedOf(const char* alias) {
  std::string text = kPassed;
  text.replace(text.find('%'), 1, alias);
  return text;
}

// Each unit's first run among those the filter takes: a unit is its
// serial, and a run that names none is a unit of its own.
std::string rankedRuns(const Where& where) {
  return "WITH ranked AS (SELECT r.run_id, r.station, r.verdict, ROW_NUMBER() OVER (PARTITION BY "
         "COALESCE(r.serial, r.run_id) ORDER BY r.start_epoch_ms, r.run_id) AS place FROM run r" +
         where.sql + ") ";
}

std::optional<double> share(std::int64_t part, std::int64_t whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

std::vector<HistoryRun> unitHistory(results::ResultsDb& db, const std::string& serial) {
  std::vector<HistoryRun> runs;
  std::map<std::string, std::size_t> index;
  db.query(
      "SELECT r.run_id, r.start_time, r.station, r.operator_name, r.device, r.plan_name, r.verdict, "
      "r.ending, "
      "r.unit_number, r.failure, r.failure_text FROM run r WHERE r.serial = $1 ORDER BY r.start_epoch_ms, "
      "r.run_id",
      {serial}, [&](const DbRow& row) {
        HistoryRun run;
        run.runId = textOf(row[0]);
        run.startTime = textOf(row[1]);
        run.station = optionalText(row[2]);
        run.operatorName = optionalText(row[3]);
        run.device = optionalText(row[4]);
        run.planName = optionalText(row[5]);
        run.verdict = optionalText(row[6]);
        run.ending = optionalText(row[7]);
        run.unitNumber = optionalWhole(row[8]);
        run.failure = optionalWhole(row[9]);
        run.failureText = optionalText(row[10]);
        index[run.runId] = runs.size();
        runs.push_back(std::move(run));
      });
  db.query(
      "SELECT s.run_id, s.step_number, s.attempt, s.setpoint, s.direction, s.deviation, s.verdict FROM run r "
      "JOIN step s ON s.run_id = r.run_id WHERE r.serial = $1 AND s.retried = 0",
      {serial}, [&](const DbRow& row) {
        auto found = index.find(textOf(row[0]));
        if (found == index.end()) return;
        HistoryStep step;
        step.number = wholeOf(row[1]);
        step.attempts = wholeOf(row[2]);
        step.setpoint = textOf(row[3]);
        step.direction = optionalText(row[4]);
        step.deviation = optionalWhole(row[5]);
        step.verdict = textOf(row[6]);
        runs[found->second].steps.push_back(std::move(step));
      });
  for (HistoryRun& run : runs)
    std::sort(run.steps.begin(), run.steps.end(),
              [](const HistoryStep& a, const HistoryStep& b) { return a.number < b.number; });
  return runs;
}

std::vector<DriftPoint> unitDrift(results::ResultsDb& db, const std::string& serial,
                                  const std::optional<std::string>& setpoint) {
  struct Found {
    DriftPoint point;
    std::optional<std::int64_t> count, startMs;
  };
  std::vector<Found> found;
  DbParams params{serial};
  std::string sql =
      "SELECT s.setpoint, MIN(s.setpoint_count), r.run_id, r.start_time, r.start_epoch_ms, r.station, "
      "COUNT(*), "
      "AVG(CAST(s.deviation AS DOUBLE PRECISION)) FROM run r JOIN step s ON s.run_id = r.run_id "
      "WHERE r.serial = $1 AND s.retried = 0 AND s.deviation IS NOT NULL";
  if (setpoint) {
    sql += " AND s.setpoint = $2";
    params.emplace_back(*setpoint);
  }
  sql += " GROUP BY s.setpoint, r.run_id, r.start_time, r.start_epoch_ms, r.station";
  db.query(sql, params, [&](const DbRow& row) {
    Found one;
    one.point.setpoint = textOf(row[0]);
    one.count = optionalWhole(row[1]);
    one.point.runId = textOf(row[2]);
    one.point.startTime = textOf(row[3]);
    one.startMs = optionalWhole(row[4]);
    one.point.station = optionalText(row[5]);
    one.point.steps = wholeOf(row[6]);
    one.point.deviation = realOf(row[7]);
    found.push_back(std::move(one));
  });
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.point.setpoint != b.point.setpoint)
      return setpointBefore(a.count, a.point.setpoint, b.count, b.point.setpoint);
    return std::tie(a.startMs, a.point.runId) < std::tie(b.startMs, b.point.runId);
  });
  std::vector<DriftPoint> points;
  double first = 0;
  for (Found& one : found) {
    DriftPoint& point = one.point;
    if (points.empty() || point.setpoint != points.back().setpoint) first = point.deviation;
    point.change = point.deviation - first;
    points.push_back(std::move(point));
  }
  return points;
}

namespace {

void setpointFigures(results::ResultsDb& db, const Where& where, Stats& stats) {
  struct Row {
    SetpointFigures figures;
    std::optional<std::int64_t> count;
  };
  std::vector<Row> rows;
  db.query(
      "SELECT s.setpoint, s.tolerance, MIN(s.setpoint_count), COUNT(DISTINCT COALESCE(r.serial, r.run_id)), "
      "COUNT(*), COUNT(s.deviation), SUM(CAST(s.deviation AS DOUBLE PRECISION)), "
      "SUM(CAST(s.deviation AS DOUBLE PRECISION) * CAST(s.deviation AS DOUBLE PRECISION)) "
      "FROM run r JOIN step s ON s.run_id = r.run_id" +
          where.sql + " AND s.retried = 0 GROUP BY s.setpoint, s.tolerance",
      where.params, [&](const DbRow& row) {
        Row one;
        SetpointFigures& figures = one.figures;
        figures.setpoint = textOf(row[0]);
        if (!isNull(row[1])) figures.tolerance = realOf(row[1]);
        one.count = optionalWhole(row[2]);
        figures.units = wholeOf(row[3]);
        figures.steps = wholeOf(row[4]);
        figures.measured = wholeOf(row[5]);
        const double n = static_cast<double>(figures.measured);
        if (figures.measured > 0) figures.mean = realOf(row[6]) / n;
        if (figures.measured > 1) {
          const double variance =
              std::max(0.0, (realOf(row[7]) - realOf(row[6]) * realOf(row[6]) / n) / (n - 1));
          figures.standardDeviation = std::sqrt(variance);
          // Against the tolerance either side of the setpoint: how many
          // three-sigma spreads fit between the mean and the nearer limit.
          if (figures.tolerance && variance > 0)
            figures.cpk = (*figures.tolerance - std::abs(*figures.mean)) / (3 * *figures.standardDeviation);
        }
        rows.push_back(std::move(one));
      });
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> firstPass;
  db.query(
      rankedRuns(where) +
          "SELECT per.setpoint, COUNT(*), SUM(per.passed) FROM (SELECT s.setpoint, s.run_id, MIN(" +
          passedOf("s") +
          ") AS passed FROM ranked f JOIN step s ON s.run_id = f.run_id WHERE f.place = 1 AND s.attempt = 1 "
          "GROUP BY s.setpoint, s.run_id) per GROUP BY per.setpoint",
      where.params, [&](const DbRow& row) {
        firstPass[textOf(row[0])] = {wholeOf(row[1]), wholeOf(row[2])};
      });
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.figures.setpoint != b.figures.setpoint)
      return setpointBefore(a.count, a.figures.setpoint, b.count, b.figures.setpoint);
    return a.figures.tolerance < b.figures.tolerance;
  });
  for (Row& row : rows) {
    auto found = firstPass.find(row.figures.setpoint);
    if (found != firstPass.end()) {
      row.figures.firstRuns = found->second.first;
      row.figures.firstPassed = found->second.second;
      row.figures.firstPassYield = share(row.figures.firstPassed, row.figures.firstRuns);
    }
    stats.setpoints.push_back(std::move(row.figures));
  }
}

void stationFigures(results::ResultsDb& db, const Where& where, Stats& stats) {
  std::map<std::string, StationFigures> stations;
  db.query("SELECT COALESCE(r.station, ''), COUNT(*), COUNT(DISTINCT COALESCE(r.serial, r.run_id)), SUM(" +
               passedOf("r") +
               "), SUM(CASE WHEN r.verdict = 'fail' THEN 1 ELSE 0 END), SUM(CASE WHEN r.verdict = 'error' "
               "THEN 1 ELSE 0 "
               "END), SUM(CASE WHEN r.verdict = 'aborted' THEN 1 ELSE 0 END), SUM(CASE WHEN r.end_seq IS "
               "NULL THEN 1 "
               "ELSE 0 END) FROM run r" +
               where.sql + " GROUP BY COALESCE(r.station, '')",
           where.params, [&](const DbRow& row) {
             StationFigures& figures = stations[textOf(row[0])];
             figures.station = textOf(row[0]);
             figures.runs = wholeOf(row[1]);
             figures.units = wholeOf(row[2]);
             figures.passed = wholeOf(row[3]);
             figures.failed = wholeOf(row[4]);
             figures.errors = wholeOf(row[5]);
             figures.aborted = wholeOf(row[6]);
             figures.unfinished = wholeOf(row[7]);
           });
  db.query(rankedRuns(where) + "SELECT COALESCE(station, ''), COUNT(*), SUM(" + passedOf("ranked") +
               ") FROM ranked WHERE place = 1 GROUP BY COALESCE(station, '')",
           where.params, [&](const DbRow& row) {
             StationFigures& figures = stations[textOf(row[0])];
             figures.firstRuns = wholeOf(row[1]);
             figures.firstPassed = wholeOf(row[2]);
             figures.firstPassYield = share(figures.firstPassed, figures.firstRuns);
           });
  db.query("SELECT COALESCE(r.station, ''), r.failure, MIN(r.failure_text), COUNT(*) FROM run r" + where.sql +
               " AND r.failure IS NOT NULL GROUP BY COALESCE(r.station, ''), r.failure",
           where.params, [&](const DbRow& row) {
             stations[textOf(row[0])].failures.push_back({wholeOf(row[1]), textOf(row[2]), wholeOf(row[3])});
           });
  for (auto& [name, figures] : stations) {
    std::sort(figures.failures.begin(), figures.failures.end(),
              [](const FailureCount& a, const FailureCount& b) {
                return std::tie(b.runs, a.number) < std::tie(a.runs, b.number);
              });
    stats.stations.push_back(std::move(figures));
  }
}

}  // namespace

Stats resultStats(results::ResultsDb& db, const RunFilter& filter) {
  const Where where = whereOf(filter);
  Stats stats;
  setpointFigures(db, where, stats);
  stationFigures(db, where, stats);
  return stats;
}

}  // namespace mkq::report
