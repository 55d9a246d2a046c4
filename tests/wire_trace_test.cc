/*
 * Records serial traffic as text lines appended to a file, and gives up when the file cannot take
 * them. The order is open, start, then sent and received; finish returns the reason for giving up.
 * Neither opening nor finishing may block on a pipe's other end.
 */
#include "serial/wire_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mkq {
namespace {

TEST(WireTraceTest, LineShowsTimeDirectionHexAndPrintableForm) {
  // An octal escape takes at most three digits, so this is byte 04 followed by the characters
  // 00pr.
  EXPECT_EQ(WireTrace::formatLine(1012, '>', "\00400pr\005\r"),
            "    1012 ms  out  04 30 30 70 72 05 0D  |.00pr..|\n");
  EXPECT_EQ(WireTrace::formatLine(3, '<', "\x06"), "       3 ms  in   06  |.|\n");
}

TEST(WireTraceTest, AppendsEveryRecordInOrder) {
  char path[] = "/tmp/wire_trace_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::write(fd, "earlier\n", 8);
  ::close(fd);
  {
    // The inner scope destroys the trace, which must have written out every record before the file
    // is read back.
    auto trace = WireTrace::open(path);
    ASSERT_NE(trace, nullptr);
    ASSERT_TRUE(trace->start());
    for (int i = 0; i < 100; ++i) trace->received(std::string(1, static_cast<char>('a' + i % 26)));
    trace->sent("\xff");
  }
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "earlier");
  for (int i = 0; i < 100; ++i) {
    std::getline(in, line);
    EXPECT_NE(line.find(std::string("|") + static_cast<char>('a' + i % 26) + "|"), std::string::npos) << line;
  }
  std::getline(in, line);
  EXPECT_NE(line.find("out  FF  |.|"), std::string::npos) << line;
  unlink(path);
}

TEST(WireTraceTest, AFileThatCannotBeOpenedGivesNoTrace) {
  EXPECT_EQ(WireTrace::open("/nonexistent-dir/trace.log"), nullptr);
  // A FIFO that nobody reads cannot be opened, rather than holding the run.
  char dir[] = "/tmp/wire_trace_fifoXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A non-blocking open for writing fails on a FIFO without a reader, where a blocking one would
  // wait.
  EXPECT_EQ(WireTrace::open(fifo), nullptr);
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(WireTraceTest, AFullDiskGivesTheTraceUpAndSaysWhy) {
  // This device opens normally but fails each write with ENOSPC, so the error shows up only after
  // records are handed over.
  auto trace = WireTrace::open("/dev/full");
  ASSERT_NE(trace, nullptr);
  ASSERT_TRUE(trace->start());
  trace->sent("\00400pr\005\r");
  trace->received("\x06");
  EXPECT_EQ(trace->finish(), "No space left on device");
}

TEST(WireTraceTest, AReaderThatStopsReadingDoesNotHoldTheEndOfTheRun) {
  char dir[] = "/tmp/wire_trace_fifoXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Having a reader lets the trace open the FIFO; O_NONBLOCK keeps this open from waiting for a
  // writer.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // and never reads
  ASSERT_GE(reader, 0);
  auto start = std::chrono::steady_clock::now();
  {
    auto trace = WireTrace::open(fifo);
    ASSERT_NE(trace, nullptr);
    ASSERT_TRUE(trace->start());
    // The payload alone is 200000 bytes, against a usual Linux pipe capacity of 65536.
    for (int i = 0; i < 100; ++i) trace->received(std::string(2000, 'r'));  // far more than a pipe holds
    EXPECT_EQ(trace->finish(), "its reader took nothing for a second");
  }
  // Measured after the scope, so the destructor's time counts too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ::close(reader);
  unlink(fifo.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace mkq
