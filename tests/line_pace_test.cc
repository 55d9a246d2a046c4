#include "line_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace decade_sim {
namespace {

using namespace std::chrono_literals;
using Time = LinePace::Time;

// A burst begun at an odd time, so that nothing depends on starting at zero.
constexpr Time kStart = 5'000'000'123ns;

struct DueCase {
  const char* name;
  long rate;
  Time after;          // since the burst began
  std::uint64_t sent;  // bytes already sent in it
  std::uint64_t due;
};

void PrintTo(const DueCase& c, std::ostream* out) { *out << c.name; }

class LinePaceDueTest : public testing::TestWithParam<DueCase> {};

TEST_P(LinePaceDueTest, CountsTheBytesWhoseTimeHasCome) {
  const DueCase& c = GetParam();
  LinePace pace(c.rate);
  pace.begin(kStart);
  pace.sent(c.sent);
  EXPECT_EQ(pace.dueBy(kStart + c.after), c.due);
}

// 960 bytes/s: byte n is due at n * 1041666.67 ns, rounded down.
INSTANTIATE_TEST_SUITE_P(Cases, LinePaceDueTest,
                         testing::Values(DueCase{"FirstByteAtOnce", 960, 0ns, 0, 1},
                                         DueCase{"SecondNotYet", 960, 1'041'665ns, 0, 1},
                                         DueCase{"SecondOnTime", 960, 1'041'666ns, 0, 2},
                                         DueCase{"SentOnesAreNotDueAgain", 960, 1'041'666ns, 2, 0},
                                         DueCase{"OversleptCatchesUp", 960, 10ms, 1, 9},
                                         DueCase{"OneSecondIsTheRate", 960, 1s, 0, 961},
                                         DueCase{"OneByteASecond", 1, 2999ms, 0, 3},
                                         DueCase{"HoursAtTheTopRate", 100'000'000, 10h, 0, 3'600'000'000'001},
                                         DueCase{"BeforeTheStart", 960, -1ns, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The count and the time of the next byte agree byte after byte: a byte is
// due exactly at nextDue and not a nanosecond earlier, for rates that do
// and do not divide a second.
TEST(LinePaceTest, EachByteIsDueAtItsTimeAndNotBefore) {
  for (long rate : {1L, 7L, 960L, 3'000'000L, 100'000'000L}) {
    LinePace pace(rate);
    pace.begin(kStart);
    Time previous = kStart - 1ns;
    for (int n = 0; n < 2000; ++n) {
      const Time due = pace.nextDue();
      ASSERT_GT(due, previous) << "rate " << rate << " byte " << n;
      ASSERT_EQ(pace.dueBy(due), 1u) << "rate " << rate << " byte " << n;
      ASSERT_EQ(pace.dueBy(due - 1ns), 0u) << "rate " << rate << " byte " << n;
      previous = due;
      pace.sent(1);
    }
  }
}

TEST(LinePaceTest, AnIdleLineStartsTheNextBurstAfreshInsteadOfCatchingUp) {
  LinePace pace(960);
  pace.begin(kStart);
  pace.sent(3);
  pace.begin(kStart + 1s);  // a burst under way keeps its start
  EXPECT_EQ(pace.dueBy(kStart + 1s), 958u);
  pace.idle();
  pace.begin(kStart + 1s);
  EXPECT_EQ(pace.nextDue(), kStart + 1s);
  EXPECT_EQ(pace.dueBy(kStart + 1s), 1u);
}

TEST(LinePaceTest, UnpacedSendsEverythingAtOnce) {
  LinePace pace(0);
  EXPECT_TRUE(pace.unpaced());
  pace.begin(kStart);
  pace.sent(1'000'000);
  EXPECT_EQ(pace.dueBy(kStart), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(LinePace(960).unpaced());
}

}  // namespace
}  // namespace decade_sim
