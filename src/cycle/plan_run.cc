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

// What a clock's rounding may take off a span: a query timed for when the
// reading will have stood for stable_ms must find it at rest.
constexpr double kClockSlackMs = 0.001;

// Unwinds the step under way when a stop was asked for.
struct StepStopped {};

void fail(StepRecord& record, StepReason reason) {
  record.verdict = Verdict::fail;
  record.reason = reason;
}

bool letterPasses(const StepReading& reading, const StepRules& rules) {
  return reading.statusLetter.size() == 1 && rules.statusPass.find(reading.statusLetter) != std::string::npos;
}

// What the readings of one step have shown so far, reading by reading: how
// long the last one has stood, since when every one was within the
// tolerance and on the setpoint, and which way the motor last moved.
class Motion {
 public:
  // `before`: the reading the run had before the step, if any.
  explicit Motion(std::optional<std::string> before)
      : knewBefore_(before.has_value()), before_(std::move(before)) {}

  // `reading`, asked for at `queryMs`; sets its `changed`.
  void take(StepReading& reading, double queryMs) {
    reading.changed = !lastReply_ || *lastReply_ != reading.reply;
    if (!before_ || *before_ != reading.reading) {
      // Where the motor has moved on since the last query it is not at rest:
      // the reading stands from this query on, not from when it arrived.
      restSinceMs_ = queryMs;
      if (before_) moved(*before_, reading.reading);
    } else if (!lastReply_) {
      restSinceMs_ = queryMs;  // the same as before the step, yet seen first here
    }
    before_ = reading.reading;
    lastReply_ = reading.reply;
    held(withinSince_, reading.withinTolerance, reading.atMs);
    held(exactSince_, reading.exact, reading.atMs);
  }

  double restSinceMs() const { return restSinceMs_; }
  std::optional<double> withinSince() const { return withinSince_; }
  std::optional<double> exactSince() const { return exactSince_; }
  // Without a reading before the step, a step whose readings never changed
  // shows nothing of how the motor came: unseen, not "did not move".
  std::optional<MotionDirection> direction() const {
    if (!direction_ && !knewBefore_) return MotionDirection::unseen;
    return direction_;
  }

 private:
  void moved(const std::string& from, const std::string& to) {
    auto was = countIn(from);
    auto is = countIn(to);
    if (was && is && *was != *is) direction_ = *is > *was ? MotionDirection::up : MotionDirection::down;
  }
  // From which reading on every reading has held: that reading's time.
  static void held(std::optional<double>& since, bool holds, double atMs) {
    if (!holds)
      since.reset();
    else if (!since)
      since = atMs;
  }

  bool knewBefore_ = false;
  std::optional<std::string> before_;
  std::optional<std::string> lastReply_;
  double restSinceMs_ = 0;
  std::optional<double> withinSince_;
  std::optional<double> exactSince_;
  std::optional<MotionDirection> direction_;
};

// A step's record as the end of the run needs it when no JUnit file is
// written: its verdict and last reading, not every frame and reading.
void trimDetail(StepRecord& record) {
  std::vector<StepFrame>().swap(record.frames);
  if (record.readings.size() > 1) {
    std::vector<StepReading> last;
    last.push_back(std::move(record.readings.back()));
    last.swap(record.readings);
  }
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

bool RunResult::lastAttempt(std::size_t i) const {
  return i + 1 >= steps.size() || steps[i + 1].step.number != steps[i].step.number;
}

std::size_t RunResult::stepsRun() const {
  std::size_t run = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) run += lastAttempt(i);
  return run;
}

