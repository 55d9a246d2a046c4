#include "cycle/plan_run.h"

#include <algorithm>
#include <string>

#include "common/text.h"
#include "cycle/cycle_rules.h"
#include "cycle/decade_link.h"
#include "cycle/run_stop.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

// Unwinds the step under way when a stop was asked for.
struct StepStopped {};

void fail(StepRecord& record, StepReason reason) {
  record.verdict = Verdict::fail;
  record.reason = reason;
}

// From which reading on every reading has `held`: that reading's time, or
// none when the last one has not.
template <typename Held>
std::optional<double> heldSince(const std::vector<StepReading>& readings, Held held) {
  auto from = readings.end();
  while (from != readings.begin() && held(*std::prev(from))) --from;
  if (from == readings.end()) return std::nullopt;
  return from->atMs;
}

}  // namespace

PlanClock systemPlanClock(const RunStop& stop) {
  using Steady = std::chrono::steady_clock;
  auto toMs = [](Steady::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
  };
  return PlanClock{systemClock(), [toMs] { return toMs(Steady::now()); },
                   [&stop](double untilMs) {
                     auto until = Steady::time_point(std::chrono::duration_cast<Steady::duration>(
                         std::chrono::duration<double, std::milli>(untilMs)));
                     stop.sleepUntil(until);
                   }};
}

void PlanRun::checkStop() const {
  if (stop_.signal() != 0) throw StepStopped{};
}

void PlanRun::progress(const StepRecord& record) const {
  if (progressSink_) progressSink_(record);
}

RunResult PlanRun::run(const std::vector<PlannedStep>& steps) {
  RunResult result;
  result.planned = steps.size();
  result.start = std::chrono::system_clock::now();
  const double runStart = clock_.nowMs();
  for (const PlannedStep& step : steps) {
    // Between steps nothing is under way: the run ends with the steps so far.
    if (stop_.signal() != 0) {
      result.signal = stop_.signal();
      result.verdict = Verdict::aborted;
      break;
    }
    StepRecord record;
    record.step = step;
    record.setpoint = step.setpoint;
    record.start = std::chrono::system_clock::now();
    const double stepStart = clock_.nowMs();
    try {
      // The channel opens as the first step begins, so that a port that
      // cannot be had is that step's error.
      if (!channel_.isOpen()) channel_.open(kSerialOptions);
      runStep(step, record);
    } catch (const Failure& failure) {
      record.failure = failure.number();
      record.failureLocation = failure.location();
      result.failure = failure;
      if (stop_.signal() != 0) {
        // Asked to stop while a receive waited (a silent unit holds it for
        // its whole time-out): the stop is what ended the run.
        record.verdict = Verdict::aborted;
        record.reason = StepReason::aborted;
        record.signal = stop_.signal();
        result.signal = record.signal;
      } else {
        record.verdict = Verdict::error;
        record.reason = StepReason::failure;
      }
    } catch (const StepStopped&) {
      record.verdict = Verdict::aborted;
      record.reason = StepReason::aborted;
      record.signal = stop_.signal();
      result.signal = record.signal;
    }
    record.durationMs = clock_.nowMs() - stepStart;
    result.verdict = worse(result.verdict, record.verdict);
    if (stepSink_) stepSink_(record);
    const Verdict verdict = record.verdict;
    const OnFail onFail = step.rules.onFail;
    result.steps.push_back(std::move(record));
    if (verdict == Verdict::error || verdict == Verdict::aborted) break;
    if (verdict == Verdict::fail && onFail == OnFail::stop) {
      result.stoppedOnFail = true;
      break;
    }
  }
  channel_.close();
  result.durationMs = clock_.nowMs() - runStart;
  return result;
}

