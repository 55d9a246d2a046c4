// The appending writer under the trace and the cycle log: a file that takes
// nothing never holds the end of the run for longer than the wait.
#include "common/line_appender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace mkq
