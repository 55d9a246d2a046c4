// A plan run's results in the store, as a bench meets them: every object
// the log holds is stored once, with or without a log named; a store that
// cannot be used is refused before any port is touched; one that cannot be
// reached changes nothing of the run; and a run killed in its middle is
// caught up with at the next run's start, nothing lost and nothing twice.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "records/results_db.h"
#include "records/results_pending.h"
#include "records/results_target.h"
#include "support/harness.h"
#include "support/plan_scratch.h"
#include "support/results_logs.h"
#include "support/store_runs.h"
#include "support/text_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using mkq::results::PendingList;
using mkq::results::ResultsDb;
using mkq::results::SqliteDb;
using mkq::testing::contentOf;

class PlanResultsTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }

  std::vector<std::string> planRun(const std::string& plan, const std::vector<std::string>& devices,
                                   std::vector<std::string> options) const {
    std::vector<std::string> args = {MKQ_PROGRAM, "--plan", plan};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), devices.begin(), devices.end());
    return args;
  }

  std::vector<std::string> waiting(const std::string& store) const {
    return PendingList(mkq::results::defaultPendingPath()).logsFor(mkq::results::resultsTargetOf(store).key);
  }

  // The rows of the store at `store`, and of one made of `logs` alone.
  static std::string rows(const std::string& store) {
    ResultsDb db(SqliteDb(store, SqliteDb::Access::existing));
    return mkq::testing::storeDump(db);
  }
  std::string rowsOfImport(const std::vector<std::string>& logs) const {
    const std::string reference = path("reference-" + std::to_string(++references_) + ".db");
    std::vector<std::string> args = {"--pending", path("reference-pending.jsonl"), "--results", reference,
                                     "import"};
    args.insert(args.end(), logs.begin(), logs.end());
    SeparateStreams imported = resultsProgram(args);
    EXPECT_EQ(imported.status, 0) << imported.err;
    return rows(reference);
  }

  PlanScratch scratch_;
  mutable int references_ = 0;
};

// The default store, in the data directory: a unit alone and a bench of
// three with a log named store exactly what an import of their logs makes;
// a unit with none (into a store of its own here) has its log kept for the
// store only until its every object is stored.
TEST_F(PlanResultsTest, EveryObjectOfTheLogIsStoredOnceAndTheLogLeavesTheList) {
  const std::string store = mkq::results::defaultStorePath();
  const std::string unlogged = path("unlogged.db");
  const std::string plan = scratch_.writePlan(quickPlan(2));
  struct Case {
    const char* label;
    int units;
    bool logNamed;
  };
  std::vector<std::string> logs;
  for (const Case& c :
       {Case{"a unit alone", 1, true}, Case{"a bench of three", 3, true}, Case{"no log named", 1, false}}) {
    SimulatedUnits units(c.units);
    const std::string log = path(std::string("log-") + std::to_string(logs.size()) + ".jsonl");
    std::vector<std::string> options = {"--results", unlogged};
    if (c.logNamed) options = {"--log", log};
    SeparateStreams run = runSeparately(planRun(plan, units.devices(), options), "");
    EXPECT_EQ(run.status, 0) << c.label << ": " << run.out << run.err;
    EXPECT_EQ(run.err, "") << c.label;
    EXPECT_TRUE(waiting(c.logNamed ? store : unlogged).empty()) << c.label;
    if (c.logNamed) {
      logs.push_back(log);
      EXPECT_EQ(contentOf(log).find("unstored"), std::string::npos) << c.label;
    }
  }
  EXPECT_EQ(rows(store), rowsOfImport(logs));

  // The run without a log left nothing behind but its rows.
  EXPECT_TRUE(fs::is_empty(mkq::results::ownRunLogDirectory()));
  ResultsDb db(SqliteDb(unlogged, SqliteDb::Access::existing));
  std::int64_t runs = 0, steps = 0;
  db.query(
      "SELECT COUNT(*), SUM(steps_run), (SELECT COUNT(*) FROM step) FROM run WHERE verdict = 'pass' AND "
      "end_seq IS NOT NULL",
      {}, [&](const mkq::results::DbRow& row) {
        runs = mkq::results::wholeOf(row[0]);
        steps = mkq::results::wholeOf(row[1]) + mkq::results::wholeOf(row[2]);
      });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(steps, 4);
}

