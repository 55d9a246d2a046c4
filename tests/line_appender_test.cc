// The appending writer under the trace and the cycle log: a file that takes
// nothing never holds the end of the run for longer than the wait.
#include "common/line_appender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace mkq {
namespace {

// A write that blocks in the kernel (here a pipe nobody reads, opened
// without O_NONBLOCK, as a hung disk would hold it) cannot be given up by
// the writer itself: the end waits for it only so long.
TEST(LineAppender, AWriteThatNeverReturnsIsLeftBehindAtTheEnd) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  auto start = std::chrono::steady_clock::now();
  std::string givenUp;
  {
    LineAppender file(pipe[1]);
    ASSERT_TRUE(file.start());
    for (int i = 0; i < 100; ++i)
      file.append([] { return std::string(4096, 'x'); });  // more than a pipe holds
    givenUp = file.finish();
    EXPECT_EQ(file.finish(), "") << "told once";
  }
  EXPECT_EQ(givenUp, "the file took nothing for 5 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The writer is still blocked in its write and ends with the process; the
  // pipe's other end stays open so that it is not woken by a broken pipe.
}

class LineAppenderFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/line_appender_testXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/file";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool exists() const { return ::access(path_.c_str(), F_OK) == 0; }

  std::string dir_, path_;
};

// A line an earlier run left without its end (a full disk, a crash) keeps
// its own line: the next run's first line is not glued to it.
TEST_F(LineAppenderFileTest, AFileThatDoesNotEndInALineEndGetsOneBeforeTheFirstLine) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "one\ntwo\n"},
      {"", "one\ntwo\n"},
      {"earlier\n", "earlier\none\ntwo\n"},
      {"{\"record\":\"cyc", "{\"record\":\"cyc\none\ntwo\n"},
  };
  for (const auto& [before, after] : cases) {
    std::remove(path_.c_str());
    if (before) std::ofstream(path_, std::ios::binary) << *before;
    auto file = LineAppender::open(path_);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->start());
    file->append([] { return std::string("one\n"); });
    file->append([] { return std::string("two\n"); });
    EXPECT_EQ(file->finish(), "");
    EXPECT_EQ(contents(), after) << (before ? *before : "(no file)");
  }
}

// A start refused once the file is open (a usage error found later) leaves
// no file it made; one that was there stays as it was, and so does a file
// a run began on, empty or not.
TEST_F(LineAppenderFileTest, AFileMadeForARunThatNeverBeganGoesAgain) {
  struct Case {
    const char* label;
    bool existed;
    bool runBegan;
    bool kept;
  };
  const Case cases[] = {
      {"made, and the start refused", false, false, false},
      {"there before, and the start refused", true, false, true},
      {"made, and the run began", false, true, true},
  };
  for (const Case& c : cases) {
    std::remove(path_.c_str());
    if (c.existed) std::ofstream(path_, std::ios::binary).flush();
    {
      auto file = LineAppender::open(path_);
      ASSERT_TRUE(file);
      if (c.runBegan) {
        ASSERT_TRUE(file->start());
      }
    }
    EXPECT_EQ(exists(), c.kept) << c.label;
  }
}

// Whoever copies the lines elsewhere hears of each once it is in the file
// whole, in the file's order, without the line end an earlier run's line
// was owed; a line the file did not take is never told of.
TEST_F(LineAppenderFileTest, OnlyTheLinesTheFileTookAreToldOf) {
  std::ofstream(path_, std::ios::binary) << "cut off";
  std::vector<std::string> told;
  {
    auto file = LineAppender::open(path_);
    ASSERT_TRUE(file);
    file->onWritten([&told](std::string_view line) { told.emplace_back(line); });
    ASSERT_TRUE(file->start());
    file->append([] { return std::string("one\n"); });
    file->append([] { return std::string("two\n"); });
    EXPECT_EQ(file->finish(), "");
  }
  EXPECT_EQ(told, (std::vector<std::string>{"one\n", "two\n"}));
  EXPECT_EQ(contents(), "cut off\none\ntwo\n");

  told.clear();
  auto full = LineAppender::open("/dev/full");
  ASSERT_TRUE(full);
  full->onWritten([&told](std::string_view line) { told.emplace_back(line); });
  ASSERT_TRUE(full->start());
  full->append([] { return std::string("lost\n"); });
  EXPECT_NE(full->finish(), "");
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace mkq
