#include "cycle/plan_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cycle/run_stop.h"
#include "cycle/step_reason.h"
#include "decade_unit.h"
#include "plan/plan_file.h"
#include "records/log_lines.h"
#include "serial/serial_channel.h"
#include "support/unit_port.h"
#include "support/virtual_time.h"

namespace mkq {
namespace {

using namespace std::string_literals;

// A plan's run against the simulated unit, every clock on one virtual time
// line: the unit's motor, the pause and the settle times. Only the channel's
// own time-outs run on real time, sped up a hundredfold.
class PlanRunOnUnit : public ::testing::Test {
 protected:
  RunResult run(const std::string& planText, const decade_sim::UnitOptions& options = {}) {
    PlanFile plan = PlanFile::parse(planText, "test.toml");
    EXPECT_EQ(plan.error, "");
    planned = plan.steps;
    unit = std::make_unique<decade_sim::DecadeUnit>(options, [this] { return time.steadyNow(); });
    port = std::make_unique<UnitPort>(*unit);
    channel = std::make_unique<SerialChannel>(*port, ChannelClock(100));
    PlanRun runner(*channel, time.planClock(), stop);
    runner.setKeepDetail(keepDetail);
    sunk.clear();
    taken.clear();
    runner.setStepSink([this](const StepRecord& record) {
      sunk.push_back(record);
      if (onStep) onStep(record);
    });
    runner.setProgressSink([this](const StepRecord& record) {
      // Every reading as it came, of every attempt: the record keeps fewer.
      if (taken.size() < sunk.size() + 1) taken.resize(sunk.size() + 1);
      if (record.readings.size() + record.readingsOmitted > taken.back().size())
        taken.back().push_back(record.readings.back().reading);
      if (onProgress) onProgress(record);
    });
    return runner.run(planned);
  }

  static std::string reasonOf(const StepRecord& record) { return stepReasonText(record); }

  VirtualTime time;
  RunStop stop;
  bool keepDetail = true;
  std::unique_ptr<decade_sim::DecadeUnit> unit;
  std::unique_ptr<UnitPort> port;
  std::unique_ptr<SerialChannel> channel;
  std::vector<PlannedStep> planned;
  std::vector<StepRecord> sunk;
  // The readings each attempt took, in order, one list per attempt.
  std::vector<std::vector<std::string>> taken;
  std::function<void(const StepRecord&)> onProgress;
  std::function<void(const StepRecord&)> onStep;
};

TEST_F(PlanRunOnUnit, AStepQueriesUntilTheReadingHasStoodForStableMs) {
  RunResult result = run(R"(
    name = "one"
    [[step]]
    setpoint = 40
    tolerance = 2
    marginal = 1
  )");
  ASSERT_EQ(result.steps.size(), 1u);
  const StepRecord& step = result.steps[0];
  EXPECT_EQ(result.verdict, Verdict::pass);
  EXPECT_EQ(exitStatusOf(result.verdict, result.signal), 0);
  EXPECT_EQ(step.setpoint, "000040");
  EXPECT_TRUE(step.acknowledged);

  // On the wire: the setpoint frame as the dialogue sends it, then queries,
  // each reading of which the record keeps or counts as left out.
  const std::string setpointFrame = "\00400pw\002000040\003\r", query = "\00400pr\005\r";
  const std::size_t queries = step.readings.size() + step.readingsOmitted;
  std::string expected = setpointFrame;
  for (std::size_t i = 0; i < queries; ++i) expected += query;
  EXPECT_EQ(port->sentBytes(), expected);
  ASSERT_EQ(step.frames.size(), 2 + 2 * queries);
  EXPECT_EQ(step.frames[0].bytes, setpointFrame);
  EXPECT_EQ(step.frames[1].bytes, "\x06");
  // The first query after the one-second pause, the next every 200 ms.
  const double acknowledged = step.acknowledgedAtMs;
  EXPECT_NEAR(step.frames[2].atMs - acknowledged, 1000, 20);
  for (std::size_t i = 4; i < step.frames.size(); i += 2)
    EXPECT_NEAR(step.frames[i].atMs - step.frames[i - 2].atMs, 200, 1) << i;

  // Kept: the first reading, each change, and the last. The motor takes
  // more than the pause; the step ends once 000040 has stood for 1000 ms.
  ASSERT_GE(step.readings.size(), 3u);
  EXPECT_NE(step.readings.front().reading, "000040");
  for (std::size_t i = 1; i + 1 < step.readings.size(); ++i)
    EXPECT_NE(step.readings[i].reading, step.readings[i - 1].reading) << i;
  const StepReading& arrived = step.readings[step.readings.size() - 2];
  EXPECT_EQ(arrived.reading, "000040");
  EXPECT_EQ(step.readings.back().reading, "000040");
  EXPECT_NEAR(step.readings.back().atMs - arrived.atMs, 1000, 1);
  EXPECT_TRUE(step.atRest);
  EXPECT_NEAR(step.unchangedMs, 1000, 1);
  EXPECT_EQ(step.deviation, 0);
  ASSERT_TRUE(step.settleMs && step.exactMs);
  EXPECT_LT(*step.settleMs, *step.exactMs) << "within 2 counts before it is on the setpoint";
  EXPECT_EQ(*step.exactMs, arrived.atMs);
  EXPECT_FALSE(channel->isOpen()) << "the run closes the channel";
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].readings.size(), step.readings.size());
}