// A log named that cannot be read back (a device here, a pipe as well):
// the store's writer keeps the objects in a file of its own until they are
// all stored. And the store is a plan run's option alone.
TEST_F(PlanResultsTest, ALogThatCannotBeReadBackHasTheStoresOwnCopy) {
  const std::string store = path("results.db");
  SimulatedUnits units(2);
  SeparateStreams run = runSeparately(
      planRun(scratch_.writePlan(quickPlan(2)), units.devices(), {"--results", store, "--log", "/dev/null"}),
      "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(waiting(store).empty());
  EXPECT_TRUE(fs::is_empty(mkq::results::ownRunLogDirectory()));
  ResultsDb db(SqliteDb(store, SqliteDb::Access::existing));
  std::int64_t steps = 0, ends = 0;
  db.query("SELECT (SELECT COUNT(*) FROM step), COUNT(end_seq) FROM run", {},
           [&](const mkq::results::DbRow& row) {
             steps = mkq::results::wholeOf(row[0]);
             ends = mkq::results::wholeOf(row[1]);
           });
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(ends, 2);

  SeparateStreams dialogue = runSeparately({MKQ_PROGRAM, "--results", store, "/dev/null"}, "");
  EXPECT_EQ(dialogue.status, 2);
  EXPECT_EQ(dialogue.err.rfind("807qmk: option --results needs --plan\n", 0), 0U) << dialogue.err;
}

// Each refused with exit status 2 and the store named, before the log is
// made or the unit's port is opened.
TEST_F(PlanResultsTest, AStoreThatCannotBeUsedIsRefusedBeforeAnyPortIsTouched) {
  const std::string plan = scratch_.writePlan(quickPlan(1));
  const std::string foreign = path("foreign.db");
  {
    ResultsDb db(SqliteDb(foreign, SqliteDb::Access::create));
    db.execute("CREATE TABLE invoices (n INTEGER)");
  }
  const std::string newer = path("newer.db");
  ASSERT_EQ(resultsProgram({"--pending", path("p.jsonl"), "--results", newer, "import", "/dev/null"}).status,
            0);
  {
    ResultsDb db(SqliteDb(newer, SqliteDb::Access::existing));
    db.execute("INSERT INTO results_schema VALUES (99, 0, '807qmk-results', '9.9')");
  }
  const std::string corrupt = path("corrupt.db");
  std::ofstream(corrupt, std::ios::binary) << std::string(8192, 'x');
  const struct {
    std::string store, said;
  } cases[] = {
      {foreign, foreign + ": not a results store (it has tables of its own, such as invoices"},
      {newer, newer + ": the store has schema version 99, newer than this program's"},
      {corrupt, corrupt + ": not a SQLite database"},
      {path("log.jsonl"),
       "the results store " + path("log.jsonl") + " and the log file " + path("log.jsonl") + " are one file"},
  };
  for (const auto& c : cases) {
    UnitPort unit;
    SeparateStreams run =
        runSeparately(planRun(plan, {unit.path()}, {"--results", c.store, "--log", path("log.jsonl")}), "");
    EXPECT_EQ(run.status, 2) << c.store << ": " << run.err;
    EXPECT_EQ(run.err.rfind("807qmk: " + c.said, 0), 0U) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(unit.readQuiet(200), "") << c.store;
    EXPECT_FALSE(fs::exists(path("log.jsonl"))) << c.store;
  }
}

// A server that cannot be reached: the run's screen and status are those of
// a run without a store, a line on standard error and the log's end say
// so with the password masked, and the log waits for the store.
TEST_F(PlanResultsTest, AStoreThatCannotBeReachedChangesNothingOfTheRun) {
  const std::string plan = scratch_.writePlan(quickPlan(2));
  const std::string url = "postgresql://qa:hunter2@/results?host=" + scratch_.dir() + "&port=1";
  SimulatedUnits units(2, {"--unit", "2:--offset=5"});
  SeparateStreams without = runSeparately(
      planRun(plan, units.devices(), {"--results", "none", "--log", path("without.jsonl")}), "");
  SeparateStreams with =
      runSeparately(planRun(plan, units.devices(), {"--results", url, "--log", path("with.jsonl")}), "");
  EXPECT_EQ(without.status, 1) << without.err;
  EXPECT_EQ(with.status, without.status) << with.err;
  EXPECT_EQ(with.out.substr(with.out.rfind("verdict")), without.out.substr(without.out.rfind("verdict")));
  EXPECT_EQ(without.err, "");
  EXPECT_EQ(with.err.rfind("807qmk: not every result is stored: postgresql://qa:***@/results?host=", 0), 0U)
      << with.err;
  EXPECT_NE(with.err.find(path("with.jsonl") + " waits for the store"), std::string::npos) << with.err;
  const std::string log = contentOf(path("with.jsonl"));
  EXPECT_EQ(mkq::testing::occurrences(log, "\"unstored\":\"postgresql://qa:***@"), 2U) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(with.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(waiting(url), std::vector<std::string>{path("with.jsonl")});
  EXPECT_TRUE(waiting(mkq::results::defaultStorePath()).empty());
}

// Killed between two steps of three units' runs: the next run on the same
// log (a bench uses one all day) puts in what the killed one had not
// stored, at its start and while it runs, and takes the log off the list.
TEST_F(PlanResultsTest, ARunKilledMidwayIsCaughtUpWithAtTheNextRunsStart) {
  const std::string store = path("results.db");
  const std::string log = path("log.jsonl");
  const std::string plan = scratch_.writePlan(quickPlan(8));
  {
    SimulatedUnits units(3);
    BackgroundRun run(planRun(plan, units.devices(), {"--results", store, "--log", log}));
    for (int i = 0; i < 3000 && recordsIn(log, "step") < 6; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.wait().status, 128 + SIGKILL);
  }
  EXPECT_EQ(waiting(store), std::vector<std::string>{log});
  const std::size_t killedSteps = recordsIn(log, "step");
  ASSERT_LT(killedSteps, 24U) << "the run ended before it was killed";

  SimulatedUnits unit(1);
  SeparateStreams next = runSeparately(planRun(scratch_.writePlan(quickPlan(1), "next.toml"), unit.devices(),
                                               {"--results", store, "--log", log}),
                                       "");
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_TRUE(waiting(store).empty());
  const std::string stored = rows(store);
  EXPECT_EQ(stored, rowsOfImport({log}));

  EXPECT_EQ(resultsProgram({"--results", store, "sync"}).out, "no log waits for " + store + "\n");
  SeparateStreams again = resultsProgram({"--results", store, "import", log});
  EXPECT_NE(again.out.find(" 0 new"), std::string::npos) << again.out;
  EXPECT_EQ(rows(store), stored);
}

}  // namespace
}  // namespace e2e
