// 807qmk-results against a real PostgreSQL server that each test starts for
// itself: the same answers as on SQLite, nothing lost when the server dies
// in the middle of an import, several importers at once, and a password
// that never shows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "records/results_db.h"
#include "records/results_pending.h"
#include "records/results_target.h"
#include "support/harness.h"
#include "support/postgres_server.h"
#include "support/results_logs.h"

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

}  // namespace
}  // namespace e2e
