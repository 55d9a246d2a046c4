// The report page's markup for logs that once drew it wrong: a refused
// setpoint far out of range, values around zero, a setpoint that is no
// number, the step times, tables over several printed pages, a refusal.
#include "report/report_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cycle_log.h"

namespace mkq::report {
namespace {

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++count;
  return count;
}

struct Cycle {
  std::string setpoint;
  bool acknowledged;
  std::string reading;
  char letter = 'Z';
};

// The page of one dialogue's run with these cycles.
std::string pageOf(const std::vector<Cycle>& cycles) {
  auto now = std::chrono::system_clock::now();
  std::string log = CycleLog::startLine("1-1", now, "/dev/pts/1", "0.1.0");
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
    log += CycleLog::cycleLine("1-1", record);
  }
  log += CycleLog::endLine("1-1", now, number, RunEnd{});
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

}  // namespace
}  // namespace mkq::report
