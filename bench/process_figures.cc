/*
 * Reads figures about another process from /proc and from the kernel's perf counters. The
 * per-thread figures go through sumOverTasks, which visits the process's task directory and adds
 * up what a callback returns, so a thread that has ended drops out of the sum. System calls take
 * another route: openOnExec looks up tracepoint numbers in the tracing file system and opens
 * counters that the child's exec switches on. It therefore has to be called before that exec; the
 * counts can be read repeatedly afterwards.
 */
#include "process_figures.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace bench {
namespace {

std::string procPath(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The number after `field` in a "Name:  value" file such as status.
double fieldOf(const std::filesystem::path& file, const std::string& field) {
  std::ifstream in(file);
  // The match has to sit at the start of the line, else "voluntary_ctxt_switches:" would also be
  // found inside the nonvoluntary line. stod skips the tab and stops before a unit such as kB.
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, field.size(), field) == 0) return std::stod(line.substr(field.size()));
  return 0;
}

template <typename PerTask>
double sumOverTasks(pid_t pid, PerTask perTask) {
  double total = 0;
  std::error_code error;
  // With the error code, a process that is already gone gives an empty listing and a total of 0.
  for (const auto& task : std::filesystem::directory_iterator(procPath(pid) + "/task", error))
    total += perTask(task.path());
  return total;
}

// Where the tracing file system says which number the tracepoint has.
std::optional<unsigned long long> tracepointId(const std::string& event) {
  for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    std::ifstream in(std::string(root) + "/events/" + event + "/id");
    unsigned long long id = 0;
    if (in >> id) return id;
  }
  return std::nullopt;
}

}  // namespace

double cpuSeconds(pid_t pid) {
  return sumOverTasks(pid, [](const std::filesystem::path& task) {
    // The first number in schedstat is the time on a processor in nanoseconds: 1500000000 gives
    // 1.5. A thread whose file can no longer be read adds 0.
    std::ifstream schedstat(task / "schedstat");
    unsigned long long runNs = 0;
    return schedstat >> runNs ? static_cast<double>(runNs) / 1e9 : 0.0;
  });
}

ContextSwitches contextSwitches(pid_t pid) {
  ContextSwitches switches;
  // The callback adds to `switches` itself; its 0.0 only satisfies the sum, which is dropped.
  sumOverTasks(pid, [&](const std::filesystem::path& task) {
    switches.voluntary += fieldOf(task / "status", "voluntary_ctxt_switches:");
    switches.involuntary += fieldOf(task / "status", "nonvoluntary_ctxt_switches:");
    return 0.0;
  });
  return switches;
}

// The kernel gives VmHWM in kB: 20480 becomes 20.
double peakResidentMb(pid_t pid) { return fieldOf(procPath(pid) + "/status", "VmHWM:") / 1024.0; }

int threadCount(pid_t pid) {
  return static_cast<int>(sumOverTasks(pid, [](const std::filesystem::path&) { return 1.0; }));
}

std::vector<std::string> descriptorTargets(pid_t pid) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(procPath(pid) + "/fd", error)) {
    std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    // "pipe:[1234]" and "socket:[1234]" differ only in the inode number.
    if (auto bracket = target.find(":[");
        bracket != std::string::npos && target.back() == ']' && target.compare(0, 11, "anon_inode:") != 0)
      target.erase(bracket);
    found.emplace_back(std::stoi(fd.path().filename().string()), target);
  }
  // Sorted while the numbers are still integers; as text, 10 would come before 2.
  std::sort(found.begin(), found.end());
  std::vector<std::string> targets;
  for (auto& [number, target] : found) targets.push_back(std::to_string(number) + " " + target);
  return targets;
}

namespace {

// A counter of a tracepoint's hits in `pid` and every thread it starts,
// from its next exec on; -1 with errno set when the kernel refuses.
int countOnExec(pid_t pid, unsigned long long tracepoint) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = tracepoint;
  // Off until the exec, so the child's own calls between fork and exec stay out of the count.
  attr.disabled = 1;
  attr.enable_on_exec = 1;
  attr.inherit = 1;  // every thread the process starts is counted into this one
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

std::uint64_t valueOf(const mkq::UniqueFd& counter) {
  std::uint64_t value = 0;
  if (::read(counter.get(), &value, sizeof value) != sizeof value) return 0;
  return value;
}

// The calls a client of the unit makes, counted by name; the rest count as "other".
constexpr const char* kNamedCalls[] = {"read",   "write",    "ppoll",           "poll",
                                       "futex",  "ioctl",    "clock_nanosleep", "timerfd_settime",
                                       "sendto", "recvfrom", "writev",          "close"};

}  // namespace

std::optional<SystemCallCounter> SystemCallCounter::openOnExec(pid_t pid, std::string& why) {
  std::optional<unsigned long long> id = tracepointId("raw_syscalls/sys_enter");
  if (!id) {
    why = "no raw_syscalls:sys_enter tracepoint (tracefs not mounted or not readable)";
    return std::nullopt;
  }
  int fd = countOnExec(pid, *id);
  if (fd < 0) {
    why = std::string("perf_event_open: ") + std::strerror(errno);
    return std::nullopt;
  }
  SystemCallCounter counter(fd);
  for (const char* name : kNamedCalls) {
    // A named call without a tracepoint or refused a counter is left out, and its calls then fall
    // under "other".
    std::optional<unsigned long long> named = tracepointId(std::string("syscalls/sys_enter_") + name);
    int namedFd = named ? countOnExec(pid, *named) : -1;
    if (namedFd >= 0) counter.named_.emplace_back(name, mkq::UniqueFd(namedFd));
  }
  return counter;
}

std::uint64_t SystemCallCounter::count() const { return valueOf(fd_); }

std::map<std::string, std::uint64_t> SystemCallCounter::countsByName() const {
  std::map<std::string, std::uint64_t> counts;
  // The total is read before the named counters, so in a running process their sum can pass it.
  // With a total of 100 and a named sum of 103, "other" is 0, where the unsigned difference would
  // wrap.
  std::uint64_t total = count();
  std::uint64_t named = 0;
  for (const auto& [name, counter] : named_) {
    counts[name] = valueOf(counter);
    named += counts[name];
  }
  counts["other"] = total > named ? total - named : 0;
  return counts;
}

}  // namespace bench
