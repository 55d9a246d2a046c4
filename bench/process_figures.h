// What the kernel tells about a running process, whole (all its threads):
// CPU, context switches, system calls, memory, threads and descriptors.
// Figures a benchmark takes from outside, so the process measured runs as
// it always does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace bench {

// CPU seconds all live threads have run, from the scheduler's nanosecond
// counts (the clock ticks of /proc/PID/stat are too coarse for a program
// that mostly waits).
double cpuSeconds(pid_t pid);

// Context switches of all live threads: voluntary ones (a thread waiting for
// something: the program's own doing) and involuntary ones (a thread taken
// off its processor for another: the machine's load as much as the program).
struct ContextSwitches {
  double voluntary = 0;
  double involuntary = 0;
};
ContextSwitches contextSwitches(pid_t pid);

// The peak resident set so far, in MB (VmHWM).
double peakResidentMb(pid_t pid);

// The process's threads and open descriptors, each descriptor as what it
// refers to ("pipe", "/dev/pts/3", "anon_inode:[eventfd]", ...).
int threadCount(pid_t pid);
std::vector<std::string> descriptorTargets(pid_t pid);

// Counts the system calls of a process and of every thread it starts, from
// its next exec on, all of them and the usual ones by name: kernel counters
// on the raw_syscalls:sys_enter and syscalls:sys_enter_NAME tracepoints, so
// nothing is traced and the process runs at its own pace. Needs perf events
// (root, CAP_PERFMON or a low perf_event_paranoid).
class SystemCallCounter {
 public:
  // Opened on a child that has not yet exec'd; empty when the kernel
  // refuses (`why` then says why).
  static std::optional<SystemCallCounter> openOnExec(pid_t pid, std::string& why);

  // So far, exited threads included.
  std::uint64_t count() const;
  std::map<std::string, std::uint64_t> countsByName() const;

 private:
  explicit SystemCallCounter(int fd) : fd_(fd) {}
  mkq::UniqueFd fd_;
  std::vector<std::pair<std::string, mkq::UniqueFd>> named_;
};

}  // namespace bench
