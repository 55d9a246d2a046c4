/*
 * Checks the text shown for a bench run on several units: the line of a unit while it runs, the
 * line of a step, the closing table and the verdict line. The tests fill records by hand through
 * two helpers and hand them to the static functions of BenchLines, so no port is opened and no
 * plan is run. Where a whole string is expected, every space counts, because the columns must
 * stand under one another.
 */
#include "plan/bench_lines.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace mkq {
namespace {

// The plan step and the setpoint are the same for every record; a test sets the further fields it
// needs on the copy it gets.
StepRecord stepWith(int number, Verdict verdict) {
  StepRecord record;
  record.step.number = number;
  record.step.planStep = 1;
  record.setpoint = "000300";
  record.verdict = verdict;
  return record;
}

// Numbers the steps from 1 in the order of the verdicts. `planned` is given apart from them, so
// that a run which stopped early can be built: one verdict with 3 planned shows as 1/3.
RunResult resultOf(const std::vector<Verdict>& verdicts, std::size_t planned) {
  RunResult result;
  result.planned = planned;
  int number = 0;
  for (Verdict verdict : verdicts) {
    result.steps.push_back(stepWith(++number, verdict));
    result.verdict = worse(result.verdict, verdict);
  }
  return result;
}

TEST(BenchLinesTest, AUnitsLineSaysWhereItIsAndHowItStandsSoFar) {
  UnitShown shown;
  // The last two arguments are the widths of the number and device columns: 3 is padded to two
  // places, and the 10 characters of the name to 12, before the two spaces that part the columns.
  EXPECT_EQ(BenchLines::unitLine(3, "/dev/pts/5", shown, 12, 2, 12),
            "unit  3  /dev/pts/5    opening the port");

  StepRecord record = stepWith(2, Verdict::pass);
  record.acknowledgementReceived = true;
  record.acknowledged = true;
  EXPECT_EQ(BenchLines::doing(record), "acknowledged");
  // Once there is a reading it takes the place of the acknowledgement, and its 1400.4 ms are shown
  // as whole milliseconds.
  record.readings.push_back(StepReading{1400.4, "", "000287", "Z", -13, false, false});
  EXPECT_EQ(BenchLines::doing(record), "reading 000287 after 1400 ms");
  shown.step = 2;
  shown.setpoint = "000300";
  shown.doing = BenchLines::doing(record);
  shown.done = 1;
  shown.soFar = Verdict::fail;
  EXPECT_EQ(BenchLines::unitLine(3, "/dev/pts/5", shown, 12, 2, 12),
            "unit  3  /dev/pts/5    step  2/12  setpoint 000300  reading 000287 after 1400 ms  so far FAIL");

  // The step, the setpoint and the reading are still set from above, yet a finished unit shows
  // only its count and its final verdict.
  shown.finished = true;
  shown.done = 12;
  shown.verdict = Verdict::fail;
  EXPECT_EQ(BenchLines::unitLine(3, "/dev/pts/5", shown, 12, 1, 10), "unit 3  /dev/pts/5  done 12/12  FAIL");
  // Whatever a device's name holds, the line shows it a byte a column.
  EXPECT_EQ(BenchLines::unitNamed(1, 1, "/dev/\x1B[2J\xC3\xA4"), "unit 1  /dev/\\x1B[2J\\xC3\\xA4");
}

TEST(BenchLinesTest, AStepsLineNamesItsUnit) {
  StepRecord record = stepWith(2, Verdict::fail);
  record.reason = StepReason::refused;
  record.acknowledgementReceived = true;
  record.acknowledgement = "\x15";
  EXPECT_EQ(BenchLines::stepLine(4, 2, record, 3).rfind("unit  4  step 2/3  setpoint 000300", 0), 0u);
  EXPECT_NE(BenchLines::stepLine(4, 2, record, 3).find("FAIL  refused with NAK (0x15)"), std::string::npos);
}

// The table tells the units apart: how far each got, its steps by verdict,
// and what ended the ones that did not run through.
TEST(BenchLinesTest, TheTableHasARowPerUnitWithItsCountsAndItsVerdict) {
  RunResult pass = resultOf({Verdict::pass, Verdict::pass, Verdict::marginal}, 3);
  RunResult fail = resultOf({Verdict::fail, Verdict::pass, Verdict::fail}, 3);
  RunResult error = resultOf({Verdict::error}, 3);
  error.failure = failureAt(FailureNumber::deviceTimeout, Module::serial);
  // The aborted step counts among the steps done, 2/3, but in none of the four verdict columns,
  // which add up to 1.
  RunResult aborted = resultOf({Verdict::pass, Verdict::aborted}, 3);
  aborted.signal = SIGINT;
  // Its steps all pass, and it has neither a failure nor a signal; only the error verdict in its
  // outcome below makes the table say that the records are not complete.
  RunResult lost = resultOf({Verdict::pass, Verdict::pass, Verdict::pass}, 3);
  // Step 2 failed twice before it passed: one step, counted by its last attempt.
  RunResult retried =
      resultOf({Verdict::pass, Verdict::fail, Verdict::fail, Verdict::pass, Verdict::pass}, 3);
  // The records now carry the step numbers 1, 2, 2, 2, 3, so five records must count as three
  // steps.
  for (std::size_t i = 1; i <= 4; ++i) retried.steps[i].step.number = i <= 3 ? 2 : 3;
  retried.steps[2].attempt = 2;
  retried.steps[3].attempt = 3;
  retried.verdict = Verdict::pass;
  std::vector<UnitOutcome> units = {{"/dev/pts/3", &pass, Verdict::marginal},
                                    {"/dev/pts/4", &fail, Verdict::fail},
                                    {"rfc2217://127.0.0.1:7201", &error, Verdict::error},
                                    {"/dev/pts/6", &aborted, Verdict::aborted},
                                    {"/dev/pts/7", &lost, Verdict::error},
                                    {"/dev/pts/8", &retried, Verdict::pass}};
  // The counts of the last three rows: pass, marginal, fail, error.
  const std::string oneError = "     0         0     0      1  ";
  const std::string onePass = "     1         0     0      0  ";
  const std::string threePass = "     3         0     0      0  ";
  const std::vector<std::string> expected = {
      "unit  device                    steps  pass  marginal  fail  error  verdict",
      "   1  /dev/pts/3                  3/3     2         1     0      0  MARGINAL",
      "   2  /dev/pts/4                  3/3     1         0     2      0  FAIL",
      "   3  rfc2217://127.0.0.1:7201    1/3" + oneError +
          "ERROR  failure 24: Laufzeitfehler am Ger\xC3\xA4t",
      "   4  /dev/pts/6                  2/3" + onePass + "ABORTED  stopped by signal 2 (SIGINT)",
      "   5  /dev/pts/7                  3/3" + threePass + "ERROR  the records are not complete",
      "   6  /dev/pts/8                  3/3" + threePass + "PASS  1 step passed only on a retry (step 2)",
  };
  EXPECT_EQ(BenchLines::table(units, 3), expected);
  // The tally goes by the outcomes' verdicts, not by the runs': the unit with incomplete records
  // is the second error.
  EXPECT_EQ(BenchLines::verdictLine("acceptance", units, Verdict::aborted),
            "verdict ABORTED: acceptance on 6 units: 1 pass, 1 marginal, 1 fail, 2 error, 1 aborted");
}

// A long device name is cut in its middle in the device column, in the
// units' lines and in the table alike, so that it does not make every row
// wrap; the lines that name the units have it whole.
TEST(BenchLinesTest, ALongDeviceNameIsCutInItsColumnAndNamedWholeOnItsOwnLine) {
  const std::string longName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9K1B2C3-if00-port0";
  // The column holds 32 characters: the first 11 of the name, three dots and the last 18. The end
  // gets more room, as it holds what tells two adapters of one kind apart.
  const std::string inColumn = "/dev/serial...9K1B2C3-if00-port0";
  EXPECT_EQ(BenchLines::deviceInColumn(longName), inColumn);
  EXPECT_EQ(BenchLines::deviceInColumn("rfc2217://192.168.100.200:40001"), "rfc2217://192.168.100.200:40001")
      << "a device server's URL fits";
  EXPECT_EQ(BenchLines::unitNamed(2, 1, longName), "unit 2  " + longName);
  EXPECT_EQ(BenchLines::unitLine(2, longName, UnitShown{}, 3, 1, inColumn.size()),
            "unit 2  " + inColumn + "  opening the port");

  RunResult pass = resultOf({Verdict::pass}, 1);
  const std::vector<std::string> table =
      BenchLines::table({{"/dev/pts/3", &pass, Verdict::pass}, {longName, &pass, Verdict::pass}}, 1);
  // Stops the test here if a row is missing, since the lines below index the table.
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1], "   1  /dev/pts/3                          1/1     1         0     0      0  PASS");
  EXPECT_EQ(table[2], "   2  " + inColumn + "    1/1     1         0     0      0  PASS");
}

}  // namespace
}  // namespace mkq
