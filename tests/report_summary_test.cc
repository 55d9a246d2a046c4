/*
 * Writes a small cycle log with LogLines, reads it back through readCycleLog and holds the
 * summary's counts and step times against figures worked out by hand. The log passes from writer
 * to reader as text in a string stream, so both sides of the format are exercised together. The
 * median collector and the number parser are also tested alone, without a log. The expected
 * figures belong to the rows of the two made runs: a changed row needs its figures worked out
 * again.
 */
#include "report/report_summary.h"

#include <gtest/gtest.h>

#include <sstream>

#include "records/log_lines.h"

namespace mkq::report {
namespace {

struct Made {
  std::string setpoint;
  bool acknowledged;
  std::string reading;
  std::string letter;
  double ackMs, replyMs;
};

// A log made for the test: two runs, refused cycles, every kind of letter.
std::string testLog() {
  // The last row has a letter outside Z and A to D, counted as "other", and the empty letter above
  // it counts as "none".
  const Made run1[] = {
      {"000042", true, "000042", "Z", 2.0, 12.0},
      {"000042", false, "000040", "A", 3.0, 11.0},
      {"000100", true, "000100", "", 1.0, 14.0},
      {"0000ab", false, "0000ab", "a", 9.0, 13.0},
  };
  const Made run2[] = {
      {"000007", true, "000007", "B", 5.0, 30.0},
      {"000007", true, "00007 ", "D", 4.0, 10.0},
  };
  std::string log;
  auto add = [&](const std::string& run, const Made* cycles, std::size_t count) {
    log += LogLines::startLine(run, std::chrono::system_clock::now(), "/dev/pts/1", "0.1.0");
    for (std::size_t i = 0; i < count; ++i) {
      CycleRecord record;
      record.number = static_cast<int>(i + 1);
      record.setpoint = cycles[i].setpoint;
      record.acknowledged = cycles[i].acknowledged;
      record.acknowledgement = cycles[i].acknowledged ? "\x06" : "\x15";
      record.reading = cycles[i].reading;
      record.statusLetter = cycles[i].letter;
      record.acknowledgementMs = cycles[i].ackMs;
      // The index starts again with the second run, so the longest pause is that of the first
      // run's fourth cycle: 1000 + 3 = 1003.
      record.pauseMs = 1000 + static_cast<double>(i);
      record.replyMs = cycles[i].replyMs;
      record.cycleMs = 1020;
      log += LogLines::cycleLine(run, record);
    }
  };
  add("1-1", run1, std::size(run1));
  add("2-2", run2, std::size(run2));
  return log;
}

TEST(ReportSummaryTest, CountsAndStepTimesOfALogMadeForTheTest) {
  std::istringstream in(testLog());
  ReportSummary summary = summarize(readCycleLog(in).runs);
  EXPECT_EQ(summary.runs, 2u);
  EXPECT_EQ(summary.cycles, 6u);
  EXPECT_EQ(summary.acknowledged, 4u);
  const std::map<std::string, std::size_t> letters = {{"Z", 1}, {"A", 1},     {"B", 1},   {"C", 0},
                                                      {"D", 1}, {"other", 1}, {"none", 1}};
  EXPECT_EQ(summary.statusLetters, letters);
  // 000040 against 000042; "00007 " is the number 7, so it does not differ.
  EXPECT_EQ(summary.differing, 1u);
  // Acknowledgement times 1 2 3 4 5 9: median between 3 and 4.
  EXPECT_DOUBLE_EQ(summary.acknowledgement.median, 3.5);
  EXPECT_DOUBLE_EQ(summary.acknowledgement.worst, 9.0);
  // Reply times in order are 10 11 12 13 14 30, so the median lies halfway between 12 and 13.
  EXPECT_DOUBLE_EQ(summary.reply.median, 12.5);
  EXPECT_DOUBLE_EQ(summary.reply.worst, 30.0);
  EXPECT_DOUBLE_EQ(summary.pause.worst, 1003.0);
}

// Past the values kept as doubles, the rest are kept as floats: the median
// of a long run is still its median.
TEST(ReportSummaryTest, TheMedianOfManyValuesIsTheirMiddleOne) {
  for (int count : {1, 2, 5, 70000, 70001, 200000}) {
    MedianSample sample;
    // 0.25 ms apart, in an order that is not theirs.
    for (int i = 0; i < count; ++i) sample.add(0.25 * ((i * 7919) % count));
    double middle = 0.25 * (count - 1) / 2.0;
    EXPECT_DOUBLE_EQ(*sample.median(), middle) << count << " values";
  }
  EXPECT_FALSE(MedianSample{}.median());
}

TEST(ReportSummaryTest, NumbersAreDigitsWithASignOrPointAndNothingElse) {
  // Spaces around a number are allowed, but exponents and hexadecimal are refused, although strtod
  // would take both.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"000042", 42.0},         {" -12.5", -12.5},      {"+7 ", 7.0},
      {"0000ab", std::nullopt}, {"", std::nullopt},     {"  ", std::nullopt},
      {"1.2.3", std::nullopt},  {"-", std::nullopt},    {"\x03", std::nullopt},
      {"1e5", std::nullopt},    {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(numberOf(text), value) << '[' << text << ']';
}

}  // namespace
}  // namespace mkq::report
