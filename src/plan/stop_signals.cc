#include "plan/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>

#include "cycle/run_stop.h"

namespace mkq {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kStopSignalCount = std::size(kStopSignals);

// A signal's disposition is the process's: the one stop it is turned into
// while a run is under way, and what it did before.
std::atomic<RunStop*> divertedTo{nullptr};
struct sigaction beforeDiverted[kStopSignalCount];
bool diverted[kStopSignalCount];

extern "C" void askRunToStop(int signal) {
  if (RunStop* stop = divertedTo.exchange(nullptr)) {
    const int error = errno;
    stop->request(signal);
    errno = error;
    return;
  }
  // The second: its old way, as soon as this handler returns (the signal
  // is blocked until then).
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    if (kStopSignals[i] != signal) continue;
    sigaction(signal, &beforeDiverted[i], nullptr);
    raise(signal);
  }
}

}  // namespace

StopSignals::StopSignals(RunStop& stop) {
  divertedTo.store(&stop);
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    struct sigaction old {};
    if (sigaction(kStopSignals[i], nullptr, &old) != 0) continue;
    // Ignored from the start (nohup, a background job): it stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    beforeDiverted[i] = old;
    struct sigaction ask {};
    ask.sa_handler = askRunToStop;
    ask.sa_mask = old.sa_mask;  // whatever the way out holds off, this holds off too
    sigaddset(&ask.sa_mask, kStopSignals[i]);
    ask.sa_flags = SA_ONSTACK | SA_RESTART;
    diverted[i] = sigaction(kStopSignals[i], &ask, nullptr) == 0;
  }
}

void StopSignals::release() {
  divertedTo.store(nullptr);
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    if (diverted[i]) sigaction(kStopSignals[i], &beforeDiverted[i], nullptr);
    diverted[i] = false;
  }
}

}  // namespace mkq
