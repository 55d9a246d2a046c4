// 807qmk-results against a real PostgreSQL server that each test starts for
// itself: the same answers as on SQLite, nothing lost when the server dies
// in the middle of an import, several importers at once, and a password
// that never shows.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "records/results_db.h"
#include "records/results_pending.h"
#include "records/results_target.h"
#include "support/harness.h"
#include "support/postgres_server.h"
#include "support/results_logs.h"
#include "support/store_runs.h"
#include "support/text_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using mkq::results::PendingList;
using mkq::results::PostgresDb;
using mkq::results::ResultsDb;

class ResultsPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.unavailable().empty()) GTEST_SKIP() << server_.unavailable() << ": no PostgreSQL test";
    char dir[] = "/tmp/807qmk-results-pg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // 807qmk-results with `args`, its list of waiting logs in the scratch directory.
  SeparateStreams results(std::vector<std::string> args) const {
    args.insert(args.begin(), {MKQ_RESULTS, "--pending", path("pending.jsonl")});
    return runSeparately(args, "");
  }

  ResultsDb connect(const std::string& database = "postgres") const {
    return ResultsDb(PostgresDb(server_.connection(database), "test", {}));
  }

  std::int64_t steps(const std::string& database = "postgres") const {
    std::int64_t count = -1;
    try {
      connect(database).query("SELECT COUNT(*) FROM step", {}, [&count](const mkq::results::DbRow& row) {
        count = mkq::results::wholeOf(row[0]);
      });
    } catch (const mkq::results::StoreError&) {
      // not there yet, or the server is down
    }
    return count;
  }

  mkq::testing::PostgresServer server_;
  std::string dir_;
};

TEST_F(ResultsPostgresTest, AnImportIsStoredOnceAndAnsweredAsOnSqlite) {
  const std::string log = path("runs.jsonl");
  const std::int64_t objects = mkq::testing::writeFormat3Log(log, 40, 12);
  const std::string server = server_.connection();
  const std::string file = path("results.db");

  SeparateStreams first = results({"--results", server, "import", log});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, log + ": " + std::to_string(objects) + " objects, " + std::to_string(objects) +
                           " new, 0 already stored\n");
  ResultsDb db = connect();
  EXPECT_EQ(mkq::testing::objectsOfStore(db), mkq::testing::objectsOfLog(log));
  const std::string rows = mkq::testing::storeDump(db);
  SeparateStreams again = results({"--results", server, "import", log});
  EXPECT_EQ(again.out, log + ": " + std::to_string(objects) + " objects, 0 new, " + std::to_string(objects) +
                           " already stored\n");
  EXPECT_EQ(mkq::testing::storeDump(db), rows);

  ASSERT_EQ(results({"--results", file, "import", log}).status, 0);
  for (const std::vector<std::string>& question : {std::vector<std::string>{"history", "SN-0003"},
                                                   {"drift", "SN-0003", "--setpoint", "000500"},
                                                   {"stats", "--station", "bench-2"},
                                                   {"stats", "--since", "2026-05-28", "--format", "json"},
                                                   {"history", "SN-0004", "--format", "csv"}}) {
    std::vector<std::string> onServer = {"--results", server}, onFile = {"--results", file};
    onServer.insert(onServer.end(), question.begin(), question.end());
    onFile.insert(onFile.end(), question.begin(), question.end());
    SeparateStreams a = results(onServer), b = results(onFile);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_GT(a.out.size(), 100U) << question[0];
    EXPECT_EQ(a.out, b.out) << question[0] << " differs between the engines";
  }
}

