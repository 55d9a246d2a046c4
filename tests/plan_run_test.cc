#include "cycle/plan_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "cycle/run_stop.h"
#include "decade_unit.h"
#include "plan/plan_file.h"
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
    runner.setStepSink([this](const StepRecord& record) { sunk.push_back(record); });
    runner.setProgressSink([this](const StepRecord& record) {
      if (onProgress) onProgress(record);
    });
    return runner.run(planned);
  }

  VirtualTime time;
  RunStop stop;
  std::unique_ptr<decade_sim::DecadeUnit> unit;
  std::unique_ptr<UnitPort> port;
  std::unique_ptr<SerialChannel> channel;
  std::vector<PlannedStep> planned;
  std::vector<StepRecord> sunk;
  std::function<void(const StepRecord&)> onProgress;
};

TEST_F(PlanRunOnUnit, AStepSendsTheDialoguesFramesAndQueriesUntilTheReadingSettles) {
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

  // On the wire: the setpoint frame as the dialogue sends it, then queries.
  const std::string setpointFrame = "\00400pw\002000040\003\r", query = "\00400pr\005\r";
  std::string expected = setpointFrame;
  for (std::size_t i = 0; i < step.readings.size(); ++i) expected += query;
  EXPECT_EQ(port->sentBytes(), expected);
  ASSERT_GE(step.frames.size(), 4u);
  EXPECT_EQ(step.frames[0].bytes, setpointFrame);
  EXPECT_EQ(step.frames[1].bytes, "\x06");

  // The first query after the one-second pause, the next every 200 ms,
  // until the reading is within the tolerance and at rest.
  ASSERT_GE(step.readings.size(), 2u);
  EXPECT_NEAR(step.readings[0].atMs, 1000, 20);
  for (std::size_t i = 1; i < step.readings.size(); ++i)
    EXPECT_NEAR(step.readings[i].atMs - step.readings[i - 1].atMs, 200, 1) << i;
  EXPECT_NE(step.readings.front().reading, "000040") << "the motor takes more than the pause";
  EXPECT_EQ(step.readings.back().reading, "000040");
  EXPECT_EQ(step.deviation, 0);
  ASSERT_TRUE(step.settleMs && step.exactMs);
  EXPECT_LT(*step.settleMs, *step.exactMs) << "within 2 counts before it is on the setpoint";
  // At rest is the same reading twice: the first of them is when it arrived.
  EXPECT_EQ(step.readings[step.readings.size() - 2].reading, "000040");
  EXPECT_EQ(*step.exactMs, step.readings[step.readings.size() - 2].atMs);
  EXPECT_FALSE(channel->isOpen()) << "the run closes the channel";
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].readings.size(), step.readings.size());
}

TEST_F(PlanRunOnUnit, AUnitThreeOffFailsAToleranceOfTwoAtTheSettleTimeOut) {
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
  EXPECT_FALSE(failed.settleMs);
  // Queried until the time-out after the acknowledgement, and not past it.
  EXPECT_GE(failed.readings.back().atMs, 10000 - 1);
  EXPECT_LT(failed.readings.back().atMs, 10000 + 50);

  // Within 3 and standing still: settled short, without waiting for the time-out.
  const StepRecord& passed = result.steps[1];
  EXPECT_EQ(passed.verdict, Verdict::pass);
  EXPECT_EQ(passed.deviation, 3);
  EXPECT_LT(passed.readings.back().atMs, 5000);
  EXPECT_TRUE(passed.settleMs);
  EXPECT_FALSE(passed.exactMs);

  EXPECT_EQ(result.verdict, Verdict::fail);
  EXPECT_EQ(exitStatusOf(result.verdict, result.signal), 1);
}

TEST_F(PlanRunOnUnit, APassOutsideTheMarginalBandIsMarginalAndStillExitsZero) {
  decade_sim::UnitOptions offset;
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
      // A refusal leaves nothing to settle: the dialogue's one query.
      EXPECT_EQ(result.steps[0].readings.size(), 1u);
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
  EXPECT_EQ(result.planned, 2u);
  const StepRecord& step = result.steps[0];
  EXPECT_EQ(step.verdict, Verdict::error);
  EXPECT_EQ(step.reason, StepReason::failure);
  EXPECT_EQ(step.failure, FailureNumber::deviceTimeout);
  EXPECT_FALSE(step.acknowledgementReceived);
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
    if (record.acknowledgementReceived && record.step.number == 2) port->hangUp();
  };
  RunResult result = run("[[step]]\nsetpoint = 1\n[[step]]\nsetpoint = 2\n");
  ASSERT_EQ(result.steps.size(), 2u);
  EXPECT_EQ(result.steps[0].verdict, Verdict::pass);
  EXPECT_EQ(result.steps[1].verdict, Verdict::error);
  ASSERT_TRUE(result.steps[1].failure);
  EXPECT_EQ(*result.steps[1].failure, FailureNumber::deviceIoError);
}