// At rest outside the tolerance is a verdict: nothing the unit does later
// can bring it in, so the step fails without waiting out the time-out.
TEST_F(PlanRunOnUnit, AUnitAtRestOutsideTheToleranceFailsAtOnce) {
  decade_sim::UnitOptions offset;
  offset.offset = 3;
  RunResult result = run(R"(
    [defaults]
    tolerance = 2
    on_fail = "continue"
    [[step]]
    setpoint = 100
    [[step]]
    setpoint = 200
    tolerance = 3
  )",
                         offset);
  ASSERT_EQ(result.steps.size(), 2u) << "on_fail = continue goes on";
  const StepRecord& failed = result.steps[0];
  EXPECT_EQ(failed.verdict, Verdict::fail);
  EXPECT_EQ(failed.reason, StepReason::outOfTolerance);
  EXPECT_EQ(failed.deviation, 3);
  EXPECT_EQ(failed.readings.back().reading, "000103");
  EXPECT_TRUE(failed.atRest);
  EXPECT_FALSE(failed.settleMs);
  EXPECT_LT(failed.readings.back().atMs, 4000) << "not at the settle time-out of 10000 ms";

  const StepRecord& passed = result.steps[1];
  EXPECT_EQ(passed.verdict, Verdict::pass);
  EXPECT_EQ(passed.deviation, 3);
  EXPECT_LT(passed.readings.back().atMs, 5000);
  EXPECT_TRUE(passed.settleMs);
  EXPECT_FALSE(passed.exactMs);

  EXPECT_EQ(result.verdict, Verdict::fail);
  EXPECT_EQ(exitStatusOf(result.verdict, result.signal), 1);
}

