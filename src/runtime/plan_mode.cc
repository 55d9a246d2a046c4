#include "runtime/plan_mode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_replace.h"
#include "common/program_name.h"
#include "common/unique_fd.h"
#include "common/verdict.h"
#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "console/terminal.h"
#include "plan/plan_file.h"
#include "plan/plan_session.h"
#include "records/cycle_log.h"
#include "records/record_files.h"
#include "runtime/command_line.h"
#include "runtime/identity_prompt.h"
#include "runtime/plan_live.h"
#include "runtime/plan_results.h"
#include "runtime/signal_exits.h"
#include "serial/rfc2217_port.h"
#include "serial/serial_channel.h"

namespace mkq {
namespace {

// Every unit the command line lets through has its place in the log's
// signal record and among the ports a signal gives back.
static_assert(kMostDevices <= CycleLog::kMostRuns && kMostDevices <= SerialChannel::kMostHeldAtOnce);

// One line; whatever it names from the command line or the system shows as
// visible text, so that a name cannot act on the terminal.
void sayOnStandardError(const std::string& text) { writeAll(STDERR_FILENO, visibleText(text) + "\n"); }

// Why the JUnit file could not be put in place, found before the run so
// that a run's verdict is not lost to a directory nobody may write in; an
// empty text when it can be. A pipe (a FIFO, >(...)) gets the document the
// moment the run ends, so its reader must be there before the run, or the
// end would wait for one for ever; `heldOpen` then keeps the pipe open
// for the run, so that the reader is not told of an end before the document.
std::string junitFileRefused(const std::string& path, UniqueFd& heldOpen) {
  const std::string shown = visibleText(path);
  if (isTerminalPath(path)) return "the JUnit file " + shown + " is a terminal; name a file";
  struct stat info {};
  const bool there = ::stat(path.c_str(), &info) == 0;
  if (there && S_ISFIFO(info.st_mode)) {
    heldOpen = UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (heldOpen) return {};
    if (errno == ENXIO)
      return "the JUnit file " + shown + " is a pipe that nothing reads; start its reader first";
    return "cannot write the JUnit file " + shown + ": " + std::strerror(errno);
  }
  if (there && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return {};  // a device: written as it is
  // A directory in its place, one that cannot be written, a name that the
  // temporary beside it would make too long: all found now, not after it.
  if (std::string refused = replaceRefused(path); !refused.empty())
    return "cannot write the JUnit file " + shown + ": " + visibleText(refused);
  return {};
}

// Every unit's own keys, with those the plan requires and the command line
// does not give asked for on the terminal; 0, or the exit status to end
// with (2 when they cannot be asked for, 128 + n after signal n).
int identifyUnits(const CommandLine& line, const PlanFile& plan, const std::vector<std::string>& devices,
                  UnitIdentities& identities) {
  const std::string name = kProgramName;
  identities = resolveIdentities(devices.size(), line.meta, line.unitPairs, plan.requiredKeys, hostName());
  if (!identities.error.empty()) {
    sayOnStandardError(name + ": " + visibleText(identities.error));
    return kExitUsage;
  }
  if (identities.missing.empty()) return 0;
  if (!canAskOnTerminal()) {
    sayOnStandardError(name + ": " + missingKeysText(identities, devices));
    return kExitUsage;
  }
  return askForMissingKeys(identities, devices);
}

// What a unit's port is, to tell two names for one port apart from two
// ports: a local port by its file (a terminal by its device number), a
// device server by every address and port its URL resolves to, without
// connecting. A name that cannot be looked at is no other's.
struct PortIdentity {
  bool local = false;
  struct stat file {};
  std::vector<std::string> endpoints;  // family, port and address, as bytes
};

PortIdentity identityOf(const std::string& device) {
  PortIdentity identity;
  if (!isRfc2217Url(device)) {
    identity.local = ::stat(device.c_str(), &identity.file) == 0;
    return identity;
  }
  std::string error;
  std::optional<NetworkAddress> address = parseRfc2217Url(device, error);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (!address || ::getaddrinfo(address->host.c_str(), address->port.c_str(), &hints, &found) != 0)
    return identity;
  for (const addrinfo* at = found; at; at = at->ai_next) {
    std::string endpoint(reinterpret_cast<const char*>(&at->ai_family), sizeof at->ai_family);
    if (at->ai_family == AF_INET) {
      const auto* ip = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      endpoint.append(reinterpret_cast<const char*>(&ip->sin_port), sizeof ip->sin_port);
      endpoint.append(reinterpret_cast<const char*>(&ip->sin_addr), sizeof ip->sin_addr);
    } else if (at->ai_family == AF_INET6) {
      const auto* ip = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      endpoint.append(reinterpret_cast<const char*>(&ip->sin6_port), sizeof ip->sin6_port);
      endpoint.append(reinterpret_cast<const char*>(&ip->sin6_addr), sizeof ip->sin6_addr);
    }
    identity.endpoints.push_back(std::move(endpoint));
  }
  ::freeaddrinfo(found);
  return identity;
}

bool onePort(const PortIdentity& a, const PortIdentity& b) {
  if (a.local && b.local) {
    if (S_ISCHR(a.file.st_mode) && S_ISCHR(b.file.st_mode)) return a.file.st_rdev == b.file.st_rdev;
    return a.file.st_dev == b.file.st_dev && a.file.st_ino == b.file.st_ino;
  }
  for (const std::string& endpoint : a.endpoints)
    if (std::find(b.endpoints.begin(), b.endpoints.end(), endpoint) != b.endpoints.end()) return true;
  return false;
}

// Two names for one port would have two units' runs take each other's
// replies: the first such pair, as a usage error, or an empty text. One
// device is a port alone, and its server's name is looked up only as it
// is connected to.
std::string onePortTwice(const std::vector<std::string>& devices) {
  if (devices.size() < 2) return {};
  std::vector<PortIdentity> seen;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    seen.push_back(identityOf(devices[i]));
    for (std::size_t before = 0; before < i; ++before)
      if (onePort(seen[before], seen[i]))
        return devices[before] + " and " + devices[i] + " are one port; name each unit's port once";
  }
  return {};
}

}  // namespace

int runPlanMode(const CommandLine& line, const std::vector<std::string>& devices) {
  const std::string name = kProgramName;
  // Read whole and checked before anything is opened: a plan that cannot
  // run touches neither the files nor the port.
  PlanFile plan = PlanFile::read(line.planFile, [&] {
    sayOnStandardError(name + ": waiting for the plan " + visibleText(line.planFile) +
                       " to come through its pipe (at most " +
                       std::to_string(PlanFile::kPipePatienceSeconds) + " seconds)");
  });
  if (!plan.error.empty()) {
    sayOnStandardError(plan.error);
    return kExitUsage;
  }
  if (std::string twice = onePortTwice(devices); !twice.empty()) {
    sayOnStandardError(name + ": " + twice);
    return kExitUsage;
  }
  // Listening first: an address that cannot be served leaves the files
  // and the ports as they were.
  PlanLive live;
  if (std::string refused = live.open(line); !refused.empty()) {
    sayOnStandardError(name + ": " + refused);
    return kExitUsage;
  }
  UniqueFd junitPipe;
  if (!line.junitFile.empty()) {
    if (std::string refused = junitFileRefused(line.junitFile, junitPipe); !refused.empty()) {
      sayOnStandardError(name + ": " + refused);
      return kExitUsage;
    }
  }
  UnitIdentities identities;
  if (int status = identifyUnits(line, plan, devices, identities); status != 0) return status;
  PlanResults results;
  if (std::string refused = results.open(line); !refused.empty()) {
    sayOnStandardError(name + ": " + refused);
    return kExitUsage;
  }
  RecordFiles files;
  const std::vector<RunFile> others = {{"the plan", line.planFile}, {"the JUnit file", line.junitFile}};
  if (std::string refused = openRecordFiles(line.traceFile, line.logFile, files, others); !refused.empty()) {
    sayOnStandardError(name + ": " + refused);
    return kExitUsage;
  }
  installSignalExits();
  PlanSession session(PlanSettings{line.planFile, line.junitFile, identities.meta, identities.units,
                                   JUnitOptions{line.junitFamily, line.marginalFails}},
                      plan, files, devices);
  live.attach(files, session);
  results.attach(files, session);
  const int status = session.run();
  results.finish();
  live.finish(status);
  return status;
}

}  // namespace mkq