std::vector<int> RunResult::passedOnRetry() const {
  std::vector<int> numbers;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (lastAttempt(i) && steps[i].attempt > 1 &&
        (steps[i].verdict == Verdict::pass || steps[i].verdict == Verdict::marginal))
      numbers.push_back(steps[i].step.number);
  return numbers;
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
  lastReading_.reset();
  const double runStart = clock_.nowMs();
  for (const PlannedStep& step : steps) {
    // Between steps nothing is under way: the run ends with the steps so far.
    if (stop_.signal() != 0) {
      result.signal = stop_.signal();
      result.verdict = Verdict::aborted;
      break;
    }
    const Verdict verdict = runAttempts(step, result);
    result.verdict = worse(result.verdict, verdict);
    if (verdict == Verdict::error || verdict == Verdict::aborted) break;
    if (verdict == Verdict::fail && step.rules.onFail == OnFail::stop) {
      result.stoppedOnFail = true;
      break;
    }
  }
  channel_.close();
  result.durationMs = clock_.nowMs() - runStart;
  return result;
}

Verdict PlanRun::runAttempts(const PlannedStep& step, RunResult& result) {
  for (int attempt = 1;; ++attempt) {
    std::optional<Failure> failed;
    StepRecord record = attemptStep(step, attempt, failed);
    const Verdict verdict = record.verdict;
    record.retried = attempt <= step.rules.retry && (verdict == Verdict::fail || verdict == Verdict::error) &&
                     stop_.signal() == 0;
    // A failure of the line leaves the channel in no known state: the next
    // attempt opens it afresh, as the first step of a run does.
    if (record.retried && verdict == Verdict::error) channel_.close();
    if (record.verdict == Verdict::aborted) result.signal = record.signal;
    if (stepSink_) stepSink_(record);
    const bool again = record.retried;
    result.steps.push_back(std::move(record));
    if (!keepDetail_) trimDetail(result.steps.back());
    if (again) continue;
    if (failed) result.failure = failed;
    return verdict;
  }
}

StepRecord PlanRun::attemptStep(const PlannedStep& step, int attempt, std::optional<Failure>& failed) {
  StepRecord record;
  record.step = step;
  record.attempt = attempt;
  record.setpoint = step.setpoint;
  // The plan's limits at this setpoint, whatever becomes of the step: also
  // where the port cannot be had.
  if (auto count = countIn(record.setpoint)) {
    record.toleranceCounts = step.rules.tolerance.countsAt(*count);
    if (step.rules.marginal) record.marginalCounts = step.rules.marginal->countsAt(*count);
  }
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
    failed = failure;
    if (stop_.signal() != 0) {
      // Asked to stop while a receive waited (a silent unit holds it for
      // its whole time-out): the stop is what ended the run.
      record.verdict = Verdict::aborted;
      record.reason = StepReason::aborted;
      record.signal = stop_.signal();
    } else {
      record.verdict = Verdict::error;
      record.reason = StepReason::failure;
    }
  } catch (const StepStopped&) {
    record.verdict = Verdict::aborted;
    record.reason = StepReason::aborted;
    record.signal = stop_.signal();
  }
  record.durationMs = clock_.nowMs() - stepStart;
  return record;
}