// Whatever the motor's pace, the unit's offset and the query interval, a
// step's verdict is the verdict of the reading the unit comes to rest at,
// and it is taken on that reading: a motor whose step outlasts the query
// interval shows a count twice on its way, and must not be judged there.
TEST_F(PlanRunOnUnit, EveryVerdictIsThatOfTheReadingTheUnitComesToRestAt) {
  const int setpoints[] = {40, 100, 1000, 990, 991};
  std::string steps;
  for (int setpoint : setpoints) steps += "[[step]]\nsetpoint = " + std::to_string(setpoint) + "\n";
  std::vector<int> restingPoints;
  onStep = [&](const StepRecord&) { restingPoints.push_back(unit->restingPoint()); };
  for (int motorMs : {50, 150, 400, 900}) {
    for (int offset : {0, -1, 3}) {
      for (int queryMs : {90, 350, 700}) {
        SCOPED_TRACE("--motor-ms " + std::to_string(motorMs) + " --offset " + std::to_string(offset) +
                     ", query_interval_ms " + std::to_string(queryMs));
        decade_sim::UnitOptions options;
        options.motorStep = std::chrono::milliseconds(motorMs);
        options.offset = offset;
        restingPoints.clear();
        RunResult result =
            run("[defaults]\ntolerance = 2\nmarginal = 1\nsettle_timeout_ms = 60000\n"
                "query_interval_ms = " +
                    std::to_string(queryMs) + "\non_fail = \"continue\"\n" + steps,
                options);
        ASSERT_EQ(result.steps.size(), std::size(setpoints));
        for (std::size_t i = 0; i < result.steps.size(); ++i) {
          const StepRecord& step = result.steps[i];
          char resting[8];
          std::snprintf(resting, sizeof resting, "%06d", restingPoints.at(i));
          const ReadingJudgement final = judgeReading(step.setpoint, resting, step.step.rules);
          const Verdict expected = !final.withinTolerance ? Verdict::fail
                                   : final.withinMarginal ? Verdict::pass
                                                          : Verdict::marginal;
          EXPECT_EQ(step.verdict, expected) << "setpoint " << step.setpoint << ", at rest at " << resting;
          EXPECT_EQ(step.readings.back().reading, resting) << "setpoint " << step.setpoint;
          EXPECT_TRUE(step.atRest);
          EXPECT_LT(step.readings.back().atMs, 50000) << "judged at rest, not at the time-out";
        }
      }
    }
  }
}

