/*
 * Turns step records and run results into one-line texts; it prints nothing and keeps no state, so
 * each call depends on its arguments alone. The finished step's line and the progress line open
 * with the same step number and padded setpoint, which keeps their columns aligned. The run's line
 * is put together from the verdict tally and the retry note, then the cause of an early end.
 */
#include "plan/plan_lines.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/failure_catalogue.h"
#include "common/visible_bytes.h"
#include "cycle/step_reason.h"

namespace mkq {
namespace {

std::string number(double value, const char* format = "%.0f") {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Fills up on the right and never cuts, so a longer text pushes the later columns along. The width
// counts bytes, which are columns only for ASCII.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Right-aligns the number to the width of the total: 3 of 12 gets one space, 12 none. The size
// check keeps the unsigned subtraction from wrapping.
std::string stepNumber(const StepRecord& record, std::size_t planned) {
  std::string total = std::to_string(planned);
  std::string mine = std::to_string(record.step.number);
  if (mine.size() < total.size()) mine.insert(0, total.size() - mine.size(), ' ');
  return "step " + mine + "/" + total;
}

}  // namespace

std::string PlanLines::origin(const PlannedStep& step) {
  std::string text = "step " + std::to_string(step.planStep);
  if (step.pass) text += *step.pass == SweepDirection::down ? ", sweep down" : ", sweep up";
  // Repeat 1 is named only within a sweep; elsewhere a first repeat leaves just the step.
  if (step.repeat > 1 || step.pass) text += ", repeat " + std::to_string(step.repeat);
  return text;
}

std::string PlanLines::stepLine(const StepRecord& record, std::size_t planned) {
  std::string line = stepNumber(record, planned) + "  setpoint " + padded(visibleBytes(record.setpoint), 6);
  const StepReading* last = record.readings.empty() ? nullptr : &record.readings.back();
  line += "  reading " + padded(last ? visibleBytes(last->reading) : "-", 6);
  line += "  deviation " + padded(record.deviation ? deviationText(*record.deviation) : "-", 3);
  line += "  settle " + padded(record.settleMs ? number(*record.settleMs) + " ms" : "-", 8);
  line += "  " + verdictWord(record.verdict);
  // A plain pass at the first attempt ends with its verdict; an expected refusal or a step with
  // retries gets its reason even when it passed.
  if (record.verdict != Verdict::pass || record.reason == StepReason::refusedAsExpected ||
      record.attempt > 1 || record.retried)
    line += "  " + stepReasonText(record);
  return line;
}

std::array<std::size_t, kVerdictCount> PlanLines::stepVerdicts(const RunResult& result) {
  // The braces zero the counters. Each verdict's value is its index here, so it must stay below
  // kVerdictCount.
  std::array<std::size_t, kVerdictCount> tally{};
  for (std::size_t i = 0; i < result.steps.size(); ++i)
    if (result.lastAttempt(i)) ++tally[static_cast<std::size_t>(result.steps[i].verdict)];
  return tally;
}

std::string PlanLines::passedOnRetry(const RunResult& result) {
  constexpr std::size_t kNamed = 10;
  const std::vector<int> numbers = result.passedOnRetry();
  if (numbers.empty()) return {};
  std::string text = std::to_string(numbers.size()) + (numbers.size() == 1 ? " step" : " steps") +
                     " passed only on a retry (step";
  text += numbers.size() == 1 ? " " : "s ";
  // With 12 numbers the first ten are listed, then an ellipsis; the count in front still says 12.
  for (std::size_t i = 0; i < numbers.size() && i < kNamed; ++i)
    text += (i ? ", " : "") + std::to_string(numbers[i]);
  if (numbers.size() > kNamed) text += ", ...";
  return text + ")";
}

// The verdict is taken from the result as passed, while the counts come from its steps:
// PlanSession may already have turned a marginal verdict into a fail, and the counts still say
// marginal.
std::string PlanLines::runLine(std::string_view planName, const RunResult& result) {
  std::string line = "verdict " + verdictWord(result.verdict) + ": " + visibleText(planName) + ", " +
                     std::to_string(result.stepsRun()) + " of " + std::to_string(result.planned) +
                     " steps run: " + verdictCounts(stepVerdicts(result));
  if (std::string retried = passedOnRetry(result); !retried.empty()) line += "; " + retried;
  // At most one cause is named: an abort goes before a failure, a failure before a stop on fail.
  if (result.verdict == Verdict::aborted) {
    line += "; stopped by " + stopNamed(result.signal);
  } else if (result.failure) {
    line += "; " + failureNamed(result.failure->number());
  } else if (result.stoppedOnFail) {
    line += "; stopped at the failed step (on_fail = \"stop\")";
  }
  return line;
}

std::string PlanLines::verdictCounts(const std::array<std::size_t, kVerdictCount>& counts) {
  constexpr std::size_t kAborted = static_cast<std::size_t>(Verdict::aborted);
  std::string text;
  // Zero counts are shown too, up to aborted, so this relies on aborted following the other
  // verdicts in the enum.
  for (std::size_t i = 0; i < kAborted; ++i)
    text += (i ? ", " : "") + std::to_string(counts[i]) + " " + std::string(kVerdictNames[i]);
  if (counts[kAborted] > 0)
    text += ", " + std::to_string(counts[kAborted]) + " " + std::string(verdictName(Verdict::aborted));
  return text;
}

std::string PlanLines::progressLine(const StepRecord& record, std::size_t planned) {
  std::string line = stepNumber(record, planned) + "  setpoint " + padded(visibleBytes(record.setpoint), 6);
  // The furthest stage reached is shown: the latest reading, else the acknowledgement, else that
  // the step was sent.
  if (!record.readings.empty()) {
    const StepReading& last = record.readings.back();
    line += "  reading " + padded(visibleBytes(last.reading), 6) + " after " + number(last.atMs) + " ms";
  } else if (record.acknowledgementReceived) {
    line += record.acknowledged ? "  acknowledged" : "  refused";
  } else {
    line += "  sent";
  }
  return line;
}

}  // namespace mkq
