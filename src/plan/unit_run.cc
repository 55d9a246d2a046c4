#include "plan/unit_run.h"

#include <new>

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
  auto failedRun = [&](FailureNumber number) {
    channel.close();
    return unitNotRun(steps, failureAt(number, Module::runtime));
  };
  try {
    PlanRun run(channel, systemPlanClock(stop), stop);
    run.setStepSink(sinks.step);
    run.setProgressSink(sinks.progress);
    run.setKeepDetail(sinks.keepDetail);
    return run.run(steps);
  } catch (const std::bad_alloc&) {
    return failedRun(FailureNumber::outOfMemory);
  } catch (...) {
    return failedRun(FailureNumber::internalError);
  }
}

}  // namespace mkq
