#include "plan/unit_run.h"

#include <cstring>
#include <new>

#include "common/failure_catalogue.h"
#include "common/failure_explanation.h"
#include "cycle/run_stop.h"
#include "serial/serial_channel.h"

namespace mkq {

RunResult unitNotRun(const std::vector<PlannedStep>& steps, const Failure& failure) {
  RunResult result;
  result.planned = steps.size();
  result.verdict = Verdict::error;
  result.failure = failure;
  result.start = std::chrono::system_clock::now();
  return result;
}

RunResult runOnUnit(const std::string& device, WireTrace* trace, const RunStop& stop,
                    const std::vector<PlannedStep>& steps, const UnitRunSinks& sinks) {
  // The run, whatever it throws: what is not a failure of the channel (no
  // memory for a record, say) still ends as an error with the channel closed.
  SerialChannel channel(device);
  channel.setTrace(trace);
  // The steps done so far stay the run's whatever ends it: the log has
  // them already, and the JUnit file is to tell the same.
  std::vector<StepRecord> done;
  auto failedRun = [&](FailureNumber number) {
    channel.close();
    RunResult failed = unitNotRun(steps, failureAt(number, Module::runtime));
    failed.steps = std::move(done);
    return failed;
  };
  try {
    PlanRun run(channel, systemPlanClock(stop), stop);
    run.setStepSink([&](const StepRecord& record) {
      done.push_back(record);
      if (sinks.step) sinks.step(record);
    });
    run.setProgressSink(sinks.progress);
    run.setKeepDetail(sinks.keepDetail);
    return run.run(steps);
  } catch (const std::bad_alloc&) {
    return failedRun(FailureNumber::outOfMemory);
  } catch (...) {
    return failedRun(FailureNumber::internalError);
  }
}

std::string unitFailureLine(const RunResult& result, const std::string& device) {
  const Failure& failure = *result.failure;
  if (!result.steps.empty()) return failureLine(failure, device);
  std::string line = "failure " + std::to_string(static_cast<int>(failure.number()));
  if (std::string_view meaning = englishMeaning(failure.number()); !meaning.empty())
    line += " (" + std::string(meaning) + ")";
  line += ": " + device + ": the unit's run could not start";
  const FailureCause& cause = failure.cause();
  if (cause.reason) line += std::string(": ") + cause.reason;
  if (cause.systemError != 0) line += std::string(": ") + std::strerror(cause.systemError);
  return line;
}

}  // namespace mkq