TEST_F(PlanRunOnUnit, BacklashShowsAsAnUpDownDifferenceOnASweepBothWays) {
  decade_sim::UnitOptions backlash;
  backlash.backlash = 2;
  RunResult result = run(R"(
    [[step]]
    sweep = { from = 100, to = 500, step = 200, direction = "both" }
    tolerance = 3
  )",
                         backlash);
  ASSERT_EQ(result.steps.size(), 5u);
  struct Seen {
    std::string setpoint;
    std::optional<SweepDirection> pass;
    long long deviation;
  };
  const Seen expected[] = {{"000100", SweepDirection::up, -2},
                           {"000300", SweepDirection::up, -2},
                           {"000500", SweepDirection::up, -2},
                           {"000300", SweepDirection::down, +2},
                           {"000100", SweepDirection::down, +2}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const StepRecord& step = result.steps[i];
    EXPECT_EQ(step.setpoint, expected[i].setpoint);
    EXPECT_EQ(step.step.pass, expected[i].pass);
    EXPECT_EQ(step.deviation, expected[i].deviation);
    EXPECT_EQ(step.verdict, Verdict::pass);
  }
}

TEST_F(PlanRunOnUnit, AFaultLetterFailsItsStepAndStopStopsTheRun) {
  decade_sim::UnitOptions fault;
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
  EXPECT_EQ(passing.verdict, Verdict::pass);
}

TEST_F(PlanRunOnUnit, AStopFromOutsideAbortsTheStepUnderWay) {
  onProgress = [this](const StepRecord& record) {
    if (record.step.number == 2 && !record.readings.empty()) stop.request(SIGINT);
  };
  RunResult result = run("[[step]]\nsetpoint = 10\n[[step]]\nsetpoint = 900\n[[step]]\nsetpoint = 30\n");
  ASSERT_EQ(result.steps.size(), 2u);
  EXPECT_EQ(result.steps[1].verdict, Verdict::aborted);
  EXPECT_EQ(result.steps[1].signal, SIGINT);
  EXPECT_EQ(result.steps[1].readings.size(), 1u) << "no query after the stop";
  EXPECT_EQ(result.verdict, Verdict::aborted);
  EXPECT_EQ(exitStatusOf(result.verdict, result.signal), 128 + SIGINT);
  EXPECT_FALSE(channel->isOpen());
}

// A receive is not cut short by a stop: a silent unit holds it for the
// channel's time-out. What ends the run is still the stop, not the unit.
TEST_F(PlanRunOnUnit, AStopWhileASilentUnitIsAwaitedAbortsRatherThanErrs) {
  decade_sim::UnitOptions silent;
  silent.silent = true;
  onProgress = [this](const StepRecord&) { stop.request(SIGTERM); };
  RunResult result = run("[[step]]\nsetpoint = 10\n[[step]]\nsetpoint = 20\n", silent);
  ASSERT_EQ(result.steps.size(), 1u);
  EXPECT_EQ(result.steps[0].verdict, Verdict::aborted);
  EXPECT_EQ(result.steps[0].failure, FailureNumber::deviceTimeout) << "the failure is kept in the record";
  EXPECT_EQ(result.verdict, Verdict::aborted);
  EXPECT_EQ(exitStatusOf(result.verdict, result.signal), 128 + SIGTERM);
}

TEST(RunStopTest, AStopEndsASleepAtOnce) {
  RunStop stop;
  auto start = std::chrono::steady_clock::now();
  stop.sleepUntil(start + std::chrono::milliseconds(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request(SIGTERM);
    stop.request(SIGINT);
  });
  start = std::chrono::steady_clock::now();
  stop.sleepUntil(start + std::chrono::seconds(30));
  asker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(stop.signal(), SIGTERM) << "the first stop counts";
}

}  // namespace
}  // namespace mkq
