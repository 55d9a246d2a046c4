#include "runtime/plan_mode.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/program_name.h"
#include "common/verdict.h"
#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "console/terminal.h"
#include "plan/plan_file.h"
#include "plan/plan_session.h"
#include "records/cycle_log.h"
#include "records/record_files.h"
#include "runtime/command_line.h"
#include "runtime/plan_results.h"
#include "runtime/signal_exits.h"
#include "serial/rfc2217_port.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

// Every unit the command line lets through has its place in the log's
// signal record and among the ports a signal gives back.
static_assert(kMostDevices <= CycleLog::kMostRuns && kMostDevices <= SerialChannel::kMostHeldAtOnce);

void sayOnStandardError(const std::string& text) { writeAll(STDERR_FILENO, text + "\n"); }

// Why the JUnit file could not be put in place, found before the run so
// that a run's verdict is not lost to a directory nobody may write in; an
// empty text when it can be.
std::string junitFileRefused(const std::string& path) {
  if (isTerminalPath(path)) return "the JUnit file " + path + " is a terminal; name a file";
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return {};  // a pipe: written as it is
  const auto slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::access(directory.c_str(), W_OK | X_OK) != 0)
    return "cannot write the JUnit file " + path + ": " + directory + ": " + std::strerror(errno);
  return {};
}

// Two names for one port would have two units' runs take each other's
// replies: the first such pair, as a usage error, or an empty text.
std::string onePortTwice(const std::vector<std::string>& devices) {
  std::vector<std::pair<const std::string*, struct stat>> seen;
  for (const std::string& device : devices) {
    struct stat named {};
    if (isRfc2217Url(device) || ::stat(device.c_str(), &named) != 0) continue;
    for (const auto& [other, before] : seen) {
      const bool same = S_ISCHR(named.st_mode) && S_ISCHR(before.st_mode)
                            ? named.st_rdev == before.st_rdev
                            : named.st_dev == before.st_dev && named.st_ino == before.st_ino;
      if (same) return *other + " and " + device + " are one port; name each unit's port once";
    }
    seen.emplace_back(&device, named);
  }
  return {};
}

}  // namespace

int runPlanMode(const CommandLine& line, const std::vector<std::string>& devices) {
  const std::string name = kProgramName;
  // Read whole and checked before anything is opened: a plan that cannot
  // run touches neither the files nor the port.
  PlanFile plan = PlanFile::read(line.planFile);
  if (!plan.error.empty()) {
    sayOnStandardError(visibleText(plan.error));
    return kExitUsage;
  }
  if (std::string twice = onePortTwice(devices); !twice.empty()) {
    sayOnStandardError(name + ": " + twice);
    return kExitUsage;
  }
  if (!line.junitFile.empty()) {
    if (std::string refused = junitFileRefused(line.junitFile); !refused.empty()) {
      sayOnStandardError(name + ": " + refused);
      return kExitUsage;
    }
  }
  PlanResults results;
  if (std::string refused = results.open(line); !refused.empty()) {
    sayOnStandardError(name + ": " + refused);
    return kExitUsage;
  }
  RecordFiles files;
  if (std::string refused = openRecordFiles(line.traceFile, line.logFile, files); !refused.empty()) {
    sayOnStandardError(name + ": " + refused);
    return kExitUsage;
  }
  installSignalExits();
  PlanSession session(PlanSettings{line.planFile, line.junitFile, line.meta}, plan, files, devices);
  results.attach(files, session);
  const int status = session.run();
  results.finish();
  return status;
}

}  // namespace mkq
