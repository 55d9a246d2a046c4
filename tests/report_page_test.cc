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

#include "support/plan_log_objects.h"
#include "support/text_files.h"

namespace mkq::report {
namespace {

using mkq::testing::occurrences;

struct Cycle {
  std::string setpoint;
  bool acknowledged;
  std::string reading;
  // Z is the letter without a fault, so a cycle needs to give one only when it is to stand out.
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
  // The axis is the class name of the tick's text element, and the group takes the label between
  // the tags.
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
  // The accepted setpoints and the readings reach 300 at most, so a tick beyond 400 would mean
  // that 9999999 had stretched the scale.
  for (const std::string& value : values) EXPECT_LE(std::stod(value), 400) << value;
  EXPECT_EQ(occurrences(page, "<path class=\"outlier\""), 1u);
  EXPECT_NE(page.find("cycle 3: setpoint 9999999, above the chart"), std::string::npos);
  // The refused cycle still has a reading of 000200, and its circle is drawn like the other three.
  EXPECT_EQ(occurrences(page, "<circle class=\"reading\""), 4u);
}

TEST(ReportPageMarkupTest, NoTickReadsMinusZero) {
  // The scale starts just below 0, where the first tick is a zero with a sign.
  std::string page = pageOf({{"000000", true, "000000"}, {"000000", true, "000001"}});
  std::vector<std::string> values = ticks(page, "value-tick");
  EXPECT_EQ(values, (std::vector<std::string>{"0.0", "0.5", "1.0"}));
  // Both spellings are looked for, with and without a decimal, since a small negative value
  // rounded for display keeps its sign.
  EXPECT_EQ(page.find(">-0<"), std::string::npos);
  EXPECT_EQ(page.find(">-0.0<"), std::string::npos);
}

TEST(ReportPageMarkupTest, ASetpointThatIsNoNumberLeavesAGapNotARamp) {
  std::string page =
      pageOf({{"000100", true, "000100"}, {"00012x", false, "000100"}, {"000300", true, "000300"}});
  std::smatch setpoint;
  ASSERT_TRUE(std::regex_search(page, setpoint, std::regex("<path class=\"setpoint\" d=\"([^\"]*)\"")));
  const std::string path = setpoint[1];
  // Each M starts a new piece: one for cycle 1 and one for cycle 3. A single piece would slope
  // from 100 up to 300 across the cycle that has no number.
  EXPECT_EQ(occurrences(path, "M"), 2u) << path;
  // Each piece is level: it starts and ends at one height.
  std::regex piece("M([0-9.]+) ([0-9.]+) L([0-9.]+) ([0-9.]+)");
  for (auto it = std::sregex_iterator(path.begin(), path.end(), piece); it != std::sregex_iterator(); ++it)
    EXPECT_EQ((*it)[2], (*it)[4]) << path;
}

TEST(ReportPageMarkupTest, TheStepTimesShowEveryTimeUnderCycleLabels) {
  // Three cycles labelled under two charts make the six column labels counted below. The times run
  // from 0.3 to 1013 ms, so the axis goes from 0.1, the power of ten below, to 10000, the one
  // above.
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
  // The fault letter C on the third cycle and the refusal of the second give the page its table of
  // cycles to look at first, so that one is counted among the tables too.
  std::string page =
      pageOf({{"000100", true, "000100"}, {"00012x", false, "000100"}, {"000300", true, "000300", 'C'}});
  EXPECT_NE(page.find("thead { display: table-header-group; }"), std::string::npos);
  EXPECT_NE(page.find("tr { break-inside: avoid; }"), std::string::npos);
  EXPECT_EQ(occurrences(page, "<table"), occurrences(page, "<thead>") + 1)
      << "all but the summary's row headings";
  EXPECT_NE(page.find("<td>refused: NAK (0x15)</td>"), std::string::npos);
  // The bare code alone would not tell the reader that 15 is a hexadecimal byte or that it means
  // NAK.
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
  // Cut down to this one table, as the same cycle numbers appear again in the full table further
  // down the page.
  std::string table = page.substr(first, page.find("</table>", first) - first);
  EXPECT_EQ(occurrences(table, "<tr"), 3u) << "the heading, cycle 2 and cycle 3";
  EXPECT_NE(table.find("<td class=\"n\">2</td>"), std::string::npos);
  EXPECT_NE(table.find("<td class=\"n\">3</td>"), std::string::npos);
  EXPECT_NE(page.find("2 cycles refused or with a fault letter"), std::string::npos);

  // Without such cycles the page says so in words, so that a missing table is not taken for an
  // omission.
  std::string calm = pageOf({{"000100", true, "000100"}});
  EXPECT_NE(calm.find("No cycle was refused or carried a fault letter."), std::string::npos);
}

// The rows of a table of cycles: the cycles' numbers, and the stretches
// left out between them as negative counts.
std::vector<long> rowsOf(const std::string& page, const std::string& tableClass) {
  // The closing quote is part of the search, so asking for cycles does not find the table of class
  // cycles look-first. A table that is not there gives no rows.
  std::size_t at = page.find("<table class=\"" + tableClass + "\">");
  if (at == std::string::npos) return {};
  const std::string table = page.substr(at, page.find("</table>", at) - at);
  std::vector<long> rows;
  std::regex row(
      "<tr[^>]*><td class=\"n\">([0-9]+)</td>|<tr class=\"left-out\"><td colspan=\"13\">([0-9]+) cycles? "
      "left out");
  // Exactly one of the two groups matches: a cycle's number is kept as it is, a stretch left out
  // becomes negative. The heading row matches neither and is skipped.
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it)
    rows.push_back((*it)[1].matched ? std::stol((*it)[1]) : -std::stol((*it)[2]));
  return rows;
}

TEST(ReportPageMarkupTest, ALongRunsTableHoldsItsEndsAndTheCyclesToLookAtAndSaysHowManyAreLeftOut) {
  std::vector<Cycle> cycles(5000, {"000100", true, "000100"});
  // The index is one less than the cycle's number: entry 1999 is cycle 2000.
  cycles[1999] = {"000200", false, "000100"};      // refused
  cycles[2999] = {"000100", true, "000100", 'C'};  // a fault letter
  cycles[3999] = {"000100", true, "000099"};       // a reading that differs
  std::string page = pageOf(cycles);

  std::vector<long> expected;
  for (long n = 1; n <= 100; ++n) expected.push_back(n);
  // Between 100 and 2000 lie 1899 cycles, then 999 twice, then 900 from 4001 to 4900. Together
  // these are the 4797 named in the note, and the remaining 203 are the two ends of 100 and the
  // three cycles in between.
  expected.insert(expected.end(), {-1899, 2000, -999, 3000, -999, 4000, -900});
  for (long n = 4901; n <= 5000; ++n) expected.push_back(n);
  EXPECT_EQ(rowsOf(page, "cycles"), expected);
  EXPECT_NE(page.find("4797 of the 5000 cycles are left out."), std::string::npos);
  // Cycle 4000 is missing here: a reading that differs earns a place in the long table but is
  // neither a refusal nor a fault letter.
  EXPECT_EQ(rowsOf(page, "cycles look-first"), (std::vector<long>{2000, 3000}));
  EXPECT_NE(page.find("2 cycles refused or with a fault letter (any but Z)</h3>"), std::string::npos);
  EXPECT_EQ(occurrences(page, "<circle"), 0u) << "the chart in bins";

  // A short run's table is whole, as ever.
  std::vector<Cycle> shortRun(1000, {"000100", true, "000100"});
  // A thousand cycles are still printed in full, with no row for a stretch left out.
  EXPECT_EQ(rowsOf(pageOf(shortRun), "cycles").size(), 1000u);
}

TEST(ReportPageMarkupTest, OfThousandsOfCyclesToLookAtAFewGoAheadOfTheChartAndAThousandIntoTheTable) {
  // Every cycle is refused, so all 3000 are worth a look and both tables have to stop somewhere.
  std::vector<Cycle> cycles(3000, {"000100", false, "000100"});
  std::string page = pageOf(cycles);
  EXPECT_NE(page.find("3000 cycles refused or with a fault letter (any but Z); the first 10 of them</h3>"),
            std::string::npos);
  std::vector<long> ahead = rowsOf(page, "cycles look-first");
  EXPECT_EQ(ahead, (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_LT(page.find("look-first"), page.find("<svg"));
  std::vector<long> table = rowsOf(page, "cycles");
  // The first 1000 cycles, one row for the 1900 from 1001 to 2900, and the last 100, which are
  // kept even though the limit has been reached.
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

// --- A plan's runs in format 3.

using testing::PlanRunLog;
using testing::StepObject;

// The page as the program makes it: the log streamed past, its runs
// interleaved as their lines come.
std::string pageOfLog(const std::string& log) {
  std::istringstream in(log);
  CycleLogReader reader(in);
  LogDigest digest;
  while (reader.next()) {
    for (const LogProblem& problem : reader.problems()) digest.add(problem);
    if (reader.hasRecord()) digest.add(reader.record());
  }
  digest.finish();
  return reportPage(digest, "plan.jsonl");
}

// The text of the element with this id, as the page has it.
std::string byId(const std::string& page, const std::string& id) {
  std::size_t at = page.find("id=\"" + id + "\">");
  if (at == std::string::npos) return "(none)";
  at = page.find('>', at) + 1;
  return page.substr(at, page.find('<', at) - at);
}

// One run of a plan's steps, written in order, with its end.
std::string runOf(PlanRunLog& log, const std::vector<StepObject>& steps, const std::string& verdict,
                  int planned = 3) {
  std::string lines = testing::lineOf(log.start("acceptance", planned));
  for (const StepObject& step : steps) lines += testing::lineOf(log.step(step));
  return lines + testing::lineOf(log.end(verdict, static_cast<int>(steps.size()), planned));
}

StepObject silentStep(int number) {
  StepObject step;
  step.number = number;
  step.ack.reset();
  step.deviation.reset();
  step.verdict = "error";
  step.reason = "failure";
  return step;
}

StepObject expectedRefusal(int number) {
  StepObject step;
  step.number = number;
  step.setpoint = "00012x";
  step.ack = false;
  step.deviation.reset();
  step.reason = "refused-as-expected";
  return step;
}

// What happened, counted as it was: a unit that said nothing refused
// nothing, a refusal the plan asked for is a pass, and a reading within
// the tolerance is no reading that differs.
TEST(ReportPageMarkupTest, ASilentUnitErrsAnExpectedRefusalPassesAndPlayWithinTheToleranceIsNoFault) {
  PlanRunLog log(testing::uuidOf('1'));
  StepObject near;
  near.deviation = 1;
  const std::string page = pageOfLog(runOf(log, {near, expectedRefusal(2), silentStep(3)}, "error"));
  EXPECT_EQ(byId(page, "refused"), "0");
  EXPECT_EQ(byId(page, "refused-as-expected"), "1");
  EXPECT_EQ(byId(page, "unanswered"), "1");
  EXPECT_EQ(byId(page, "outside-tolerance"), "0");
  EXPECT_EQ(page.find("id=\"differing\""), std::string::npos) << "no dialogue's cycle to differ";
  EXPECT_EQ(byId(page, "verdict-run-1"), "ERROR");

  // Only the silent unit's step is to look at; the expected refusal is a pass.
  const std::size_t first = page.find("<table class=\"plan-steps look-first\"");
  ASSERT_NE(first, std::string::npos);
  const std::string ahead = page.substr(first, page.find("</table>", first) - first);
  EXPECT_EQ(occurrences(ahead, "<tr class="), 1u);
  EXPECT_NE(ahead.find("<tr class=\"verdict-error\"><td class=\"n\">3</td>"), std::string::npos) << ahead;
  EXPECT_NE(page.find("<tr class=\"verdict-pass refused-as-expected\"><td class=\"n\">2</td>"),
            std::string::npos);
  // On the chart neither is a refusal.
  EXPECT_EQ(occurrences(page, "<rect class=\"refused\""), 0u);
  EXPECT_EQ(occurrences(page, "<rect class=\"refused-as-expected\""), 1u);
  EXPECT_EQ(occurrences(page, "<rect class=\"unanswered\""), 1u);

  // A reading outside the tolerance is counted as such.
  PlanRunLog off(testing::uuidOf('2'));
  StepObject far;
  far.deviation = 3;
  far.verdict = "fail";
  far.reason = "out-of-tolerance";
  EXPECT_EQ(byId(pageOfLog(runOf(off, {far}, "fail", 1)), "outside-tolerance"), "1");
}

// A step that took two attempts: both are rows, its verdict is the last
// one's, and that it passed only on a retry is said.
TEST(ReportPageMarkupTest, ARetriedStepShowsEveryAttemptAndTakesTheLastOnesVerdict) {
  PlanRunLog log(testing::uuidOf('1'));
  StepObject failed;
  failed.number = 2;
  failed.deviation = 4;
  failed.verdict = "fail";
  failed.reason = "out-of-tolerance";
  StepObject passed = failed;
  passed.attempt = 2;
  passed.deviation = 1;
  passed.verdict = "pass";
  passed.reason = "within-tolerance";
  StepObject third;
  third.number = 3;
  const std::string page = pageOfLog(runOf(log, {StepObject{}, failed, passed, third}, "pass"));
  EXPECT_EQ(byId(page, "verdict-run-1"), "PASS");
  EXPECT_NE(page.find("3 of 3 steps run: 3 pass; 1 step retried, 1 of them passed only on a retry"),
            std::string::npos);
  std::vector<std::string> attempts;
  std::regex row("<td class=\"attempt\">([^<]*)</td>.*?<td class=\"verdict\">([^<]*)</td>");
  const std::size_t table = page.find("<table class=\"plan-steps\" id=\"plan-steps-1\">");
  ASSERT_NE(table, std::string::npos);
  const std::string steps = page.substr(table, page.find("</table>", table) - table);
  for (auto it = std::sregex_iterator(steps.begin(), steps.end(), row); it != std::sregex_iterator(); ++it)
    attempts.push_back((*it)[1].str() + " " + (*it)[2].str());
  EXPECT_EQ(attempts,
            (std::vector<std::string>{" PASS", "1 of 2 FAIL (retried)", "2 of 2 PASS on a retry", " PASS"}));
  EXPECT_NE(page.find("2 rows to look at: a step that did not pass, or passed only on a retry"),
            std::string::npos)
      << "both attempts of the retried step, ahead of the charts";
}

// An end that says pass over a failing step is no pass; an end that counts
// steps the log does not have is named too.
TEST(ReportPageMarkupTest, AnEndThatItsStepsContradictIsShownAsTheContradictionItIs) {
  PlanRunLog log(testing::uuidOf('c'));
  StepObject failing;
  failing.number = 2;
  failing.deviation = 5;
  failing.verdict = "fail";
  failing.reason = "out-of-tolerance";
  std::string lines = testing::lineOf(log.start());
  lines += testing::lineOf(log.step({}));
  lines += testing::lineOf(log.step(failing));
  lines += testing::lineOf(log.end("pass", 3));
  std::istringstream in(lines);
  const LogDigest digest = LogDigest::of(readCycleLog(in));
  const std::string run = "run 1 (" + testing::uuidOf('c') + "): ";
  EXPECT_EQ(digest.contradictions(),
            (std::vector<std::string>{run + "its end says pass, but 1 of its 2 steps says fail",
                                      run + "its end counts 3 steps run, the log has 2"}));
  const std::string page = reportPage(digest, "plan.jsonl");
  EXPECT_EQ(byId(page, "verdict-run-1"), "CONTRADICTION");
  EXPECT_EQ(byId(page, "verdict"), "CONTRADICTION");
  EXPECT_NE(page.find("<li>" + run + "its end says pass, but 1 of its 2 steps says fail</li>"),
            std::string::npos);
  EXPECT_EQ(page.find("Verdict PASS"), std::string::npos) << "the run is no pass";
}

// The page of a bench of many units, or of a log of many runs, grows by
// little more than a row per unit or run: a few runs have a section of
// their own, the rest are folded into the tables, which say so; every
// unit that failed is still named.
TEST(ReportPageMarkupTest, ThePageStaysBoundedAsRunsAndUnitsGrow) {
  auto bench = [](int units, int setpoints) {
    std::string lines;
    std::vector<PlanRunLog> logs;
    for (int u = 1; u <= units; ++u) {
      logs.emplace_back(testing::uuidOf('0'), "/dev/pts/" + std::to_string(u));
      std::string id = testing::uuidOf('0');
      id.replace(0, 8, std::to_string(10'000'000 + u));
      logs.back() = PlanRunLog(id, "/dev/pts/" + std::to_string(u));
      logs.back().onBench(testing::uuidOf('b'), u);
      lines += testing::lineOf(logs.back().start("sweep", setpoints));
    }
    for (int n = 1; n <= setpoints; ++n)
      for (int u = 1; u <= units; ++u) {
        StepObject step;
        step.number = n;
        step.setpoint = std::to_string(100'000 + n).substr(0, 6);
        step.deviation = u == units - 3 ? 3 : (n + u) % 3 - 1;
        if (u == units - 3) {
          step.verdict = "fail";
          step.reason = "out-of-tolerance";
        }
        lines += testing::lineOf(logs[static_cast<std::size_t>(u - 1)].step(step));
      }
    for (int u = 1; u <= units; ++u)
      lines += testing::lineOf(
          logs[static_cast<std::size_t>(u - 1)].end(u == units - 3 ? "fail" : "pass", setpoints, setpoints));
    return pageOfLog(lines);
  };
  const std::string sixteen = bench(16, 200), sixtyFour = bench(64, 200);
  EXPECT_LT(sixtyFour.size(), sixteen.size() * 5 / 4) << sixteen.size() << " then " << sixtyFour.size();
  EXPECT_NE(sixtyFour.find("58 runs of 64 are folded into the tables above"), std::string::npos);
  EXPECT_EQ(occurrences(sixtyFour, "<section class=\"run\""), LogDigest::kMostRunSections);
  EXPECT_NE(sixtyFour.find("id=\"bench-1-verdict\">FAIL: unit 61 fail<"), std::string::npos);
  EXPECT_NE(sixtyFour.find("<section class=\"run\" id=\"run-61\">"), std::string::npos)
      << "the failing unit has its section, whatever its place";

  auto runs = [](int count) {
    std::string lines;
    for (int r = 1; r <= count; ++r) {
      std::string id = testing::uuidOf('0');
      id.replace(0, 8, std::to_string(10'000'000 + r));
      PlanRunLog log(id);
      StepObject step;
      if (r == count / 2) {
        step.deviation = 4;
        step.verdict = "fail";
        step.reason = "out-of-tolerance";
      }
      lines += runOf(log, {step, StepObject{}}, r == count / 2 ? "fail" : "pass", 2);
    }
    return pageOfLog(lines);
  };
  const std::string few = runs(600), many = runs(3000);
  EXPECT_LT(many.size(), few.size() * 5 / 4) << few.size() << " then " << many.size();
  EXPECT_NE(many.find("id=\"verdict-run-1500\">FAIL<"), std::string::npos) << "the failing run is not hidden";
  EXPECT_NE(many.find("2994 runs of 3000 are folded"), std::string::npos);
}

}  // namespace
}  // namespace mkq::report
