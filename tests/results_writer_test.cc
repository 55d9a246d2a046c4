// The writer a plan run hands its objects to: they reach the store from its
// own thread, and when the store cannot take them the log waits in the
// pending list for sync.
#include "records/results_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "records/results_pending.h"
#include "records/results_store.h"
#include "support/results_logs.h"

namespace mkq::results {
namespace {

namespace fs = std::filesystem;

class ResultsWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/807qmk-writer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ResultsWriterTest, EveryObjectAddedIsStoredByTheTimeItFinishes) {
  testing::Format3Run run;
  run.run = testing::uuidFor(3);
  const ResultsTarget target = resultsTargetOf(dir_ + "/results.db");
  ResultsWriter writer(target, dir_ + "/run.jsonl", dir_ + "/pending.jsonl", "test");
  writer.add(testing::startLine(run));
  for (int i = 1; i <= 20; ++i) {
    testing::Format3Step step;
    step.number = i;
    writer.add(testing::stepLine(run, i + 1, step));
  }
  writer.add(testing::endLine(run, 22, "pass", 20));
  EXPECT_EQ(writer.finish(), "");
  ResultsStore store(target, ResultsStore::Access::read, "test");
  EXPECT_EQ(testing::objectsOfStore(store.db()).size(), 22U);
  EXPECT_TRUE(PendingList(dir_ + "/pending.jsonl").logsFor(target.key).empty());
}

TEST_F(ResultsWriterTest, AStoreThatCannotBeReachedLeavesTheLogWaiting) {
  const ResultsTarget target = resultsTargetOf("host=" + dir_ + " port=1 password=hunter2 connect_timeout=2");
  std::ofstream(dir_ + "/run.jsonl").flush();
  ResultsWriter writer(target, dir_ + "/run.jsonl", dir_ + "/pending.jsonl", "test");
  writer.begin();
  testing::Format3Run run;
  run.run = testing::uuidFor(4);
  writer.add(testing::startLine(run));
  const std::string why = writer.finish();
  EXPECT_NE(why.find("cannot connect"), std::string::npos) << why;
  EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
  EXPECT_EQ(PendingList(dir_ + "/pending.jsonl").logsFor(target.key),
            std::vector<std::string>{dir_ + "/run.jsonl"});
}

}  // namespace
}  // namespace mkq::results
