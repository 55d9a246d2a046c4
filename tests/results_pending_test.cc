// The list of logs waiting for a store: a log leaves it only when nothing of
// it can be missing, so that a plan run killed after someone else stored
// its log still finds it listed.
#include "records/results_pending.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mkq::results {
namespace {

namespace fs = std::filesystem;

TEST(ResultsPendingTest, ALogLeavesTheListOnlyWhenNothingOfItCanBeMissing) {
  char dir[] = "/tmp/807qmk-pending-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/run.jsonl";
  PendingList list(std::string(dir) + "/pending.jsonl");
  std::ofstream(log) << "0123456789\n";  // 11 bytes stored
  list.add("store", log);

  {
    LogHold run(log);  // a plan run still writing to it
    ASSERT_TRUE(run.held());
    EXPECT_EQ(run.sizeAtStart(), 11U);
    EXPECT_TRUE(PendingList::inUse(log));
    EXPECT_FALSE(list.removeIfComplete("store", log, 11)) << "held by a run";
  }
  EXPECT_FALSE(PendingList::inUse(log));
  std::ofstream(log, std::ios::app) << "more\n";
  EXPECT_FALSE(list.removeIfComplete("store", log, 11)) << "it grew after the bytes stored";
  EXPECT_EQ(list.logsFor("store"), std::vector<std::string>{log});
  EXPECT_TRUE(list.removeIfComplete("store", log, 16));
  EXPECT_TRUE(list.logsFor("store").empty());

  list.add("store", log);
  fs::remove(log);
  EXPECT_TRUE(list.removeIfComplete("store", log, 0)) << "a log that is gone leaves";
  EXPECT_TRUE(list.logsFor("store").empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mkq::results
