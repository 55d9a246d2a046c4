#include "serial/wire_trace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace mkq {
namespace {

TEST(WireTraceTest, LineShowsTimeDirectionHexAndPrintableForm) {
  EXPECT_EQ(WireTrace::formatLine(1012, '>', "\x04" "00pr" "\x05\r"),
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
    auto trace = WireTrace::open(path);
    ASSERT_NE(trace, nullptr);
    for (int i = 0; i < 100; ++i) trace->received(std::string(1, static_cast<char>('a' + i % 26)));
    trace->sent("\xff");
  }
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "earlier");
  for (int i = 0; i < 100; ++i) {
    std::getline(in, line);
    EXPECT_NE(line.find(std::string("|") + static_cast<char>('a' + i % 26) + "|"), std::string::npos)
        << line;
  }
  std::getline(in, line);
  EXPECT_NE(line.find("out  FF  |.|"), std::string::npos) << line;
  unlink(path);
}

TEST(WireTraceTest, AFileThatCannotBeOpenedGivesNoTrace) {
  EXPECT_EQ(WireTrace::open("/nonexistent-dir/trace.log"), nullptr);
}

}  // namespace
}  // namespace mkq