void PlanRun::runStep(const PlannedStep& step, StepRecord& record) {
  checkStop();  // a retry asked for just before a stop does not begin
  const StepRules& rules = step.rules;
  DecadeLink link(channel_, texts_);
  const double stepStart = clock_.nowMs();
  // A frame sent is stamped when its hand-over began, and recorded with
  // the bytes the channel put on the line.
  auto frame = [&](double atMs, bool sent, std::string bytes) {
    keepFrame(record, StepFrame{atMs - stepStart, sent, std::move(bytes)});
  };

  Text setpoint(step.setpoint, texts_);
  fillSetpoint(setpoint);  // already filled by the plan; the rule holds either way
  record.setpoint = setpoint.view();

  const double setpointAt = clock_.nowMs();
  frame(setpointAt, true, link.sendSetpoint(setpoint));
  progress(record);
  record.acknowledged = link.readAcknowledgement(&record.acknowledgement);
  record.acknowledgementReceived = true;
  const double acknowledgedAt = clock_.nowMs();
  record.acknowledgedAtMs = acknowledgedAt - stepStart;
  frame(acknowledgedAt, false, record.acknowledgement);

  // After a refusal (wanted or not) the unit has nothing to settle on: the
  // one query of the dialogue's cycle shows where it stands, and no reading
  // is judged against a setpoint it did not take.
  bool judging = true;
  switch (rules.ack) {
    case AckRule::required:
      if (!record.acknowledged) {
        fail(record, StepReason::refused);
        judging = false;
      }
      break;
    case AckRule::refused:
      judging = false;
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
  settle(link, rules, record, acknowledgedAt, judging);
}

StepReading PlanRun::query(DecadeLink& link, StepRecord& record, double stepStart, double acknowledgedAt) {
  // A frame sent is stamped when its hand-over began, and recorded with
  // the bytes the channel put on the line.
  auto frame = [&](double atMs, bool sent, std::string bytes) {
    keepFrame(record, StepFrame{atMs - stepStart, sent, std::move(bytes)});
  };
  const double queryAt = clock_.nowMs();
  frame(queryAt, true, link.sendQuery());
  Text reply = link.collectReply();
  frame(clock_.nowMs(), false, std::string(reply.view()));

  StepReading reading;
  reading.atMs = clock_.nowMs() - acknowledgedAt;
  reading.reply = reply.view();
  reading.reading = DecadeLink::readingOf(reply).view();
  reading.statusLetter = DecadeLink::statusLetterOf(reply).view();
  const ReadingJudgement judgement = judgeReading(record.setpoint, reading.reading, record.step.rules);
  reading.deviation = judgement.deviation;
  reading.exact = judgement.exact;
  reading.withinTolerance = judgement.withinTolerance;
  return reading;
}

// Queries until the reading is at rest, has stood unchanged for stable_ms,
// and judges that reading: within the tolerance it passes (or is marginal),
// outside it fails at once. A motor on its way can show the same count on
// two queries in a row, but not for longer than its slowest step, which is
// what stable_ms must exceed. A reading that still changes at the settle
// time-out fails as never at rest, whatever it is.
void PlanRun::settle(DecadeLink& link, const StepRules& rules, StepRecord& record, double acknowledgedAt,
                     bool judging) {
  const double stepStart = acknowledgedAt - record.acknowledgedAtMs;
  const double deadline = acknowledgedAt + rules.settleTimeoutMs;
  Motion motion(lastReading_);
  for (;;) {
    checkStop();
    const double queryStart = clock_.nowMs();
    StepReading reading = query(link, record, stepStart, acknowledgedAt);
    lastReading_ = reading.reading;
    motion.take(reading, queryStart);
    record.direction = motion.direction();
    record.unchangedMs = queryStart - motion.restSinceMs();
    record.atRest = record.unchangedMs + kClockSlackMs >= rules.stableMs;
    if (judging) {
      record.deviation = reading.deviation;
      record.settleMs = motion.withinSince();
      record.exactMs = motion.exactSince();
    } else {
      reading.deviation.reset();
    }
    const bool letterFails = !letterPasses(reading, rules);
    if (letterFails) record.statusLetter = reading.statusLetter;
    keepReading(record, std::move(reading));
    progress(record);

    // A fault the unit reports is a fault, whether it still moves or not.
    if (letterFails) return fail(record, StepReason::statusLetter);
    if (!judging) return;
    if (record.atRest) break;
    if (queryStart >= deadline || clock_.nowMs() >= deadline) return fail(record, StepReason::notAtRest);
    checkStop();
    // The next query when the interval is up, or sooner where that is when
    // the reading will have stood for stable_ms.
    clock_.sleepUntilMs(
        std::min({queryStart + rules.queryIntervalMs, motion.restSinceMs() + rules.stableMs, deadline}));
  }
  const StepReading& last = record.readings.back();
  if (!last.withinTolerance) {
    fail(record, StepReason::outOfTolerance);
  } else if (!judgeReading(record.setpoint, last.reading, rules).withinMarginal) {
    record.verdict = Verdict::marginal;
  }
}

}  // namespace mkq
