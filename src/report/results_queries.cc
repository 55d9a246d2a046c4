/*
 * Answers questions about stored runs with SQL and finishes the rows in memory, where setpoints
 * are ordered by their count and derived figures are worked out. unitHistory and unitDrift each
 * look at one serial. resultStats builds the filter's WHERE clause and picks each unit's first run
 * once, then hands both to setpointFigures and stationFigures, so that the two agree on which run
 * was first. Totals over setpoints come from stored day and run summaries where possible, added
 * together under a key of setpoint and tolerance.
 */
#include "report/results_queries.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

// Keeps a null apart from an empty text, which stays a value.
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
  // The always-true condition lets every further one be appended with AND. firstRunCandidates cuts
  // this prefix off by its length, so the two texts must change together.
  Where where{" WHERE 1 = 1", {}};
  // The value is pushed first, so the new size is its parameter number. A filter with only a
  // station and an end time gives "AND r.station = $1 AND r.start_epoch_ms < $2". The end is
  // exclusive, so adjoining windows share no run.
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
  // By count 90 comes before 100, where the bytes would put "100" first. Equal counts fall through
  // to the bytes, so differing texts still have a fixed order.
  if (countA && countB && *countA != *countB) return *countA < *countB;
  if (countA.has_value() != countB.has_value()) return countA.has_value();
  return a < b;
}

// The % stands for the table alias that passedOf fills in. A marginal verdict counts as passed,
// and a null one falls to ELSE and counts 0.
constexpr const char* kPassed = "CASE WHEN %.verdict IN ('pass', 'marginal') THEN 1 ELSE 0 END";

std::string passedOf(const char* alias) {
  std::string text = kPassed;
  text.replace(text.find('%'), 1, alias);
  return text;
}

// No share is given for an empty whole, so "nothing to judge" is not mistaken for a yield of 0.
std::optional<double> share(std::int64_t part, std::int64_t whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

std::vector<HistoryRun> unitHistory(results::ResultsDb& db, const std::string& serial) {
  std::vector<HistoryRun> runs;
  // Maps a run's id to its position in `runs`. A position stays right when the vector grows and
  // moves its elements, which a pointer would not.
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
        // Must come before the push_back, while size() is still the position this run will take.
        index[run.runId] = runs.size();
        runs.push_back(std::move(run));
      });
  db.query(
      "SELECT s.run_id, s.step_number, s.attempt, s.setpoint, s.direction, s.deviation, s.verdict, "
      "s.tolerance, "
      "s.marginal FROM run r JOIN step s ON s.run_id = r.run_id WHERE r.serial = $1 AND s.retried = 0",
      {serial}, [&](const DbRow& row) {
        auto found = index.find(textOf(row[0]));
        // The steps come from a second query, so one whose run the first did not return is
        // skipped.
        if (found == index.end()) return;
        HistoryStep step;
        step.number = wholeOf(row[1]);
        // Only the attempt that was not retried is selected, so its number serves as the count of
        // attempts.
        step.attempts = wholeOf(row[2]);
        step.setpoint = textOf(row[3]);
        step.direction = optionalText(row[4]);
        step.deviation = optionalWhole(row[5]);
        step.verdict = textOf(row[6]);
        if (!isNull(row[7])) step.tolerance = realOf(row[7]);
        if (!isNull(row[8])) step.marginal = realOf(row[8]);
        runs[found->second].steps.push_back(std::move(step));
      });
  // The step query asks for no order, so the steps are put in order here.
  for (HistoryRun& run : runs)
    std::sort(run.steps.begin(), run.steps.end(),
              [](const HistoryStep& a, const HistoryStep& b) { return a.number < b.number; });
  return runs;
}

