// The store on SQLite: a schema carried forward on open and never guessed
// at, every object stored once whatever the order or the repetition, and
// every value bound as it was written.
#include "records/results_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "records/results_log_object.h"
#include "support/results_logs.h"

namespace mkq::results {
namespace {

namespace fs = std::filesystem;

class ResultsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/807qmk-store-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set once the directory has been made; the paths below are built from it, and each test
    // therefore has files of its own.
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  ResultsTarget target(const std::string& name = "results.db") const { return resultsTargetOf(path(name)); }

  std::string dir_;
};

// What opening says of a store, or "" when it opens.
std::string openingError(const ResultsTarget& target, ResultsStore::Access access) {
  try {
    ResultsStore store(target, access, "test");
    return "";
  } catch (const StoreError& error) {
    // A refusal must also be of the kind unusable. This is checked here, so that callers need
    // compare just the text.
    EXPECT_EQ(error.trouble(), StoreTrouble::unusable);
    return error.what();
  }
}

TEST_F(ResultsStoreTest, AStoreIsCarriedForwardAndNeverGuessedAt) {
  // The test brings its own migrations, so it holds whatever the program's real schema is. The
  // first one has to make results_schema, the table from which a later opening learns the version.
  const std::vector<Migration> first = {{1,
                                         "CREATE TABLE results_schema (version INTEGER PRIMARY KEY, "
                                         "applied_ms BIGINT, program TEXT, program_version TEXT); "
                                         "CREATE TABLE t (a TEXT)"}};
  std::vector<Migration> second = first;
  // Copies the first list and adds to it, as a newer program would: old steps stay as they are.
  // The UPDATE fills the new column from rows already stored.
  second.push_back({2, "ALTER TABLE t ADD COLUMN b TEXT; UPDATE t SET b = a || '!'"});
  {
    // The block closes the database before the next one opens the same file, as separate programs
    // would.
    ResultsDb db(SqliteDb(path("old.db"), SqliteDb::Access::create));
    EXPECT_EQ(prepareSchema(db, true, "test", first).version, 1);
    db.execute("INSERT INTO t (a) VALUES ($1)", {std::string("kept")});
  }
  {
    ResultsDb db(SqliteDb(path("old.db"), SqliteDb::Access::existing));
    SchemaState state = prepareSchema(db, true, "test", second);
    // The version found is the one before the migrations ran, and the other is the one after them.
    EXPECT_EQ(state.found, 1);
    EXPECT_EQ(state.version, 2);
    std::string b;
    db.query("SELECT b FROM t", {}, [&b](const DbRow& row) { b = textOf(row[0]); });
    EXPECT_EQ(b, "kept!") << "the rows are carried forward with the schema";
  }
  {
    ResultsDb db(SqliteDb(path("old.db"), SqliteDb::Access::existing));
    try {
      // The file is at version 2 by now and this list ends at 1, so it must throw and not work on
      // tables it does not know.
      prepareSchema(db, true, "test", first);
      ADD_FAILURE() << "a newer store was opened";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.trouble(), StoreTrouble::unusable);
      EXPECT_EQ(std::string(error.what()),
                path("old.db") + ": the store has schema version 2, newer than this " +
                    "program's 1; use the 807qmk-results that wrote it, or a newer one");
    }
  }
}

TEST_F(ResultsStoreTest, WhatIsNoStoreOfOursIsRefusedByName) {
  {
    ResultsDb other(SqliteDb(path("other.db"), SqliteDb::Access::create));
    other.execute("CREATE TABLE invoices (n INTEGER)");
  }
  // Large enough to be a database page, but without the header that begins a SQLite file.
  std::ofstream(path("text.db")) << std::string(4096, 'x');
  EXPECT_EQ(openingError(target("other.db"), ResultsStore::Access::write),
            path("other.db") + ": not a results store (it has tables of its own, such as invoices, and no " +
                "results_schema)");
  EXPECT_EQ(openingError(target("text.db"), ResultsStore::Access::write),
            path("text.db") + ": not a SQLite database (file is not a database)");
  // Opened for reading, which must not create the file; the check below makes sure that the
  // refusal left none behind.
  EXPECT_EQ(openingError(target("missing.db"), ResultsStore::Access::read),
            path("missing.db") + ": there is no store here (unable to open database file)");
  EXPECT_FALSE(fs::exists(path("missing.db"))) << "a question makes no store";
  ResultsStore made(target(), ResultsStore::Access::write, "test");
  // Zero means that no schema was there before this opening made one.
  EXPECT_EQ(made.schema().found, 0);
  EXPECT_EQ(made.schema().version, schemaVersion());
}

void putAll(ResultsStore& store, const std::vector<StoreObject>& objects) {
  store.begin();
  for (const StoreObject& object : objects) store.put(object);
  store.commit();
}

// The objects of a log with a retried step, in the log's order.
std::vector<StoreObject> objectsOfRun(const testing::Format3Run& run) {
  // One reader takes all four lines: start, failed attempt, passed retry and end. Tests that pick
  // objects by index rely on this order.
  LogObjectReader reader;
  std::vector<std::string> lines = {testing::startLine(run)};
  testing::Format3Step step;
  // Off by 5 and failed, so that the retry with 1 differs from it in both deviation and verdict.
  step.deviation = 5;
  step.verdict = "fail";
  lines.push_back(testing::stepLine(run, 2, step));
  step.attempt = 2;
  step.deviation = 1;
  step.verdict = "pass";
  lines.push_back(testing::stepLine(run, 3, step));
  lines.push_back(testing::endLine(run, 4, "pass", 1));
  std::vector<StoreObject> objects;
  for (const std::string& line : lines) {
    StoreObject object;
    reader.readLine(line.substr(0, line.size() - 1), true, object);
    objects.push_back(std::move(object));
  }
  return objects;
}

