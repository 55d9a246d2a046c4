// The SQLite store on a file system that fills up in the middle of an
// import, and on one mounted read-only: nothing lost once there is room,
// and a store that cannot be written refused by name. Both on a small tmpfs
// of the test's own, in a mount namespace of its own (needs root).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "records/results_db.h"
#include "records/results_pending.h"
#include "records/results_target.h"
#include "support/harness.h"
#include "support/results_logs.h"
#include "support/store_runs.h"
#include "support/text_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using mkq::results::ResultsDb;
using mkq::results::SqliteDb;

class ResultsFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "a tmpfs of the test's own needs root: the full and read-only disks are not tried";
    // The mounts stay in this process and its children, and go with them.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace of the test's own (" << std::strerror(errno) << ")";
    char dir[] = "/tmp/807qmk-results-fs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    disk_ = dir_ + "/disk";
    fs::create_directory(disk_);
    ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void remount(const char* options, unsigned long flags = 0) {
    ASSERT_EQ(mount("tmpfs", disk_.c_str(), nullptr, MS_REMOUNT | flags, options), 0) << std::strerror(errno);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  SeparateStreams results(std::vector<std::string> args) const {
    args.insert(args.begin(), {MKQ_RESULTS, "--pending", path("pending.jsonl")});
    return runSeparately(args, "");
  }

  std::string dir_, disk_;
  bool mounted_ = false;
};

TEST_F(ResultsFileSystemTest, ADiskThatFillsUpMidImportLosesNothingOnceThereIsRoom) {
  const std::string log = path("runs.jsonl");
  mkq::testing::writeFormat3Log(log, 400, 12);
  const std::string store = disk_ + "/results.db";
  SeparateStreams full = results({"--results", store, "import", log});
  ASSERT_EQ(full.status, 3) << "a megabyte held the whole import: " << full.out << full.err;
  EXPECT_NE(full.err.find(store + ": the disk is full"), std::string::npos) << full.err;
  EXPECT_EQ(mkq::results::PendingList(path("pending.jsonl")).logsFor(store), std::vector<std::string>{log});

  remount("size=64m");
  SeparateStreams sync = results({"--results", store, "sync"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  ResultsDb db(SqliteDb(store, SqliteDb::Access::existing));
  EXPECT_EQ(mkq::testing::objectsOfStore(db), mkq::testing::objectsOfLog(log));
  const std::string rows = mkq::testing::storeDump(db);
  EXPECT_EQ(results({"--results", store, "sync"}).out, "no log waits for " + store + "\n");
  EXPECT_NE(results({"--results", store, "import", log}).out.find(" 0 new"), std::string::npos);
  EXPECT_EQ(mkq::testing::storeDump(db), rows);
}

TEST_F(ResultsFileSystemTest, AReadOnlyStoreAnswersButTakesNothing) {
  const std::string log = path("runs.jsonl");
  mkq::testing::writeFormat3Log(log, 3, 4);
  const std::string store = disk_ + "/results.db";
  ASSERT_EQ(results({"--results", store, "import", log}).status, 0);
  remount("size=1m", MS_RDONLY);
  SeparateStreams refused = results({"--results", store, "import", log});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "807qmk-results: " + store + ": the store is read-only\n");
  SeparateStreams history = results({"--results", store, "history", "SN-0001"});
  EXPECT_EQ(history.status, 0) << history.err;
  EXPECT_NE(history.out.find("bench-1"), std::string::npos) << history.out;
}

// A plan's run on four units, its store on the small disk: the disk fills
// up while the units store their steps. The run goes on to its verdict and
// says what it could not store; once there is room, sync leaves exactly the
// log's objects, and nothing more comes of a second sync or an import.
TEST_F(ResultsFileSystemTest, ADiskThatFillsUpMidRunLosesNothingOnceThereIsRoom) {
  const std::string store = disk_ + "/results.db";
  const std::string log = path("log.jsonl");
  const std::string plan = path("plan.toml");
  std::ofstream(plan) << quickPlan(6);
  remount("size=2m");
  SimulatedUnits units(4);
  std::vector<std::string> args = {MKQ_PROGRAM, "--plan", plan, "--results", store, "--log", log};
  args.insert(args.end(), units.devices().begin(), units.devices().end());
  BackgroundRun run(args);
  for (int i = 0; i < 6000 && recordsIn(log, "step") < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // What is left of the disk, taken by a file of the test's own.
  {
    const int filler = ::open((disk_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
  }
  const SeparateStreams& ended = run.wait();
  EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  EXPECT_EQ(recordsIn(log, "step"), 24U) << "the log is on another disk, and whole";
  EXPECT_NE(ended.err.find("807qmk: not every result is stored: " + store + ": the disk is full"),
            std::string::npos)
      << ended.err;
  EXPECT_EQ(mkq::results::PendingList(mkq::results::defaultPendingPath()).logsFor(store),
            std::vector<std::string>{log});

  fs::remove(disk_ + "/filler");
  SeparateStreams sync = resultsProgram({"--results", store, "sync"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  const std::string reference = path("reference.db");
  ASSERT_EQ(results({"--results", reference, "import", log}).status, 0);
  ResultsDb db(SqliteDb(store, SqliteDb::Access::existing));
  ResultsDb expected(SqliteDb(reference, SqliteDb::Access::existing));
  const std::string rows = mkq::testing::storeDump(db);
  EXPECT_EQ(rows, mkq::testing::storeDump(expected));
  EXPECT_EQ(resultsProgram({"--results", store, "sync"}).out, "no log waits for " + store + "\n");
  EXPECT_NE(resultsProgram({"--results", store, "import", log}).out.find(" 0 new"), std::string::npos);
  EXPECT_EQ(mkq::testing::storeDump(db), rows);
}

// A store on a disk mounted read-only is refused before the run, as one
// that is not a store is.
TEST_F(ResultsFileSystemTest, APlanRunRefusesAReadOnlyStoreBeforeTouchingThePort) {
  const std::string store = disk_ + "/results.db";
  ASSERT_EQ(results({"--results", store, "import", "/dev/null"}).status, 0);
  remount("size=1m", MS_RDONLY);
  const std::string plan = path("plan.toml");
  std::ofstream(plan) << quickPlan(1);
  UnitPort unit;
  SeparateStreams run = runSeparately(
      {MKQ_PROGRAM, "--plan", plan, "--results", store, "--log", path("log.jsonl"), unit.path()}, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "807qmk: " + store + ": the store is read-only\n");
  EXPECT_EQ(unit.readQuiet(200), "");
  EXPECT_FALSE(fs::exists(path("log.jsonl")));
}

}  // namespace
}  // namespace e2e