std::vector<DriftPoint> unitDrift(results::ResultsDb& db, const std::string& serial,
                                  const std::optional<std::string>& setpoint) {
  // `count` and `startMs` are kept beside the point for the sort below.
  struct Found {
    DriftPoint point;
    std::optional<std::int64_t> count, startMs;
  };
  std::vector<Found> found;
  DbParams params{serial};
  // One row for each setpoint and run, with the mean of its last attempts. Steps without a
  // deviation are left out by the WHERE clause, so COUNT(*) is the number of values behind the
  // mean.
  std::string sql =
      "SELECT s.setpoint, MIN(s.setpoint_count), r.run_id, r.start_time, r.start_epoch_ms, r.station, "
      "COUNT(*), "
      "AVG(CAST(s.deviation AS DOUBLE PRECISION)) FROM run r JOIN step s ON s.run_id = r.run_id "
      "WHERE r.serial = $1 AND s.retried = 0 AND s.deviation IS NOT NULL";
  if (setpoint) {
    // The serial is already $1, so the setpoint must be pushed second.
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
  // Brings the points of a setpoint together, oldest first, which the loop below relies on. A run
  // without a start time sorts before those that have one, and runs starting at once go by id.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.point.setpoint != b.point.setpoint)
      return setpointBefore(a.count, a.point.setpoint, b.count, b.point.setpoint);
    return std::tie(a.startMs, a.point.runId) < std::tie(b.startMs, b.point.runId);
  });
  std::vector<DriftPoint> points;
  double first = 0;
  for (Found& one : found) {
    DriftPoint& point = one.point;
    // The first point of each setpoint becomes the base for those after it. Deviations 2, 2.5 and
    // 1.5 give changes 0, 0.5 and -0.5.
    if (points.empty() || point.setpoint != points.back().setpoint) first = point.deviation;
    point.change = point.deviation - first;
    points.push_back(std::move(point));
  }
  return points;
}