// The runs that showed the fault: a motor of 500 ms a step with a query
// every 200 ms passed at 38 on its way to 43; one of 400 ms ended marginal
// a count short of 9, 99 and 10000.
TEST_F(PlanRunOnUnit, ASlowMotorIsJudgedWhereItComesToRest) {
  struct Case {
    const char* name;
    int motorMs;
    int offset;
    std::string plan;
    std::vector<std::pair<std::string, Verdict>> verdicts;  // reading, verdict
  };
  const Case cases[] = {
      {"three counts off, slow",
       500,
       3,
       "[[step]]\nsetpoint = 40\ntolerance = 2\n",
       {{"000043", Verdict::fail}}},
      {"on the setpoint, slow",
       400,
       0,
       "[defaults]\ntolerance = 1\nmarginal = 0\non_fail = \"continue\"\n[[step]]\nsetpoint = 9\n[[step]]\n"
       "setpoint = 99\n[[step]]\nsetpoint = 10000\nsettle_timeout_ms = 30000\n",
       {{"000009", Verdict::pass}, {"000099", Verdict::pass}, {"010000", Verdict::pass}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decade_sim::UnitOptions options;
    options.motorStep = std::chrono::milliseconds(c.motorMs);
    options.offset = c.offset;
    RunResult result = run(c.plan, options);
    ASSERT_EQ(result.steps.size(), c.verdicts.size());
    for (std::size_t i = 0; i < c.verdicts.size(); ++i) {
      const StepRecord& step = result.steps[i];
      EXPECT_EQ(step.readings.back().reading, c.verdicts[i].first);
      EXPECT_EQ(step.verdict, c.verdicts[i].second) << PlanRunOnUnit::reasonOf(step);
      // The same count twice in a row on the way was not taken for rest.
      bool twiceOnTheWay = false;
      for (std::size_t k = 1; k < taken[i].size(); ++k)
        twiceOnTheWay |= taken[i][k] == taken[i][k - 1] && taken[i][k] != c.verdicts[i].first;
      EXPECT_TRUE(twiceOnTheWay) << "the fixture shows a count twice on the way";
    }
  }
}

// A reading that still changes when the time is up has no verdict of its
// own: the step fails as never at rest, whichever reading the time-out
// happens to meet.
TEST_F(PlanRunOnUnit, AReadingStillChangingAtTheTimeOutFailsAsNeverAtRest) {
  decade_sim::UnitOptions slow;
  slow.offset = 5;
  slow.motorStep = std::chrono::milliseconds(150);
  RunResult moving =
      run("[[step]]\nsetpoint = 40\ntolerance = 5\nsettle_timeout_ms = 1900\nstable_ms = 400\n", slow);
  ASSERT_EQ(moving.steps.size(), 1u);
  EXPECT_EQ(moving.steps[0].verdict, Verdict::fail);
  EXPECT_EQ(moving.steps[0].reason, StepReason::notAtRest);
  EXPECT_NE(moving.steps[0].readings.back().reading, "000045") << "still on its way at the time-out";

  // Hunting between 35 and 40, all of it inside the tolerance.
  decade_sim::UnitOptions hunting;
  hunting.hunt = 5;
  for (int timeoutMs = 2000; timeoutMs <= 2900; timeoutMs += 100) {
    SCOPED_TRACE("settle_timeout_ms " + std::to_string(timeoutMs));
    RunResult result =
        run("[[step]]\nsetpoint = 35\ntolerance = 5\nsettle_timeout_ms = " + std::to_string(timeoutMs) + "\n",
            hunting);
    ASSERT_EQ(result.steps.size(), 1u);
    const StepRecord& step = result.steps[0];
    EXPECT_EQ(step.verdict, Verdict::fail);
    EXPECT_EQ(step.reason, StepReason::notAtRest);
    EXPECT_FALSE(step.atRest);
    EXPECT_GE(step.readings.back().atMs, timeoutMs - 1) << "queried until the time-out";
    EXPECT_LT(step.readings.back().atMs, timeoutMs + 50);
  }
}

TEST_F(PlanRunOnUnit, APassOutsideTheMarginalBandIsMarginalAndStillExitsZero) {
  decade_sim::UnitOptions offset;
  // Reads 498 for 500: a deviation of -2 is within the tolerance of 2 but beyond the marginal band
  // of 1. The negative sign also shows that the size of the deviation is what is compared.
  offset.offset = -2;
  RunResult result = run("[[step]]\nsetpoint = 500\ntolerance = 2\nmarginal = 1\n", offset);
  ASSERT_EQ(result.steps.size(), 1u);
  EXPECT_EQ(result.steps[0].verdict, Verdict::marginal);
  EXPECT_EQ(result.steps[0].deviation, -2);
  EXPECT_EQ(result.verdict, Verdict::marginal);
  EXPECT_EQ(exitStatusOf(result.verdict, result.signal), 0);
}

TEST_F(PlanRunOnUnit, RefusalsFailUnlessThePlanExpectsThem) {
  struct Case {
    const char* name;
    bool nak;
    std::string step;
    Verdict verdict;
    StepReason reason;
  };
  const Case cases[] = {
      {"NAK where ACK is required", true, "setpoint = 40", Verdict::fail, StepReason::refused},
      {"NAK expected", false, "setpoint = \"12x\"\nexpect = \"refused\"", Verdict::pass,
       StepReason::refusedAsExpected},
      {"ACK where a NAK is expected", false, "setpoint = 12\nexpect = \"refused\"", Verdict::fail,
       StepReason::accepted},
      {"NAK not looked at", true, "setpoint = 0\nack = false", Verdict::pass, StepReason::withinTolerance},
      {"a setpoint longer than the unit takes", false, "setpoint = 1234567", Verdict::fail,
       StepReason::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sunk.clear();
    decade_sim::UnitOptions options;
    options.nakSetpoints = c.nak;
    RunResult result = run("[[step]]\n" + c.step + "\n", options);
    ASSERT_EQ(result.steps.size(), 1u);
    EXPECT_EQ(result.steps[0].verdict, c.verdict);
    EXPECT_EQ(result.steps[0].reason, c.reason);
    if (c.reason != StepReason::withinTolerance) {
      // A refusal leaves nothing to settle: the dialogue's one query, and
      // no deviation from a setpoint the unit did not take.
      EXPECT_EQ(result.steps[0].readings.size(), 1u);
      EXPECT_FALSE(result.steps[0].deviation);
      EXPECT_FALSE(result.steps[0].readings[0].deviation);
      EXPECT_FALSE(result.steps[0].settleMs);
    }
  }
  EXPECT_EQ(exitStatusOf(Verdict::fail, 0), 1);
}

TEST_F(PlanRunOnUnit, ASilentUnitIsAnErrorWithFailure24AndEndsTheRun) {
  decade_sim::UnitOptions silent;
  silent.silent = true;
  RunResult result =
      run("[defaults]\non_fail = \"continue\"\n[[step]]\nsetpoint = 1\n[[step]]\nsetpoint = 2\n", silent);
  ASSERT_EQ(result.steps.size(), 1u) << "an error ends the run whatever on_fail says";
  // Counts the plan's steps, not those run, so planned 2 against one record shows that the run
  // ended early.
  EXPECT_EQ(result.planned, 2u);
  const StepRecord& step = result.steps[0];
  EXPECT_EQ(step.verdict, Verdict::error);
  EXPECT_EQ(step.reason, StepReason::failure);
  EXPECT_EQ(step.failure, FailureNumber::deviceTimeout);
  EXPECT_FALSE(step.acknowledgementReceived);
  // The failure is kept twice, as a number in the step's record and as an object in the result;
  // both have to name the same time-out.
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->number(), FailureNumber::deviceTimeout);
  EXPECT_EQ(result.verdict, Verdict::error);
  EXPECT_EQ(exitStatusOf(result.verdict, result.signal), 3);
  EXPECT_EQ(sunk.size(), 1u) << "the erring step's record is handed on too";
  EXPECT_FALSE(channel->isOpen());
}

// A run's texts are its own: the dialogue's shared storage is never drawn
// on, so that runs on several threads never share one (a unit's reply that
// never ends exhausts its own run's storage alone).
TEST_F(PlanRunOnUnit, EachRunDrawsOnATextStorageOfItsOwn) {
  const std::size_t sharedBefore = TextStorage::shared().used();
  std::size_t sharedDuring = sharedBefore;
  // Sampling at each progress call catches storage that is drawn on during the run and given back
  // before its end, which comparing before and after alone would miss.
  onProgress = [&](const StepRecord&) {
    sharedDuring = std::max(sharedDuring, TextStorage::shared().used());
  };
  RunResult result = run("[[step]]\nsetpoint = 1\n[[step]]\nsetpoint = 2\n");
  ASSERT_EQ(result.steps.size(), 2u);
  EXPECT_EQ(result.verdict, Verdict::pass);
  EXPECT_EQ(sharedDuring, sharedBefore);
  EXPECT_EQ(TextStorage::shared().used(), sharedBefore);
}

TEST_F(PlanRunOnUnit, ALineThatGoesDeadIsAnErrorToo) {
  onProgress = [this](const StepRecord& record) {
    // Waiting for step 2's acknowledgement lets step 1 finish and makes the line die while a
    // reading is due. The failure is then an I/O error, distinct from the time-out of a unit that
    // is merely silent.
    if (record.acknowledgementReceived && record.step.number == 2) port->hangUp();
  };
  RunResult result = run("[[step]]\nsetpoint = 1\n[[step]]\nsetpoint = 2\n");
  ASSERT_EQ(result.steps.size(), 2u);
  EXPECT_EQ(result.steps[0].verdict, Verdict::pass);
  EXPECT_EQ(result.steps[1].verdict, Verdict::error);
  ASSERT_TRUE(result.steps[1].failure);
  EXPECT_EQ(*result.steps[1].failure, FailureNumber::deviceIoError);
}

// The direction of a step is the way the motor last moved, from the reading
// before it. A second pass over a sweep both ways begins where the first
// ended: play in the drive keeps the motor where it is, which is no
// approach from either side, so the up/down difference is the same at every
// setpoint.
TEST_F(PlanRunOnUnit, TheDirectionIsTheMotorsAndTheUpDownDifferenceTheSameEverywhere) {
  decade_sim::UnitOptions backlash;
  backlash.backlash = 2;
  RunResult result = run(R"(
    [defaults]
    tolerance = 3
    [[step]]
    setpoint = 0
    [[step]]
    sweep = { from = 100, to = 500, step = 200, direction = "both" }
    repeat = 2
  )",
                         backlash);
  ASSERT_EQ(result.steps.size(), 11u);
  using Way = std::optional<MotionDirection>;
  const Way up = MotionDirection::up, down = MotionDirection::down, unseen = MotionDirection::unseen, none;
  struct Seen {
    const char* setpoint;
    Way direction;
    long long deviation;
  };
  const Seen expected[] = {
      {"000000", unseen, 0},  // where the unit stands already: no reading before it shows how it came
      {"000100", up, -2},    {"000300", up, -2},   {"000500", up, -2},   {"000300", down, +2},
      {"000100", down, +2},  {"000100", none, +2},  // the play keeps it at 102
      {"000300", up, -2},    {"000500", up, -2},   {"000300", down, +2}, {"000100", down, +2},
  };
  std::map<std::string, std::map<MotionDirection, std::vector<long long>>> byWay;
  for (std::size_t i = 0; i < result.steps.size(); ++i) {
    SCOPED_TRACE(i);
    const StepRecord& step = result.steps[i];
    EXPECT_EQ(step.setpoint, expected[i].setpoint);
    EXPECT_EQ(step.direction, expected[i].direction);
    EXPECT_EQ(step.deviation, expected[i].deviation);
    EXPECT_EQ(step.verdict, Verdict::pass);
    if (step.direction == up || step.direction == down)
      byWay[step.setpoint][*step.direction].push_back(*step.deviation);
  }
  auto mean = [](const std::vector<long long>& values) {
    double sum = 0;
    for (long long value : values) sum += static_cast<double>(value);
    return sum / static_cast<double>(values.size());
  };
  for (const char* setpoint : {"000100", "000300"}) {
    auto& ways = byWay[setpoint];
    EXPECT_EQ(mean(ways[MotionDirection::down]) - mean(ways[MotionDirection::up]), 4.0)
        << setpoint << ": twice the play";
  }
}

TEST_F(PlanRunOnUnit, AFaultLetterFailsItsStepAndStopStopsTheRun) {
  decade_sim::UnitOptions fault;
  // The unit reports C at the second setpoint of a run. Each run() builds a new unit, so the
  // passing run below meets the same letter at its second step.
  fault.statusAt[2] = 'C';
  RunResult result =
      run("[[step]]\nsetpoint = 10\n[[step]]\nsetpoint = 20\n[[step]]\nsetpoint = 30\n", fault);
  ASSERT_EQ(result.steps.size(), 2u) << "on_fail is stop unless the plan says continue";
  EXPECT_EQ(result.steps[0].verdict, Verdict::pass);
  EXPECT_EQ(result.steps[1].verdict, Verdict::fail);
  EXPECT_EQ(result.steps[1].reason, StepReason::statusLetter);
  EXPECT_EQ(result.steps[1].statusLetter, "C");
  EXPECT_TRUE(result.stoppedOnFail);

  sunk.clear();
  RunResult passing =
      run("[[step]]\nsetpoint = 10\n[[step]]\nsetpoint = 20\nstatus_pass = [\"Z\", \"C\"]\n", fault);
  // The same letter passes once the plan lists it in status_pass, so the verdict depends on the
  // plan and not on the letter itself.
  EXPECT_EQ(passing.verdict, Verdict::pass);
}

TEST_F(PlanRunOnUnit, AStopFromOutsideAbortsTheStepUnderWay) {
  onProgress = [this](const StepRecord& record) {
    // Progress is also reported before the first reading, so the hook waits for one; a stop any
    // earlier would leave no reading to count. Setpoint 900 is far from 10, which keeps the step
    // unsettled at that moment.
    if (record.step.number == 2 && !record.readings.empty()) stop.request(SIGINT);
  };
  RunResult result = run("[[step]]\nsetpoint = 10\n[[step]]\nsetpoint = 900\n[[step]]\nsetpoint = 30\n");
  ASSERT_EQ(result.steps.size(), 2u);
  EXPECT_EQ(result.steps[1].verdict, Verdict::aborted);
  EXPECT_EQ(result.steps[1].signal, SIGINT);
  EXPECT_EQ(result.steps[1].readings.size(), 1u) << "no query after the stop";
  EXPECT_EQ(result.verdict, Verdict::aborted);
  // The shell's convention for a process ended by a signal: 130 for SIGINT, which is 2.
  EXPECT_EQ(exitStatusOf(result.verdict, result.signal), 128 + SIGINT);
  EXPECT_FALSE(channel->isOpen());
}

// A receive is not cut short by a stop: a silent unit holds it for the
// channel's time-out. What ends the run is still the stop, not the unit.
TEST_F(PlanRunOnUnit, AStopWhileASilentUnitIsAwaitedAbortsRatherThanErrs) {
  decade_sim::UnitOptions silent;
  silent.silent = true;
  // The hook asks for a stop at every call; repeated requests do no harm, as the first one counts.
  onProgress = [this](const StepRecord&) { stop.request(SIGTERM); };
  RunResult result = run("[[step]]\nsetpoint = 10\n[[step]]\nsetpoint = 20\n", silent);
  ASSERT_EQ(result.steps.size(), 1u);
  EXPECT_EQ(result.steps[0].verdict, Verdict::aborted);
  EXPECT_EQ(result.steps[0].failure, FailureNumber::deviceTimeout) << "the failure is kept in the record";
  EXPECT_EQ(result.verdict, Verdict::aborted);
  EXPECT_EQ(exitStatusOf(result.verdict, result.signal), 128 + SIGTERM);
}

// A step that fails or errs runs again up to `retry` times; every attempt
// is kept, the step's verdict is its last attempt's, and after a failure of
// the line the channel is opened afresh for the next attempt.
TEST_F(PlanRunOnUnit, AFailedOrErringStepRunsAgainAndEveryAttemptIsKept) {
  struct Case {
    const char* name;
    decade_sim::UnitOptions options;
    std::string step;
    bool lineLostOnce;  // dead in the first attempt, back for the next
    std::vector<Verdict> attempts;
    int opened;  // how often the port was opened
  };
  decade_sim::UnitOptions plain, letterOnce, offset, silent;
  letterOnce.statusAt[1] = 'C';
  offset.offset = 3;
  silent.silent = true;
  const Case cases[] = {
      {"a fault letter the first time", letterOnce, "retry = 2", false, {Verdict::fail, Verdict::pass}, 1},
      {"three counts off every time",
       offset,
       "retry = 2",
       false,
       {Verdict::fail, Verdict::fail, Verdict::fail},
       1},
      {"without a retry", letterOnce, "retry = 0", false, {Verdict::fail}, 1},
      {"the line lost once", plain, "retry = 1", true, {Verdict::error, Verdict::pass}, 2},
      {"a silent unit", silent, "retry = 1", false, {Verdict::error, Verdict::error}, 2},
      {"a refusal it had to give",
       plain,
       "setpoint = \"12x\"\nexpect = \"refused\"\nretry = 2",
       false,
       {Verdict::pass},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onProgress = [&](const StepRecord& record) {
      if (c.lineLostOnce && record.attempt == 1 && record.acknowledgementReceived) port->hangUp();
    };
    const std::string setpoint = c.step.find("setpoint") == std::string::npos ? "setpoint = 40\n" : "";
    RunResult result = run("[[step]]\n" + setpoint + "tolerance = 2\n" + c.step + "\n", c.options);
    ASSERT_EQ(result.steps.size(), c.attempts.size());
    ASSERT_EQ(sunk.size(), c.attempts.size()) << "every attempt handed on as it ends";
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      const StepRecord& attempt = result.steps[i];
      EXPECT_EQ(attempt.step.number, 1);
      EXPECT_EQ(attempt.attempt, static_cast<int>(i) + 1);
      EXPECT_EQ(attempt.verdict, c.attempts[i]) << i;
      EXPECT_EQ(attempt.retried, i + 1 < c.attempts.size()) << i;
    }
    EXPECT_EQ(result.stepsRun(), 1u);
    EXPECT_EQ(result.verdict, c.attempts.back()) << "the last attempt's verdict";
    EXPECT_EQ(result.failure.has_value(), c.attempts.back() == Verdict::error);
    const bool passedOnRetry = c.attempts.size() > 1 && c.attempts.back() == Verdict::pass;
    EXPECT_EQ(result.passedOnRetry(), passedOnRetry ? std::vector<int>{1} : std::vector<int>{});
    if (passedOnRetry) {
      EXPECT_NE(reasonOf(result.steps.back()).find("passed on a retry, attempt 2 of"), std::string::npos);
    }
    EXPECT_EQ(port->opened(), c.opened);
    std::size_t setpointFrames = 0;
    for (std::size_t at = port->sentBytes().find("\00400pw"); at != std::string::npos;
         at = port->sentBytes().find("\00400pw", at + 1))
      ++setpointFrames;
    EXPECT_EQ(setpointFrames, c.attempts.size()) << "each attempt sends its setpoint";
    EXPECT_FALSE(channel->isOpen());
  }
}

// A unit that never settles, queried as fast as a plan may for seconds: the
// record keeps the first readings and the last, each a change, and says
// how many it left out, so that the log's line and the memory stay the
// same size whatever the time-out.
TEST_F(PlanRunOnUnit, AUnitThatNeverSettlesKeepsItsRecordBounded) {
  decade_sim::UnitOptions hunting;
  hunting.hunt = 1;
  hunting.motorStep = std::chrono::milliseconds(1);
  const std::string plan =
      "[[step]]\nsetpoint = 40\ntolerance = 2\nquery_interval_ms = 1\nsettle_timeout_ms = 2000\n";
  RunResult result = run(plan, hunting);
  ASSERT_EQ(result.steps.size(), 1u);
  const StepRecord& step = result.steps[0];
  EXPECT_EQ(step.reason, StepReason::notAtRest);
  const std::vector<std::string>& all = taken.at(0);
  ASSERT_GT(all.size(), 500u);
  ASSERT_EQ(step.readings.size(), kKeptReadings);
  EXPECT_EQ(step.readingsOmitted, all.size() - kKeptReadings);
  EXPECT_NEAR(step.readings.front().atMs, 1000, 20) << "the first reading";
  EXPECT_GE(step.readings.back().atMs, 1999) << "the last reading";
  EXPECT_EQ(step.readings.back().reading, all.back());
  for (std::size_t i = 1; i < step.readings.size(); ++i)
    EXPECT_GT(step.readings[i].atMs, step.readings[i - 1].atMs);
  ASSERT_EQ(step.frames.size(), kKeptFrames);
  EXPECT_EQ(step.framesOmitted, 2 + 2 * all.size() - kKeptFrames);
  EXPECT_EQ(step.frames[0].bytes, "\00400pw\002000040\003\r");
  EXPECT_LT(LogLines::stepLine("run", step).size(), 16384u);

  // What the end of the run keeps when no JUnit file wants the detail.
  keepDetail = false;
  RunResult lean = run(plan, hunting);
  ASSERT_EQ(lean.steps.size(), 1u);
  EXPECT_EQ(sunk.at(0).readings.size(), kKeptReadings) << "the records get all they keep";
  EXPECT_EQ(lean.steps[0].readings.size(), 1u);
  EXPECT_TRUE(lean.steps[0].frames.empty());
  EXPECT_EQ(lean.steps[0].verdict, Verdict::fail);
}

TEST(RunStopTest, AStopEndsASleepAtOnce) {
  RunStop stop;
  auto start = std::chrono::steady_clock::now();
  // Without a stop the sleep has to last its full time, or the early return checked below would
  // prove nothing.
  stop.sleepUntil(start + std::chrono::milliseconds(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request(SIGTERM);
    stop.request(SIGINT);
  });
  start = std::chrono::steady_clock::now();
  stop.sleepUntil(start + std::chrono::seconds(30));
  // Joined before the signal is read, so that both requests have been made by then and SIGTERM is
  // seen to survive the later SIGINT.
  asker.join();
  // A loose bound for a busy machine, yet far below the 30 seconds the sleep would otherwise last.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(stop.signal(), SIGTERM) << "the first stop counts";
}

}  // namespace
}  // namespace mkq