TEST_F(ResultsStoreTest, EveryObjectIsStoredOnceInWhateverOrderItComes) {
  testing::Format3Run run;
  run.run = testing::uuidFor(42);
  const std::vector<StoreObject> objects = objectsOfRun(run);
  ResultsStore inOrder(target("in-order.db"), ResultsStore::Access::write, "test");
  putAll(inOrder, objects);
  // The dump of the store filled in log order is the measure for all that follows.
  const std::string expected = testing::storeDump(inOrder.db());
  EXPECT_NE(expected.find("|2|1|1|1|"), std::string::npos) << "the first attempt is marked retried:\n"
                                                           << expected;

  // Storing again must leave the counts kept beside the rows unchanged too, not just avoid double
  // rows.
  putAll(inOrder, objects);
  EXPECT_EQ(testing::storeDump(inOrder.db()), expected) << "stored again: nothing changes";

  // The live writer and a later sync may store a run's objects in any
  // order: the rows come out the same.
  std::vector<StoreObject> shuffled = objects;
  std::mt19937 order(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), order);
    // A new file for each round, since in a store already filled a wrong order could go unnoticed.
    ResultsStore store(target("shuffled-" + std::to_string(round) + ".db"), ResultsStore::Access::write,
                       "test");
    // One transaction for each object, so what is kept must come right from any stored state, such
    // as a retry before its first attempt or an end before its start.
    for (const StoreObject& object : shuffled) putAll(store, {object});
    EXPECT_EQ(testing::storeDump(store.db()), expected) << "round " << round;
  }
}

// A store of version 1 (its rows, no figures kept) is carried forward to
// version 2 when it is next opened, by an import or a question alike, and
// its figures come out as if every object had been stored by version 2.
TEST_F(ResultsStoreTest, AVersion1StoreGetsItsFiguresWhenCarriedForward) {
  std::string expected;
  {
    ResultsStore store(target(), ResultsStore::Access::write, "test");
    for (int r = 0; r < 4; ++r) {
      testing::Format3Run run;
      run.run = testing::uuidFor(100 + r);
      run.station = r % 2 == 0 ? "s1" : "s2";
      // Eight hours apart, so the fourth run starts a full day after the first and the runs fall
      // on at least two calendar days.
      run.startMs += r * 86'400'000LL / 3;
      putAll(store, objectsOfRun(run));
    }
    // A step whose run's start never came: counted, in no day.
    testing::Format3Run orphan;
    orphan.run = testing::uuidFor(200);
    // Index 1 is the failed first attempt. Neither its start, its retry nor its end is stored.
    putAll(store, {objectsOfRun(orphan)[1]});
    expected = testing::storeDump(store.db());
    ASSERT_NE(expected.find("day_setpoint\n"), std::string::npos);
    // As version 1 left it.
    store.db().script(
        "DROP TABLE run_setpoint; DROP TABLE day_setpoint; DROP TABLE unit_setpoint; DROP INDEX "
        "step_waiting; "
        "DROP INDEX step_uncounted; ALTER TABLE step DROP COLUMN summarized; "
        "DELETE FROM results_schema WHERE version = 2");
  }
  // Reading comes first on purpose: that opening finds version 1 and carries the store forward for
  // good, so the writing one after it finds version 2.
  for (ResultsStore::Access access : {ResultsStore::Access::read, ResultsStore::Access::write}) {
    ResultsStore store(target(), access, "test");
    EXPECT_EQ(store.schema().found, access == ResultsStore::Access::read ? 1 : 2);
    EXPECT_EQ(store.schema().version, 2);
    EXPECT_EQ(testing::storeDump(store.db()), expected);
  }
}

TEST_F(ResultsStoreTest, ValuesAreStoredAsWrittenNeverAsSql) {
  testing::Format3Run run;
  run.run = testing::uuidFor(1);
  run.serial = "x'); DROP TABLE run; --";
  // Holds a double quote where the serial holds a single one, so both ways of quoting in SQL are
  // covered.
  run.station = "bench\"; DELETE FROM step; --";
  ResultsStore store(target(), ResultsStore::Access::write, "test");
  putAll(store, objectsOfRun(run));
  std::string serial, station;
  std::int64_t steps = 0;
  // The steps are counted in the same query: both attempts must still be there, and the run table
  // must still exist for the query to work at all.
  store.db().query("SELECT serial, station, (SELECT COUNT(*) FROM step) FROM run", {}, [&](const DbRow& row) {
    serial = textOf(row[0]);
    station = textOf(row[1]);
    steps = wholeOf(row[2]);
  });
  EXPECT_EQ(serial, "x'); DROP TABLE run; --");
  EXPECT_EQ(station, "bench\"; DELETE FROM step; --");
  EXPECT_EQ(steps, 2);
}

}  // namespace
}  // namespace mkq::results
