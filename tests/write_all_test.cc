#include "common/write_all.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A pipe that takes far less than the buffer at once and a reader that
// drains it slowly: every byte arrives, in order, through short writes and
// waits for room.
TEST(WriteAll, EveryByteReachesASlowReaderOfANonBlockingPipe) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  std::thread reader([&] {
    char chunk[1000];
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(n));
      usleep(50);
    }
  });
  EXPECT_TRUE(mkq::writeAll(ends[1], sent));
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

TEST(WriteAll, AReaderThatTakesNothingEndsTheWaitAfterItsLimit) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_FALSE(mkq::writeAll(ends[1], std::string(1 << 20, 'x'), 50));
  EXPECT_EQ(errno, EAGAIN);  // how a caller tells a stalled reader from a failed file
  ::close(ends[0]);
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(mkq::writeAll(ends[1], "gone"));  // no reader at all: EPIPE, not a hang
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);
}

}  // namespace