void PlanRun::runStep(const PlannedStep& step, StepRecord& record) {
  const StepRules& rules = step.rules;
  DecadeLink link(channel_, texts_);
  const double stepStart = clock_.nowMs();
  // A frame sent is stamped when its hand-over began, and recorded with
  // the bytes the channel put on the line.
  auto frame = [&](double atMs, bool sent, std::string bytes) {
    record.frames.push_back(StepFrame{atMs - stepStart, sent, std::move(bytes)});
  };

  Text setpoint(step.setpoint, texts_);
  fillSetpoint(setpoint);  // already filled by the plan; the rule holds either way
  record.setpoint = setpoint.view();
  if (auto count = countIn(record.setpoint)) {
    record.toleranceCounts = rules.tolerance.countsAt(*count);
    if (rules.marginal) record.marginalCounts = rules.marginal->countsAt(*count);
  }

  const double setpointAt = clock_.nowMs();
  frame(setpointAt, true, link.sendSetpoint(setpoint));
  progress(record);
  record.acknowledged = link.readAcknowledgement(&record.acknowledgement);
  record.acknowledgementReceived = true;
  const double acknowledgedAt = clock_.nowMs();
  record.acknowledgedAtMs = acknowledgedAt - stepStart;
  frame(acknowledgedAt, false, record.acknowledgement);

  // After a refusal (wanted or not) the unit has nothing to settle on: the
  // one query of the dialogue's cycle shows where it stands.
  bool settling = true;
  switch (rules.ack) {
    case AckRule::required:
      if (!record.acknowledged) {
        fail(record, StepReason::refused);
        settling = false;
      }
      break;
    case AckRule::refused:
      settling = false;
      if (record.acknowledged)
        fail(record, StepReason::accepted);
      else
        record.reason = StepReason::refusedAsExpected;
      break;
    case AckRule::ignored:
      break;
  }
  progress(record);

  checkStop();
  pauseFor(kPauseSeconds, clock_.timeOfDay);
  const double deadline = acknowledgedAt + rules.settleTimeoutMs;
  for (;;) {
    checkStop();
    const double queryStart = clock_.nowMs();
    frame(queryStart, true, link.sendQuery());
    Text reply = link.collectReply();
    frame(clock_.nowMs(), false, std::string(reply.view()));

    StepReading reading;
    reading.atMs = clock_.nowMs() - acknowledgedAt;
    reading.reply = reply.view();
    reading.reading = DecadeLink::readingOf(reply).view();
    reading.statusLetter = DecadeLink::statusLetterOf(reply).view();
    const ReadingJudgement judgement = judgeReading(record.setpoint, reading.reading, rules);
    reading.deviation = judgement.deviation;
    reading.exact = judgement.exact;
    reading.withinTolerance = judgement.withinTolerance;
    const bool unchanged = !record.readings.empty() && record.readings.back().reading == reading.reading;
    record.readings.push_back(reading);
    record.deviation = judgement.deviation;
    progress(record);

    // A fault the unit reports is a fault, whether it still moves or not.
    if (reading.statusLetter.size() != 1 ||
        rules.statusPass.find(reading.statusLetter) == std::string::npos) {
      fail(record, StepReason::statusLetter);
      record.statusLetter = reading.statusLetter;
      break;
    }
    if (!settling) break;
    // Settled: within the tolerance and the same reading twice in a row, so
    // the motor is at rest. A reading on the setpoint alone is not enough:
    // a motor on its way past it shows it too.
    if (judgement.withinTolerance && unchanged) break;
    if (queryStart >= deadline || clock_.nowMs() >= deadline) break;
    checkStop();
    clock_.sleepUntilMs(std::min(queryStart + rules.queryIntervalMs, deadline));
  }

  record.settleMs = heldSince(record.readings, [](const StepReading& r) { return r.withinTolerance; });
  record.exactMs = heldSince(record.readings, [](const StepReading& r) { return r.exact; });
  if (record.verdict == Verdict::fail || !settling) return;
  const StepReading& last = record.readings.back();
  if (!last.withinTolerance) {
    fail(record, StepReason::outOfTolerance);
  } else if (!judgeReading(record.setpoint, last.reading, rules).withinMarginal) {
    record.verdict = Verdict::marginal;
  }
}

}  // namespace mkq
