// The report page's markup for logs that once drew it wrong: a refused
// setpoint far out of range, values around zero, a setpoint that is no
// number, the step times, tables over several printed pages, a refusal;
// and for long logs, the tables that hold what is worth printing of them.
#include "report/report_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "records/log_lines.h"

#include "support/text_files.h"

namespace mkq::report {
namespace {

using mkq::testing::occurrences;

struct Cycle {
  std::string setpoint;
  bool acknowledged;
  std::string reading;
  char letter = 'Z';
};

// The page of one dialogue's run with these cycles.
std::string pageOf(const std::vector<Cycle>& cycles) {
  auto now = std::chrono::system_clock::now();
  std::string log = LogLines::startLine("1-1", now, "/dev/pts/1", "0.1.0");
  int number = 0;
  for (const Cycle& cycle : cycles) {
    CycleRecord record;
    record.number = ++number;
    record.start = now;
    record.setpoint = cycle.setpoint;
    record.acknowledged = cycle.acknowledged;
    record.acknowledgement = cycle.acknowledged ? "\x06" : "\x15";
    record.reading = cycle.reading;
    record.statusLetter = std::string(1, cycle.letter);
    record.reply =
        "\x02"
        "00" +
        cycle.reading + " " + record.statusLetter + "\x03";
    record.acknowledgementMs = 0.3;
    record.pauseMs = 1000;
    record.replyMs = 12.5;
    record.cycleMs = 1013;
    log += LogLines::cycleLine("1-1", record);
  }
  log += LogLines::endLine("1-1", now, number, RunEnd{});
  std::istringstream in(log);
  return reportPage(readCycleLog(in), "run.jsonl");
}

// The labels of the ticks of one axis, as drawn.
std::vector<std::string> ticks(const std::string& page, const std::string& axis) {
  std::vector<std::string> labels;
  std::regex tick("<text class=\"" + axis + "\"[^>]*>([^<]*)</text>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tick); it != std::sregex_iterator(); ++it)
    labels.push_back((*it)[1]);
  return labels;
}

TEST(ReportPageMarkupTest, ARefusedSetpointOutOfRangeNeitherScalesTheChartNorVanishes) {
  std::string page = pageOf({{"000100", true, "000100"},
                             {"000200", true, "000200"},
                             {"9999999", false, "000200"},
                             {"000300", true, "000300"}});
  std::vector<std::string> values = ticks(page, "value-tick");
  ASSERT_FALSE(values.empty());
  for (const std::string& value : values) EXPECT_LE(std::stod(value), 400) << value;
  EXPECT_EQ(occurrences(page, "<path class=\"outlier\""), 1u);
  EXPECT_NE(page.find("cycle 3: setpoint 9999999, above the chart"), std::string::npos);
  EXPECT_EQ(occurrences(page, "<circle class=\"reading\""), 4u);
}

TEST(ReportPageMarkupTest, NoTickReadsMinusZero) {
  // The scale starts just below 0, where the first tick is a zero with a sign.
  std::string page = pageOf({{"000000", true, "000000"}, {"000000", true, "000001"}});
  std::vector<std::string> values = ticks(page, "value-tick");
  EXPECT_EQ(values, (std::vector<std::string>{"0.0", "0.5", "1.0"}));
  EXPECT_EQ(page.find(">-0<"), std::string::npos);
  EXPECT_EQ(page.find(">-0.0<"), std::string::npos);
}

TEST(ReportPageMarkupTest, ASetpointThatIsNoNumberLeavesAGapNotARamp) {
  std::string page =
      pageOf({{"000100", true, "000100"}, {"00012x", false, "000100"}, {"000300", true, "000300"}});
  std::smatch setpoint;
  ASSERT_TRUE(std::regex_search(page, setpoint, std::regex("<path class=\"setpoint\" d=\"([^\"]*)\"")));
  const std::string path = setpoint[1];
  EXPECT_EQ(occurrences(path, "M"), 2u) << path;
  // Each piece is level: it starts and ends at one height.
  std::regex piece("M([0-9.]+) ([0-9.]+) L([0-9.]+) ([0-9.]+)");
  for (auto it = std::sregex_iterator(path.begin(), path.end(), piece); it != std::sregex_iterator(); ++it)
    EXPECT_EQ((*it)[2], (*it)[4]) << path;
}

TEST(ReportPageMarkupTest, TheStepTimesShowEveryTimeUnderCycleLabels) {
  std::string page =
      pageOf({{"000100", true, "000100"}, {"000200", true, "000200"}, {"000300", true, "000300"}});
  for (const char* line : {"ack-ms", "pause-ms", "reply-ms", "cycle-ms"})
    EXPECT_EQ(occurrences(page, std::string("<path class=\"") + line + "\""), 1u) << line;
  // Under the values and under the times.
  EXPECT_EQ(occurrences(page, "<text class=\"column-label\""), 6u);
  // Tenths of a millisecond to seconds, a line per power of ten.
  EXPECT_EQ(ticks(page, "time-tick"), (std::vector<std::string>{"0.1", "1", "10", "100", "1000", "10000"}));
}

TEST(ReportPageMarkupTest, TablesRepeatTheirHeadingsWhenPrintedAndRefusalsNameTheByte) {
  std::string page =
      pageOf({{"000100", true, "000100"}, {"00012x", false, "000100"}, {"000300", true, "000300", 'C'}});
  EXPECT_NE(page.find("thead { display: table-header-group; }"), std::string::npos);
  EXPECT_NE(page.find("tr { break-inside: avoid; }"), std::string::npos);
  EXPECT_EQ(occurrences(page, "<table"), occurrences(page, "<thead>") + 1)
      << "all but the summary's row headings";
  EXPECT_NE(page.find("<td>refused: NAK (0x15)</td>"), std::string::npos);
  EXPECT_EQ(page.find("refused 15"), std::string::npos);
}

TEST(ReportPageMarkupTest, RefusedCyclesAndFaultLettersComeFirstInATableOfTheirOwn) {
  std::string page = pageOf({{"000100", true, "000100"},
                             {"00012x", false, "000100"},
                             {"000300", true, "000300", 'C'},
                             {"000400", true, "000400"}});
  std::size_t first = page.find("<table class=\"cycles look-first\">");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, page.find("<svg")) << "ahead of the chart";
  std::string table = page.substr(first, page.find("</table>", first) - first);
  EXPECT_EQ(occurrences(table, "<tr"), 3u) << "the heading, cycle 2 and cycle 3";
  EXPECT_NE(table.find("<td class=\"n\">2</td>"), std::string::npos);
  EXPECT_NE(table.find("<td class=\"n\">3</td>"), std::string::npos);
  EXPECT_NE(page.find("2 cycles refused or with a fault letter"), std::string::npos);

  std::string calm = pageOf({{"000100", true, "000100"}});
  EXPECT_NE(calm.find("No cycle was refused or carried a fault letter."), std::string::npos);
}

// The rows of a table of cycles: the cycles' numbers, and the stretches
// left out between them as negative counts.
std::vector<long> rowsOf(const std::string& page, const std::string& tableClass) {
  std::size_t at = page.find("<table class=\"" + tableClass + "\">");
  if (at == std::string::npos) return {};
  const std::string table = page.substr(at, page.find("</table>", at) - at);
  std::vector<long> rows;
  std::regex row(
      "<tr[^>]*><td class=\"n\">([0-9]+)</td>|<tr class=\"left-out\"><td colspan=\"13\">([0-9]+) cycles? "
      "left out");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it)
    rows.push_back((*it)[1].matched ? std::stol((*it)[1]) : -std::stol((*it)[2]));
  return rows;
}

TEST(ReportPageMarkupTest, ALongRunsTableHoldsItsEndsAndTheCyclesToLookAtAndSaysHowManyAreLeftOut) {
  std::vector<Cycle> cycles(5000, {"000100", true, "000100"});
  cycles[1999] = {"000200", false, "000100"};      // refused
  cycles[2999] = {"000100", true, "000100", 'C'};  // a fault letter
  cycles[3999] = {"000100", true, "000099"};       // a reading that differs
  std::string page = pageOf(cycles);

  std::vector<long> expected;
  for (long n = 1; n <= 100; ++n) expected.push_back(n);
  expected.insert(expected.end(), {-1899, 2000, -999, 3000, -999, 4000, -900});
  for (long n = 4901; n <= 5000; ++n) expected.push_back(n);
  EXPECT_EQ(rowsOf(page, "cycles"), expected);
  EXPECT_NE(page.find("4797 of the 5000 cycles are left out."), std::string::npos);
  EXPECT_EQ(rowsOf(page, "cycles look-first"), (std::vector<long>{2000, 3000}));
  EXPECT_NE(page.find("2 cycles refused or with a fault letter (any but Z)</h3>"), std::string::npos);
  EXPECT_EQ(occurrences(page, "<circle"), 0u) << "the chart in bins";

  // A short run's table is whole, as ever.
  std::vector<Cycle> shortRun(1000, {"000100", true, "000100"});
  EXPECT_EQ(rowsOf(pageOf(shortRun), "cycles").size(), 1000u);
}

TEST(ReportPageMarkupTest, OfThousandsOfCyclesToLookAtAFewGoAheadOfTheChartAndAThousandIntoTheTable) {
  std::vector<Cycle> cycles(3000, {"000100", false, "000100"});
  std::string page = pageOf(cycles);
  EXPECT_NE(page.find("3000 cycles refused or with a fault letter (any but Z); the first 10 of them</h3>"),
            std::string::npos);
  std::vector<long> ahead = rowsOf(page, "cycles look-first");
  EXPECT_EQ(ahead, (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_LT(page.find("look-first"), page.find("<svg"));
  std::vector<long> table = rowsOf(page, "cycles");
  ASSERT_EQ(table.size(), 1000u + 1 + 100);
  EXPECT_EQ(table[999], 1000);
  EXPECT_EQ(table[1000], -1900);
  EXPECT_EQ(table.back(), 3000);
}

TEST(ReportPageMarkupTest, ThePageNamesTheFirstLinesThatCouldNotBeReadAndCountsTheRest) {
  std::string log = LogLines::startLine("1-1", std::chrono::system_clock::now(), "/dev/pts/1", "0.1.0");
  for (int i = 0; i < 300; ++i) log += "not json\n";
  std::istringstream in(log);
  CycleLogContents contents = readCycleLog(in);
  ASSERT_EQ(contents.problems.size(), 300u);
  std::string page = reportPage(contents, "run.jsonl");
  EXPECT_EQ(occurrences(page, "<li>line "), 200u);
  EXPECT_NE(page.find("<li>line 201: not JSON"), std::string::npos);
  EXPECT_NE(page.find("and 100 more, which standard error names"), std::string::npos);
}

}  // namespace
}  // namespace mkq::report