namespace {

// 24 × 60 × 60 × 1000. Dividing epoch milliseconds by it gives the day number, so days begin at
// midnight UTC.
constexpr std::int64_t kDayMs = 86'400'000;

// The figures added up at one setpoint and tolerance, from the days or
// from the runs.
struct Sums {
  std::optional<std::int64_t> count;  // the setpoint as a count, for ordering
  // A count, a sum and a sum of squares are enough for mean and spread, and they can be added
  // across days and runs, which means and deviations cannot. As whole numbers they add up without
  // rounding.
  std::int64_t steps = 0, measured = 0, deviationSum = 0, deviationSquares = 0;
};
using SetpointKey = std::pair<std::string, double>;  // the setpoint and its tolerance (-1: none)

// Every query that feeds this must select setpoint, tolerance, count, steps, measured, sum and
// squares in this order. Values are added to what is there, so several queries can fill one map; a
// new key starts from zeros.
void addSums(const DbRow& row, std::map<SetpointKey, Sums>& sums) {
  Sums& into = sums[{textOf(row[0]), realOf(row[1])}];
  // The first known count is kept; a later row without one does not clear it.
  if (!isNull(row[2]) && !into.count) into.count = wholeOf(row[2]);
  into.steps += wholeOf(row[3]);
  into.measured += wholeOf(row[4]);
  into.deviationSum += wholeOf(row[5]);
  into.deviationSquares += wholeOf(row[6]);
}

// The plan and station of a filter over the days or the runs' summaries:
// `alias`.plan_name and `alias`.station as the table names them.
Where placeOf(const RunFilter& filter, const char* plan, const char* station, DbParams params = {}) {
  // Parameters passed in keep their places and the filter's follow them. With the two ends of a
  // range given, a station becomes $3, while the range text can go on using $1 and $2. `plan` and
  // `station` are column names put into the SQL as they are, so they must be this file's own.
  Where where{"", std::move(params)};
  auto add = [&where](const char* column, const std::string& value) {
    where.params.emplace_back(value);
    where.sql += std::string(" AND ") + column + " = $" + std::to_string(where.params.size());
  };
  if (filter.plan) add(plan, *filter.plan);
  if (filter.station) add(station, *filter.station);
  return where;
}

// The last attempts' figures over the runs a filter takes: whole days from
// day_setpoint, the parts of days at the window's ends from the runs'
// own summaries.
std::map<SetpointKey, Sums> lastAttemptSums(results::ResultsDb& db, const RunFilter& filter) {
  std::map<SetpointKey, Sums> sums;
  const std::string columns =
      "setpoint, tolerance, MIN(setpoint_count), SUM(steps), SUM(measured), SUM(deviation_sum), "
      "SUM(deviation_squares)";
  // `range` must number its parameters from $1 in the order of `params`, since placeOf counts on
  // from there.
  const auto fromDays = [&](const std::string& range, DbParams params) {
    Where where = placeOf(filter, "plan_name", "station", std::move(params));
    db.query("SELECT " + columns + " FROM day_setpoint WHERE 1 = 1" + range + where.sql +
                 " GROUP BY setpoint, tolerance",
             where.params, [&](const DbRow& row) { addSums(row, sums); });
  };
  const auto fromRuns = [&](std::int64_t fromMs, std::int64_t toMs) {
    // A window that begins or ends exactly on a day leaves an empty part, which needs no query.
    if (fromMs >= toMs) return;
    Where where = placeOf(filter, "r.plan_name", "r.station", {fromMs, toMs});
    db.query(
        "SELECT p.setpoint, p.tolerance, MIN(p.setpoint_count), SUM(p.steps), SUM(p.measured), "
        "SUM(p.deviation_sum), SUM(p.deviation_squares) FROM run r JOIN run_setpoint p ON p.run_id = "
        "r.run_id WHERE r.start_epoch_ms >= $1 AND r.start_epoch_ms < $2" +
            where.sql + " GROUP BY p.setpoint, p.tolerance",
        where.params, [&](const DbRow& row) { addSums(row, sums); });
  };
  if (!filter.sinceMs && !filter.untilMs) {
    fromDays("", {});
    // Steps whose run's start is not in the store are in no day: with no
    // window and no station or plan to ask for, they count all the same.
    if (!filter.plan && !filter.station)
      db.query(
          "SELECT setpoint, COALESCE(tolerance, -1), MIN(setpoint_count), SUM(CASE WHEN retried = 0 THEN "
          "1 ELSE 0 END), SUM(CASE WHEN retried = 0 AND deviation IS NOT NULL THEN 1 ELSE 0 END), "
          "SUM(CASE WHEN retried = 0 THEN COALESCE(deviation, 0) ELSE 0 END), SUM(CASE WHEN retried = 0 "
          "THEN COALESCE(deviation * deviation, 0) ELSE 0 END) FROM step WHERE summarized = 1 GROUP BY "
          "setpoint, COALESCE(tolerance, -1)",
          {}, [&](const DbRow& row) { addSums(row, sums); });
    return sums;
  }
  // A start before the epoch is raised to 0, because whole division rounds toward zero and would
  // misplace negative days.
  const std::int64_t since = std::max<std::int64_t>(filter.sinceMs.value_or(0), 0);
  const std::int64_t until = filter.untilMs.value_or(std::numeric_limits<std::int64_t>::max());
  // Rounded up, while endDay is rounded down. From 100,000,000 to 300,000,000 ms firstDay is 2 and
  // endDay is 3: day 2 is read whole, and the runs supply 100,000,000 to 172,800,000 and
  // 259,200,000 to 300,000,000.
  const std::int64_t firstDay = (since + kDayMs - 1) / kDayMs;  // the first that begins in the window
  const std::int64_t endDay = until / kDayMs;                   // the days before it end in it
  // No whole day fits in the window, as from 100,000,000 to 200,000,000 ms, where both are 2.
  // Reading the two ends separately would then be wrong, so the runs supply it in one piece.
  if (firstDay >= endDay) {
    fromRuns(since, until);
    return sums;
  }
  fromDays(" AND day >= $1 AND day < $2", {firstDay, endDay});
  fromRuns(since, firstDay * kDayMs);
  // Without an end time endDay is the greatest possible day, and there is no part of a day after
  // it to read.
  if (endDay < std::numeric_limits<std::int64_t>::max() / kDayMs) fromRuns(endDay * kDayMs, until);
  return sums;
}

// How many units ran each setpoint among the runs a filter takes.
std::map<SetpointKey, std::int64_t> unitsAt(results::ResultsDb& db, const RunFilter& filter,
                                            const Where& where) {
  std::map<SetpointKey, std::int64_t> units;
  const auto take = [&units](const DbRow& row) {
    // Added rather than set, as without a window two queries may both have units for a key.
    units[{textOf(row[0]), realOf(row[1])}] += wholeOf(row[2]);
  };
  // Within a window units are counted from the runs themselves: a unit that ran on two days is one
  // unit, so counts per day could not be added up. A run without a serial counts under its own id.
  if (filter.sinceMs || filter.untilMs) {
    db.query(
        "SELECT p.setpoint, p.tolerance, COUNT(DISTINCT COALESCE(r.serial, r.run_id)) FROM run r JOIN "
        "run_setpoint p ON p.run_id = r.run_id" +
            where.sql + " GROUP BY p.setpoint, p.tolerance",
        where.params, take);
    return units;
  }
  const Where place = placeOf(filter, "plan_name", "station");
  db.query("SELECT setpoint, tolerance, COUNT(DISTINCT unit) FROM unit_setpoint WHERE 1 = 1" + place.sql +
               " GROUP BY setpoint, tolerance",
           place.params, take);
  // Runs whose start is not in the store: each a unit of its own.
  if (!filter.plan && !filter.station)
    db.query(
        "SELECT setpoint, COALESCE(tolerance, -1), COUNT(DISTINCT run_id) FROM step WHERE summarized = 1 "
        "AND retried = 0 GROUP BY setpoint, COALESCE(tolerance, -1)",
        {}, take);
  return units;
}

// Each unit's first run among those a filter takes (the earliest start, of
// two at once the lower id): a unit is its serial, and a run that names
// none is a unit of its own. The SQL of every candidate: the runs at their
// unit's earliest start.
std::string firstRunCandidates(const Where& where) {
  // The filter is applied in all three places: in finding the earliest start, to the runs joined
  // to it, and to the runs without a serial. Without the second, a run of the same unit and start
  // but of another station could slip in. There only the " AND ..." part is used, since it
  // continues the ON condition. Parameters are numbered, so the same list serves every repeat. Two
  // runs of a unit that start at once both come out, and firstRuns chooses between them.
  return "SELECT r.run_id, COALESCE(r.serial, r.run_id) AS unit, COALESCE(r.station, '') AS station, "
         "COALESCE(r.verdict, '') AS verdict FROM run r JOIN (SELECT r.serial AS serial, "
         "MIN(r.start_epoch_ms) "
         "AS first FROM run r" +
         where.sql + " AND r.serial IS NOT NULL GROUP BY r.serial) f ON r.serial = f.serial AND " +
         "r.start_epoch_ms = f.first" + where.sql.substr(std::string(" WHERE 1 = 1").size()) +
         " UNION ALL SELECT r.run_id, r.run_id, COALESCE(r.station, ''), COALESCE(r.verdict, '') FROM run r" +
         where.sql + " AND r.serial IS NULL";
}

struct FirstRun {
  std::string station;  // empty: none named
  bool passed = false;  // its verdict pass or marginal
};

// By run id, one for each unit.
std::map<std::string, FirstRun> firstRuns(results::ResultsDb& db, const Where& where) {
  // Rows may come in any order, so the lowest id seen for each unit is kept, and `runs` holds
  // every candidate until the choice is settled.
  std::map<std::string, std::string> chosen;  // unit: its first run's id
  std::map<std::string, FirstRun> runs;
  db.query(firstRunCandidates(where), where.params, [&](const DbRow& row) {
    const std::string run = textOf(row[0]), unit = textOf(row[1]);
    runs[run] = FirstRun{textOf(row[2]), textOf(row[3]) == "pass" || textOf(row[3]) == "marginal"};
    auto found = chosen.find(unit);
    if (found == chosen.end() || run < found->second) chosen[unit] = run;
  });
  std::map<std::string, FirstRun> first;
  // Candidates that lost a tie are dropped here, which leaves exactly one run for each unit.
  for (const auto& [unit, run] : chosen) first[run] = runs[run];
  return first;
}

// Turns the key's -1 back into "no tolerance".
std::optional<double> tolerance(double key) {
  if (key < 0) return std::nullopt;
  return key;
}

void setpointFigures(results::ResultsDb& db, const RunFilter& filter, const Where& where,
                     const std::map<std::string, FirstRun>& first, Stats& stats) {
  const std::map<SetpointKey, Sums> sums = lastAttemptSums(db, filter);
  const std::map<SetpointKey, std::int64_t> units = unitsAt(db, filter, where);
  // Of the units' first runs, per setpoint: those that had it, and those
  // whose first attempts at it all passed.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> firstPass;
  // Grouped by run as well as setpoint, so that each run adds at most one to the counts below,
  // even where it had the setpoint at several tolerances.
  db.query("SELECT f.run_id, p.setpoint, SUM(p.first_attempts), SUM(p.first_passed) FROM (" +
               firstRunCandidates(where) +
               ") f JOIN run_setpoint p ON p.run_id = f.run_id GROUP BY f.run_id, p.setpoint",
           where.params, [&](const DbRow& row) {
             // The candidates still include runs that lost a tie, so they are checked against
             // `first`. A run with no first attempt at the setpoint says nothing about it.
             if (!first.count(textOf(row[0])) || wholeOf(row[2]) == 0) return;
             auto& [runs, passed] = firstPass[textOf(row[1])];
             ++runs;
             // Three first attempts of which two passed count as a run, but not as a passed one.
             passed += wholeOf(row[3]) == wholeOf(row[2]) ? 1 : 0;
           });
  struct Row {
    SetpointStats figures;
    std::optional<std::int64_t> count;
  };
  std::vector<Row> rows;
  for (const auto& [key, sum] : sums) {
    // Steps are counted by their last attempts, so a setpoint that has none gets no row.
    if (sum.steps == 0) continue;
    Row one{{}, sum.count};
    SetpointStats& figures = one.figures;
    figures.setpoint = key.first;
    figures.tolerance = tolerance(key.second);
    auto counted = units.find(key);
    figures.units = counted == units.end() ? 0 : counted->second;
    figures.steps = sum.steps;
    figures.measured = sum.measured;
    const double n = static_cast<double>(figures.measured);
    const auto total = static_cast<double>(sum.deviationSum);
    if (figures.measured > 0) figures.mean = total / n;
    // The spread needs two values, as it divides by n - 1. Deviations 1, 2 and 3 have sum 6 and
    // squares 14: the variance is (14 - 36 / 3) / 2 = 1. With mean 2 and a tolerance of 8, Cpk is
    // (8 - 2) / 3 = 2; it is negative when the mean lies outside the tolerance. The floor of 0
    // keeps a rounding error from giving sqrt a negative number.
    if (figures.measured > 1) {
      const double variance =
          std::max(0.0, (static_cast<double>(sum.deviationSquares) - total * total / n) / (n - 1));
      figures.standardDeviation = std::sqrt(variance);
      // Against the tolerance either side of the setpoint: how many
      // three-sigma spreads fit between the mean and the nearer limit.
      if (figures.tolerance && variance > 0)
        figures.cpk = (*figures.tolerance - std::abs(*figures.mean)) / (3 * *figures.standardDeviation);
    }
    // Looked up by setpoint alone, so rows of one setpoint at different tolerances carry the same
    // first-pass figures.
    auto found = firstPass.find(figures.setpoint);
    if (found != firstPass.end()) {
      figures.firstRuns = found->second.first;
      figures.firstPassed = found->second.second;
      figures.firstPassYield = share(figures.firstPassed, figures.firstRuns);
    }
    rows.push_back(std::move(one));
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.figures.setpoint != b.figures.setpoint)
      return setpointBefore(a.count, a.figures.setpoint, b.count, b.figures.setpoint);
    // At one setpoint the row without a tolerance comes first, then the narrower ones.
    return a.figures.tolerance < b.figures.tolerance;
  });
  for (Row& row : rows) stats.setpoints.push_back(std::move(row.figures));
}

