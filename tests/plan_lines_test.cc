/*
 * Pins the exact text in which the results of a plan are printed: a line for a finished step, one
 * for the whole run and one for the step under way. Records and results are filled in by hand,
 * with no plan read and no device driven, and PlanLines turns them into strings. recordAt supplies
 * a step that passes, and a test then changes the fields its case is about. Nothing here works out
 * a verdict, so verdict, reason and figures must be set to fit each other.
 */
#include "plan/plan_lines.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <tuple>

namespace mkq {
namespace {

// Leaves verdict and reason at their defaults, which print as a plain PASS, so a failing case has
// to set both. An empty deviation stands for a reading that cannot be compared as a number.
StepRecord recordAt(int number, std::string setpoint, std::string reading,
                    std::optional<long long> deviation) {
  StepRecord record;
  record.step.number = number;
  record.step.planStep = 1;
  record.step.rules.tolerance = Band{2, false};
  record.setpoint = std::move(setpoint);
  // The tolerance in counts is a field apart from the band in the rules; the two are kept equal
  // here.
  record.toleranceCounts = 2;
  record.acknowledgementReceived = true;
  record.acknowledged = true;
  record.acknowledgement = "\x06";
  StepReading last;
  last.atMs = 1600;
  last.reading = std::move(reading);
  last.statusLetter = "Z";
  last.deviation = deviation;
  // An empty optional is unequal to 0, so a reading without a deviation is not exact. The next
  // line needs its own test for a value first, as reading an empty optional is undefined.
  last.exact = deviation == 0;
  last.withinTolerance = deviation && *deviation >= -2 && *deviation <= 2;
  record.readings.push_back(last);
  record.deviation = deviation;
  return record;
}

TEST(PlanLinesTest, OneLinePerStepWithTheVerdictAsCiToolsPrintIt) {
  StepRecord pass = recordAt(1, "000040", "000040", 0);
  // Times are printed in whole milliseconds: 1412.4 shows as 1412. Without a settle time the
  // column shows a dash.
  pass.settleMs = 1412.4;

  // Two counts off is still inside the tolerance of 2 but outside the marginal band of 1, so the
  // step is neither a clean pass nor a failure.
  StepRecord marginal = recordAt(2, "000100", "000098", -2);
  marginal.verdict = Verdict::marginal;
  marginal.marginalCounts = 1;
  marginal.settleMs = 1800;

  StepRecord fail = recordAt(3, "000300", "000303", 3);
  fail.verdict = Verdict::fail;
  fail.reason = StepReason::outOfTolerance;
  fail.unchangedMs = 1000.2;
  fail.atRest = true;

  // The last byte of the reading is no digit, so there is no deviation to give. The reason then
  // quotes reading and setpoint instead of counts, with the byte spelled out as an escape.
  StepRecord bytes = recordAt(4, "000040", "00004\x03", std::nullopt);
  bytes.verdict = Verdict::fail;
  bytes.reason = StepReason::outOfTolerance;
  bytes.unchangedMs = 1200;
  bytes.atRest = true;

  StepRecord refused = recordAt(5, "00012x", "000040", std::nullopt);
  refused.acknowledgement = "\x15";
  refused.reason = StepReason::refusedAsExpected;

  // A step that got no reading at all: both the reading and the deviation show as a dash.
  StepRecord error = recordAt(6, "000500", "", std::nullopt);
  error.readings.clear();
  error.deviation.reset();
  error.verdict = Verdict::error;
  error.reason = StepReason::failure;
  error.failure = FailureNumber::deviceTimeout;

  StepRecord aborted = recordAt(7, "000700", "000512", 512 - 700);
  aborted.verdict = Verdict::aborted;
  aborted.reason = StepReason::aborted;
  aborted.signal = SIGTERM;

  StepRecord letter = recordAt(8, "000010", "000010", 0);
  letter.verdict = Verdict::fail;
  letter.reason = StepReason::statusLetter;
  letter.statusLetter = "D";

  // Unlike D in the case before, a blank has no meaning to print in brackets. Two passing letters
  // are listed one by one, though the rule holds them as one string.
  StepRecord blank = recordAt(9, "000010", "000010", 0);
  blank.verdict = Verdict::fail;
  blank.reason = StepReason::statusLetter;
  blank.statusLetter = " ";
  blank.step.rules.statusPass = "ZA";

  StepRecord moving = recordAt(10, "000045", "000040", -5);
  moving.verdict = Verdict::fail;
  moving.reason = StepReason::notAtRest;
  moving.step.rules.settleTimeoutMs = 1900;
  moving.step.rules.stableMs = 400;
  moving.unchangedMs = 150;

  StepRecord stillChanging = moving;
  stillChanging.step.number = 11;
  // Zero takes a wording of its own: still changing, not unchanged for 0 ms.
  stillChanging.unchangedMs = 0;

  // Attempts: one that runs again, one that passed only on a retry, and the
  // last of three that failed.
  StepRecord again = recordAt(12, "000300", "000303", 3);
  again.verdict = Verdict::fail;
  again.reason = StepReason::outOfTolerance;
  again.unchangedMs = 1000;
  again.step.rules.retry = 2;
  // Adds "run again" to the line. A retry of 2 allows three attempts, so this one is 1 of 3.
  again.retried = true;
  StepRecord retried = recordAt(12, "000300", "000300", 0);
  retried.step.rules.retry = 2;
  retried.attempt = 2;
  retried.settleMs = 1400;
  StepRecord last = again;
  last.retried = false;
  last.attempt = 3;

  // Points to the records above instead of copying them. The expected lines also fix the column
  // widths: step numbers are set to the right, so 1/12 gets one more space than 10/12.
  const std::pair<const StepRecord*, const char*> cases[] = {
      {&pass, "step  1/12  setpoint 000040  reading 000040  deviation +0   settle 1412 ms   PASS"},
      {&marginal,
       "step  2/12  setpoint 000100  reading 000098  deviation -2   settle 1800 ms   MARGINAL  deviation -2 "
       "is "
       "outside the marginal band 1 (tolerance 2)"},
      {&fail,
       "step  3/12  setpoint 000300  reading 000303  deviation +3   settle -         FAIL  deviation +3 is "
       "outside "
       "the tolerance 2 at rest (unchanged for 1000 ms)"},
      {&bytes,
       "step  4/12  setpoint 000040  reading 00004\\x03  deviation -    settle -         FAIL  reading "
       "\"00004\\x03\" is not the setpoint \"000040\" at rest (unchanged for 1200 ms)"},
      {&refused,
       "step  5/12  setpoint 00012x  reading 000040  deviation -    settle -         PASS  refused with NAK "
       "(0x15), as it had to be"},
      {&error,
       "step  6/12  setpoint 000500  reading -       deviation -    settle -         ERROR  failure 24: "
       "Laufzeitfehler am Ger\u00e4t"},
      {&aborted,
       "step  7/12  setpoint 000700  reading 000512  deviation -188  settle -         ABORTED  stopped by "
       "signal "
       "15 (SIGTERM)"},
      {&letter,
       "step  8/12  setpoint 000010  reading 000010  deviation +0   settle -         FAIL  status letter 'D' "
       "(Fehler beim Einlesen und Motor) does not pass (passing: 'Z')"},
      {&blank,
       "step  9/12  setpoint 000010  reading 000010  deviation +0   settle -         FAIL  status letter ' ' "
       "does not pass (passing: 'Z', 'A')"},
      {&moving,
       "step 10/12  setpoint 000045  reading 000040  deviation -5   settle -         FAIL  never came to "
       "rest "
       "in the settle time-out of 1900 ms: reading 000040 unchanged for 150 ms, not the 400 ms of stable_ms"},
      {&stillChanging,
       "step 11/12  setpoint 000045  reading 000040  deviation -5   settle -         FAIL  never came to "
       "rest "
       "in the settle time-out of 1900 ms: reading 000040 still changing"},
      {&again,
       "step 12/12  setpoint 000300  reading 000303  deviation +3   settle -         FAIL  deviation +3 is "
       "outside the tolerance 2 at rest (unchanged for 1000 ms); attempt 1 of 3, run again"},
      {&retried,
       "step 12/12  setpoint 000300  reading 000300  deviation +0   settle 1400 ms   PASS  on the setpoint; "
       "passed on a retry, attempt 2 of 3"},
      {&last,
       "step 12/12  setpoint 000300  reading 000303  deviation +3   settle -         FAIL  deviation +3 is "
       "outside the tolerance 2 at rest (unchanged for 1000 ms); attempt 3 of 3"},
  };
  for (const auto& [record, line] : cases) EXPECT_EQ(PlanLines::stepLine(*record, 12), line);
}

// The name in the last check holds an escape character and a line feed, which must come out as
// visible text. The cut at 43 is in bytes, and the umlaut takes two of them.
TEST(PlanLinesTest, TheRunsVerdictLineCountsTheStepsAndSaysWhyItEnded) {
  RunResult result;
  result.planned = 20;
  result.verdict = Verdict::fail;
  for (Verdict verdict : {Verdict::pass, Verdict::pass, Verdict::marginal, Verdict::fail}) {
    StepRecord record;
    // The numbers must differ, since records with the same number count as attempts at one step.
    // Taken before the push, the size plus 1 gives 1 to 4.
    record.step.number = static_cast<int>(result.steps.size()) + 1;
    record.verdict = verdict;
    result.steps.push_back(record);
  }
  result.stoppedOnFail = true;
  EXPECT_EQ(
      PlanLines::runLine("acceptance", result),
      "verdict FAIL: acceptance, 4 of 20 steps run: 2 pass, 1 marginal, 1 fail, 0 error; stopped at the "
      "failed step (on_fail = \"stop\")");

  result.stoppedOnFail = false;
  result.verdict = Verdict::error;
  // The run's verdict does not change the counts, which come from the steps. Turning the last step
  // from fail to error gives 0 fail and 1 error.
  result.steps.back().verdict = Verdict::error;
  result.failure = Failure(FailureNumber::deviceIoError, {});
  EXPECT_EQ(PlanLines::runLine("acceptance", result),
            "verdict ERROR: acceptance, 4 of 20 steps run: 2 pass, 1 marginal, 0 fail, 1 error; failure 57: "
            "Ger\u00e4te-E/A-Fehler");

  result.failure.reset();
  result.verdict = Verdict::aborted;
  result.signal = SIGINT;
  // The count of aborted steps is printed only when there is one; the two lines before leave it
  // out.
  result.steps.back().verdict = Verdict::aborted;
  EXPECT_EQ(PlanLines::runLine("acceptance", result),
            "verdict ABORTED: acceptance, 4 of 20 steps run: 2 pass, 1 marginal, 0 fail, 0 error, 1 aborted; "
            "stopped by signal 2 (SIGINT)");

  // A step tried twice counts once, by its last attempt, and says so when
  // that passed.
  RunResult retried;
  retried.planned = 3;
  // Five records make three steps. The last attempts are pass, pass and marginal, so the first
  // tries that ended in fail and error vanish from the counts. Marginal counts as passed on a
  // retry, which is why step 3 is named beside step 1.
  for (auto [number, attempt, verdict] :
       {std::tuple{1, 1, Verdict::fail}, std::tuple{1, 2, Verdict::pass}, std::tuple{2, 1, Verdict::pass},
        std::tuple{3, 1, Verdict::error}, std::tuple{3, 2, Verdict::marginal}}) {
    StepRecord record;
    record.step.number = number;
    record.attempt = attempt;
    record.verdict = verdict;
    retried.steps.push_back(record);
  }
  retried.verdict = Verdict::marginal;
  EXPECT_EQ(PlanLines::runLine("acceptance", retried),
            "verdict MARGINAL: acceptance, 3 of 3 steps run: 2 pass, 1 marginal, 0 fail, 0 error; 2 steps "
            "passed only on a retry (steps 1, 3)");

  // The plan's name is the plan author's text: shown, never acted on.
  EXPECT_EQ(PlanLines::runLine("Pr\u00fcfung\x1B[2J\n", result).substr(0, 43),
            "verdict ABORTED: Pr\u00fcfung\\u001B[2J\\u000A, 4");
}

// One record is taken back stage by stage: the latest reading with its time, then the
// acknowledgement alone, then only the sending. The furthest stage reached decides the wording.
TEST(PlanLinesTest, TheProgressLineFollowsTheStepUnderWay) {
  StepRecord record = recordAt(3, "000300", "000287", -13);
  EXPECT_EQ(PlanLines::progressLine(record, 12), "step  3/12  setpoint 000300  reading 000287 after 1600 ms");
  record.readings.clear();
  EXPECT_EQ(PlanLines::progressLine(record, 12), "step  3/12  setpoint 000300  acknowledged");
  record.acknowledgementReceived = false;
  EXPECT_EQ(PlanLines::progressLine(record, 12), "step  3/12  setpoint 000300  sent");
}

}  // namespace
}  // namespace mkq
