#include "plan/bench_run.h"

#include <cerrno>
#include <csignal>
#include <new>
#include <system_error>

#include <pthread.h>

#include "common/failure.h"
#include "cycle/run_stop.h"
#include "plan/unit_run.h"

namespace mkq {
namespace {

// Every signal that comes from outside a thread, held off while the units'
// threads are made (they, and the channels' workers they make, keep the
// mask): a signal then goes to the program's thread, which holds no lock
// that a handler's way out could wait for. A thread's own faults still
// strike where they happen.
class OutsideSignalsHeld {
 public:
  OutsideSignalsHeld() {
    sigset_t outside;
    sigfillset(&outside);
    for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&outside, own);
    pthread_sigmask(SIG_BLOCK, &outside, &old_);
  }
  ~OutsideSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  OutsideSignalsHeld(const OutsideSignalsHeld&) = delete;
  OutsideSignalsHeld& operator=(const OutsideSignalsHeld&) = delete;

 private:
  sigset_t old_{};
};

}  // namespace

BenchRun::BenchRun(std::vector<std::string> devices, const std::vector<PlannedStep>& steps,
                   const RunStop& stop)
    : devices_(std::move(devices)), steps_(steps), stop_(stop), results_(devices_.size()) {}

BenchRun::~BenchRun() {
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

void BenchRun::runUnit(std::size_t unit) {
  UnitRunSinks sinks;
  sinks.keepDetail = keepDetail_;
  if (stepSink_) sinks.step = [this, unit](const StepRecord& record) { stepSink_(unit, record); };
  if (progressSink_) sinks.progress = [this, unit](const StepRecord& record) { progressSink_(unit, record); };
  WireTrace* trace = traces_.empty() ? nullptr : traces_[unit].get();
  results_[unit] = runOnUnit(devices_[unit], trace, stop_, steps_, sinks);
  if (doneSink_) doneSink_(unit, results_[unit]);
}

void BenchRun::start() {
  if (trace_) {
    for (std::size_t unit = 0; unit < devices_.size(); ++unit)
      traces_.push_back(std::make_unique<WireTrace>(*trace_, "unit " + std::to_string(unit + 1) + "  "));
  }
  threads_.reserve(devices_.size());
  OutsideSignalsHeld held;
  for (std::size_t unit = 0; unit < devices_.size(); ++unit) {
    // What the system said is kept for the unit's line: a limit of
    // processes (EAGAIN) and a shortage of memory need different cures.
    int systemError = 0;
    try {
      threads_.emplace_back([this, unit] { runUnit(unit); });
      continue;
    } catch (const std::system_error& error) {
      systemError = error.code().value();
    } catch (const std::bad_alloc&) {
      systemError = ENOMEM;
    }
    results_[unit] = unitNotRun(
        steps_, Failure(FailureNumber::outOfMemory, locationOf(Module::runtime, __FILE__, __LINE__),
                        {.systemError = systemError, .reason = "no thread for it"}));
    if (doneSink_) doneSink_(unit, results_[unit]);
  }
}

std::vector<RunResult> BenchRun::finish() {
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
  return std::move(results_);
}

}  // namespace mkq
