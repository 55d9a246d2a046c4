#include <csignal>
#include <cstddef>

#include <pthread.h>
#include <sys/resource.h>

#include "runtime/startup.h"

namespace {

// Under a small stack limit (ulimit -s) the C library alone can need more
// than the limit lets the first thread grow by: reading a terminfo entry
// holds about 100 KiB of it, a scanf several KiB. The program then runs on
// a thread whose stack is mapped at a size of its own, as a usual limit
// gives, and the threads it starts get enough too; the first thread only
// waits for it.
constexpr std::size_t kMiB = std::size_t{1024} * 1024;
constexpr rlim_t kSmallLimit = kMiB;
constexpr std::size_t kProgramStacks[] = {8 * kMiB, kMiB};
constexpr std::size_t kOtherThreadsStack = kMiB;

struct Run {
  int argc;
  char** argv;
  sigset_t signals;  // the mask the program thread runs with
  int status = 0;
};

extern "C" void* runProgram(void* started) {
  Run& run = *static_cast<Run*>(started);
  pthread_sigmask(SIG_SETMASK, &run.signals, nullptr);
  run.status = mkq::startUp(run.argc, run.argv);
  return nullptr;
}

bool stackLimitIsSmall() {
  rlimit limit{};
  return getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         limit.rlim_cur < kSmallLimit;
}

// False when no thread could be had: the program then runs on this one.
bool runOnARoomyStack(Run& run) {
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) == 0) {
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&defaults, &size) == 0 && size < kOtherThreadsStack &&
        pthread_attr_setstacksize(&defaults, kOtherThreadsStack) == 0)
      pthread_setattr_default_np(&defaults);
    pthread_attr_destroy(&defaults);
  }
  // Every signal goes to the program's thread, which has its handlers' stack.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &run.signals);
  for (std::size_t size : kProgramStacks) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) continue;
    pthread_t program;
    bool started = pthread_attr_setstacksize(&attributes, size) == 0 &&
                   pthread_create(&program, &attributes, runProgram, &run) == 0;
    pthread_attr_destroy(&attributes);
    if (started) {
      pthread_join(program, nullptr);
      return true;
    }
  }
  pthread_sigmask(SIG_SETMASK, &run.signals, nullptr);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Run run{argc, argv, {}};
  if (stackLimitIsSmall() && runOnARoomyStack(run)) return run.status;
  return mkq::startUp(argc, argv);
}