void stationFigures(results::ResultsDb& db, const Where& where, const std::map<std::string, FirstRun>& first,
                    Stats& stats) {
  // Three sources fill this map: the counts of runs, the units' first runs and the failures. All
  // use the empty name for a run without a station, so their figures meet in one entry.
  std::map<std::string, StationFigures> stations;
  db.query("SELECT COALESCE(r.station, ''), COUNT(*), COUNT(DISTINCT COALESCE(r.serial, r.run_id)), SUM(" +
               passedOf("r") +
               "), SUM(CASE WHEN r.verdict = 'fail' THEN 1 ELSE 0 END), SUM(CASE WHEN r.verdict = 'error' "
               "THEN 1 ELSE 0 END), SUM(CASE WHEN r.verdict = 'aborted' THEN 1 ELSE 0 END), SUM(CASE WHEN "
               "r.end_seq IS NULL THEN 1 ELSE 0 END) FROM run r" +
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
             // Decided by end_seq alone, whatever the verdict.
             figures.unfinished = wholeOf(row[7]);
           });
  for (const auto& [run, firstRun] : first) {
    // A unit counts at the station of its first run only: failing at one and later passing at
    // another, it lowers the first-pass yield of the first and leaves the second's alone.
    StationFigures& figures = stations[firstRun.station];
    figures.station = firstRun.station;
    ++figures.firstRuns;
    figures.firstPassed += firstRun.passed ? 1 : 0;
  }
  // Failures are grouped by number, and MIN picks one text where the same number came with
  // several.
  db.query("SELECT COALESCE(r.station, ''), r.failure, MIN(r.failure_text), COUNT(*) FROM run r" + where.sql +
               " AND r.failure IS NOT NULL GROUP BY COALESCE(r.station, ''), r.failure",
           where.params, [&](const DbRow& row) {
             stations[textOf(row[0])].failures.push_back({wholeOf(row[1]), textOf(row[2]), wholeOf(row[3])});
           });
  for (auto& [name, figures] : stations) {
    figures.firstPassYield = share(figures.firstPassed, figures.firstRuns);
    std::sort(figures.failures.begin(), figures.failures.end(),
              [](const FailureCount& a, const FailureCount& b) {
                // `a` and `b` are swapped for the runs but not for the number: most runs first,
                // then the lower number. Failures 7 and 3 with 5 runs each and 9 with 2 come out
                // as 3, 7, 9.
                return std::tie(b.runs, a.number) < std::tie(a.runs, b.number);
              });
    // The map yields the stations by the bytes of their names, the unnamed one first.
    stats.stations.push_back(std::move(figures));
  }
}

}  // namespace

Stats resultStats(results::ResultsDb& db, const RunFilter& filter) {
  const Where where = whereOf(filter);
  const std::map<std::string, FirstRun> first = firstRuns(db, where);
  Stats stats;
  setpointFigures(db, filter, where, first, stats);
  stationFigures(db, where, first, stats);
  return stats;
}

}  // namespace mkq::report