// The server dies as in a crash while an import is under way: what was
// committed stays, the import says the log waits, and sync (twice, and an
// import after it) leaves the store holding exactly the log's objects.
TEST_F(ResultsPostgresTest, AServerKilledMidImportLosesNothingOnceSynced) {
  const std::string log = path("runs.jsonl");
  mkq::testing::writeFormat3Log(log, 2500, 12);
  const std::string server = server_.connection();
  SeparateStreams interrupted;
  std::thread import([&] { interrupted = results({"--results", server, "import", log}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (steps() <= 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  server_.kill();
  import.join();
  ASSERT_EQ(interrupted.status, 3) << "the import ended before the server was killed: " << interrupted.out;
  EXPECT_NE(interrupted.err.find("waits for the store: run 807qmk-results sync"), std::string::npos)
      << interrupted.err;
  EXPECT_EQ(PendingList(path("pending.jsonl")).logsFor(mkq::results::resultsTargetOf(server).key),
            std::vector<std::string>{log});

  ASSERT_TRUE(server_.start());
  const std::int64_t committed = steps();
  EXPECT_GT(committed, 0) << "what was committed before the crash is there after it";
  SeparateStreams sync = results({"--results", server, "sync"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  ResultsDb db = connect();
  EXPECT_EQ(mkq::testing::objectsOfStore(db), mkq::testing::objectsOfLog(log));
  const std::string rows = mkq::testing::storeDump(db);

  SeparateStreams nothing = results({"--results", server, "sync"});
  EXPECT_EQ(nothing.out, "no log waits for " + server + "\n");
  SeparateStreams again = results({"--results", server, "import", log});
  EXPECT_NE(again.out.find(" 0 new"), std::string::npos) << again.out;
  EXPECT_EQ(mkq::testing::storeDump(db), rows);
}

// Two benches import at once into a database neither has used: one makes
// the schema while the other waits, and the log both import is stored once.
TEST_F(ResultsPostgresTest, TwoImportersAtOnceShareOneServer) {
  ASSERT_TRUE(server_.execute("CREATE DATABASE fleet"));
  const std::string server = server_.connection("fleet");
  std::vector<std::string> logs;
  std::multiset<std::string> expected;
  for (int i = 1; i <= 3; ++i) {
    logs.push_back(path("bench-" + std::to_string(i) + ".jsonl"));
    mkq::testing::writeFormat3Log(logs.back(), 150, 10, static_cast<std::uint64_t>(i));
    expected.merge(mkq::testing::objectsOfLog(logs.back()));
  }
  SeparateStreams a, b;
  std::thread first([&] { a = results({"--results", server, "import", logs[0], logs[2]}); });
  std::thread second([&] { b = results({"--results", server, "import", logs[1], logs[2]}); });
  first.join();
  second.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  ResultsDb db = connect("fleet");
  EXPECT_EQ(mkq::testing::objectsOfStore(db), expected);
}

TEST_F(ResultsPostgresTest, APasswordNeverShowsAndTroubleIsNamed) {
  const std::string log = path("run.jsonl");
  mkq::testing::writeFormat3Log(log, 1, 2);
  // The server has no socket at port 1: the store cannot be reached.
  const std::string url = "postgresql://results:hunter2@/postgres?host=" + dir_ + "&port=1";
  SeparateStreams unreachable = results({"--results", url, "import", log});
  EXPECT_EQ(unreachable.status, 3);
  EXPECT_EQ(unreachable.err.find("hunter2"), std::string::npos) << unreachable.err;
  EXPECT_NE(unreachable.err.find("postgresql://results:***@/postgres?host="), std::string::npos)
      << unreachable.err;
  EXPECT_EQ(PendingList(path("pending.jsonl")).logsFor(mkq::results::resultsTargetOf(url).key),
            std::vector<std::string>{log});

  ASSERT_TRUE(server_.execute("CREATE DATABASE other"));
  ASSERT_TRUE(server_.execute("CREATE TABLE invoices (n integer)", "other"));
  SeparateStreams foreign = results({"--results", server_.connection("other"), "import", log});
  EXPECT_EQ(foreign.status, 2);
  EXPECT_NE(foreign.err.find("not a results store (it has tables of its own, such as invoices"),
            std::string::npos)
      << foreign.err;

  ASSERT_TRUE(server_.execute("CREATE DATABASE frozen"));
  ASSERT_TRUE(server_.execute("ALTER DATABASE frozen SET default_transaction_read_only = on"));
  SeparateStreams readOnly = results({"--results", server_.connection("frozen"), "import", log});
  EXPECT_EQ(readOnly.status, 2);
  EXPECT_NE(readOnly.err.find("the store is read-only"), std::string::npos) << readOnly.err;
}

// Plan runs storing into the server as they go (the list of waiting logs
// the default one, as for every plan run).
class PlanOnPostgresTest : public ResultsPostgresTest {
 protected:
  std::vector<std::string> planRun(const std::string& plan, const std::vector<std::string>& devices,
                                   const std::string& store, const std::string& log,
                                   std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {MKQ_PROGRAM, "--plan", plan, "--results", store, "--log", log};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), devices.begin(), devices.end());
    return args;
  }
  std::vector<std::string> waiting(const std::string& store) const {
    return PendingList(mkq::results::defaultPendingPath()).logsFor(mkq::results::resultsTargetOf(store).key);
  }
  std::string plan(int steps) const {
    std::string file = path("plan-" + std::to_string(steps) + ".toml");
    std::ofstream(file) << quickPlan(steps);
    return file;
  }
  // The rows of database `database`, and of a fresh one made of `logs` alone.
  std::string rows(const std::string& database) const {
    ResultsDb db = connect(database);
    return mkq::testing::storeDump(db);
  }
  std::string rowsOfImport(const std::vector<std::string>& logs) const {
    const std::string database = "reference" + std::to_string(++references_);
    EXPECT_TRUE(server_.execute("CREATE DATABASE " + database));
    std::vector<std::string> args = {"--results", server_.connection(database), "import"};
    args.insert(args.end(), logs.begin(), logs.end());
    SeparateStreams imported = results(args);
    EXPECT_EQ(imported.status, 0) << imported.err;
    return rows(database);
  }
  // Once sync has put in what waited: the rows are the log's, and neither
  // a second sync nor an import of the log changes one of them.
  void expectSyncedOnce(const std::string& store, const std::vector<std::string>& logs) const {
    SeparateStreams sync = resultsProgram({"--results", store, "sync"});
    EXPECT_EQ(sync.status, 0) << sync.err;
    const std::string stored = rows("postgres");
    EXPECT_EQ(stored, rowsOfImport(logs));
    EXPECT_EQ(resultsProgram({"--results", store, "sync"}).out, "no log waits for " + store + "\n");
    for (const std::string& log : logs) {
      SeparateStreams again = resultsProgram({"--results", store, "import", log});
      EXPECT_NE(again.out.find(" 0 new"), std::string::npos) << again.out;
    }
    EXPECT_EQ(rows("postgres"), stored);
  }
  void waitForSteps(const std::string& log, std::size_t count) const {
    for (int i = 0; i < 6000 && recordsIn(log, "step") < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  mutable int references_ = 0;
};

// The server dies as in a crash while 16 units store their steps, and comes
// back before they are done: the run goes on to its verdict, says what it
// could not store, and sync leaves exactly the log's objects.
TEST_F(PlanOnPostgresTest, TheServerKilledMidRunLosesNothingOnceSynced) {
  const std::string store = server_.connection();
  const std::string log = path("log.jsonl");
  SimulatedUnits units(16);
  BackgroundRun run(planRun(plan(6), units.devices(), store, log));
  waitForSteps(log, 20);
  for (int i = 0; i < 2000 && steps() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server_.kill();
  waitForSteps(log, 40);
  ASSERT_TRUE(server_.start());
  const SeparateStreams& ended = run.wait();
  EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  ASSERT_LT(steps(), 96) << "the server was killed after the run had stored everything";
  EXPECT_NE(ended.err.find("807qmk: not every result is stored: " + store), std::string::npos) << ended.err;
  EXPECT_EQ(waiting(store), std::vector<std::string>{log});
  expectSyncedOnce(store, {log});
}

// The program itself killed between two steps: the objects it had logged
// but not yet stored, and those of the runs it never ended, are put in by sync.
TEST_F(PlanOnPostgresTest, TheProgramKilledMidRunLosesNothingOnceSynced) {
  const std::string store = server_.connection();
  const std::string log = path("log.jsonl");
  SimulatedUnits units(4);
  BackgroundRun run(planRun(plan(6), units.devices(), store, log));
  waitForSteps(log, 9);
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  EXPECT_EQ(run.wait().status, 128 + SIGKILL);
  ASSERT_LT(recordsIn(log, "step"), 24U);
  EXPECT_EQ(waiting(store), std::vector<std::string>{log});
  expectSyncedOnce(store, {log});
}

// Two benches at two stations, each its own program, store into a database
// neither has used, at once: one makes the schema while the other waits,
// and the store holds both logs' objects once each.
TEST_F(PlanOnPostgresTest, TwoBenchesStoreIntoOneServerAtOnce) {
  ASSERT_TRUE(server_.execute("CREATE DATABASE fleet"));
  const std::string store = server_.connection("fleet");
  SimulatedUnits a(4), b(4, {"--unit", "3:--offset=5"});
  BackgroundRun first(planRun(plan(3), a.devices(), store, path("a.jsonl"), {"--meta", "station=bench-a"}));
  BackgroundRun second(planRun(plan(3), b.devices(), store, path("b.jsonl"), {"--meta", "station=bench-b"}));
  EXPECT_EQ(first.wait().status, 0) << first.wait().err;
  EXPECT_EQ(second.wait().status, 1) << second.wait().err;
  EXPECT_EQ(first.wait().err + second.wait().err, "");
  EXPECT_TRUE(waiting(store).empty());
  const std::string stored = rows("fleet");
  EXPECT_EQ(stored, rowsOfImport({path("a.jsonl"), path("b.jsonl")}));
  EXPECT_NE(stored.find("station\nbench-a|\nbench-b|\n"), std::string::npos) << stored;

  // The fleet's page from the server names it with the password masked.
  SeparateStreams page =
      runSeparately({MKQ_REPORT, "--results", store + " password=hunter2", "-o", path("fleet.html")}, "");
  EXPECT_EQ(page.status, 0) << page.err;
  const std::string html = mkq::testing::contentOf(path("fleet.html"));
  EXPECT_NE(html.find("dbname=fleet password=***"), std::string::npos);
  EXPECT_NE(html.find("<tr data-station=\"bench-b\">"), std::string::npos);
  EXPECT_EQ(html.find("hunter2"), std::string::npos);
}

// A run while the server is down, then one once it is back: the second
// run's start puts in the first's objects, with no sync.
TEST_F(PlanOnPostgresTest, TheNextRunCatchesUpOnceTheServerIsBack) {
  const std::string store = server_.connection();
  const std::string log = path("log.jsonl");
  SimulatedUnits units(2);
  server_.kill();
  SeparateStreams down = runSeparately(planRun(plan(2), units.devices(), store, log), "");
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_NE(down.err.find("cannot connect"), std::string::npos) << down.err;
  EXPECT_EQ(waiting(store), std::vector<std::string>{log});
  ASSERT_TRUE(server_.start());
  SeparateStreams back = runSeparately(planRun(plan(1), units.devices(), store, log), "");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err, "");
  EXPECT_TRUE(waiting(store).empty());
  EXPECT_EQ(rows("postgres"), rowsOfImport({log}));
}

// A database that is not a store of ours, or cannot be written: refused
// before the run, the password never shown.
TEST_F(PlanOnPostgresTest, AServerThatCannotBeUsedIsRefusedWithThePasswordMasked) {
  ASSERT_TRUE(server_.execute("CREATE DATABASE other"));
  ASSERT_TRUE(server_.execute("CREATE TABLE invoices (n integer)", "other"));
  // A store of ours, read-only for everyone, and one whose user may only read.
  ASSERT_TRUE(server_.execute("CREATE DATABASE frozen"));
  ASSERT_EQ(results({"--results", server_.connection("frozen"), "import", "/dev/null"}).status, 0);
  ASSERT_TRUE(server_.execute("ALTER DATABASE frozen SET default_transaction_read_only = on"));
  ASSERT_EQ(results({"--results", server_.connection(), "import", "/dev/null"}).status, 0);
  ASSERT_TRUE(server_.execute("CREATE ROLE viewer LOGIN"));
  ASSERT_TRUE(server_.execute("GRANT SELECT ON ALL TABLES IN SCHEMA public TO viewer"));
  const struct {
    std::string store, said;
  } cases[] = {
      {server_.connection("other"), "not a results store"},
      {server_.connection("frozen"), "the store is read-only"},
      {server_.connection() + " user=viewer", "the store cannot be written by this user (it may not change "},
  };
  for (const auto& [store, said] : cases) {
    const std::string url = store + " password=hunter2";
    UnitPort unit;
    SeparateStreams run = runSeparately(planRun(plan(1), {unit.path()}, url, path("log.jsonl")), "");
    EXPECT_EQ(run.status, 2) << store << ": " << run.err;
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" password=***"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
    EXPECT_EQ(unit.readQuiet(200), "");
  }
}

}  // namespace
}  // namespace e2e
