// The command line: `807qmk [OPTIONS] [DEVICE]`, with a plan `DEVICE...`. Read before anything touches
// the terminal or a port, so that a usage error leaves both alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plan/junit_report.h"
#include "plan/unit_identity.h"

namespace mkq {

// The live page's viewers at once unless --serve-viewers says otherwise,
// and the most it may say: each is a socket, beside the units' ports.
inline constexpr std::size_t kDefaultViewers = 16;
inline constexpr std::size_t kMostViewers = 256;
// The longest --serve-linger: a day.
inline constexpr int kMostLingerSeconds = 86'400;

struct CommandLine {
  std::string device;  // stands for the first serial port; empty: the default
  // Every device given, in order; device is the first. Several only with
  // a plan, which then runs on every unit at once.
  std::vector<std::string> devices;
  std::string traceFile;  // where the wire trace goes; empty: no trace
  std::string logFile;    // where the cycle log goes; empty: no log
  // Plan mode: the test plan to run instead of the dialogue; empty: the
  // dialogue. The JUnit file and the --meta pairs (in order, keys unique)
  // belong to plan mode only.
  std::string planFile;
  std::string junitFile;
  std::vector<std::pair<std::string, std::string>> meta;
  // --unit N:KEY=VALUE, in order: a unit's own keys (N from 1, one pair of
  // N and KEY each); --junit-family; --marginal-fails.
  std::vector<UnitPair> unitPairs;
  JUnitFamily junitFamily = JUnitFamily::xunit2;
  bool marginalFails = false;
  // Plan mode: the live page of the run, served while it runs (--serve),
  // and how long after it (--serve-linger) to how many viewers at once.
  bool serve = false;
  std::string serveAddress;     // a numeric address or localhost; the loopback unless given
  std::uint16_t servePort = 0;  // 0: any free one
  int serveLingerSeconds = 0;
  std::size_t serveViewers = kDefaultViewers;
  // Plan mode: the results store, a file or a PostgreSQL server as given;
  // empty: the default file; "none": no store.
  std::string results;
  bool help = false;
  bool version = false;
  std::string error;  // set when the command line cannot be used
};

// The most units a plan runs on at once: each costs threads and
// descriptors of its own, and a bench beyond it is better split.
inline constexpr std::size_t kMostDevices = 64;

// --results none: the plan's run stores nothing.
inline constexpr const char* kNoResults = "none";

CommandLine parseCommandLine(const std::vector<std::string>& args);

// The terminal a console's other name stands for: /dev/tty0 for the virtual
// console in front, /dev/console for the kernel's console, found in `sysfs`
// without opening either; any other device as it is named.
std::string terminalBehind(const std::string& device, const std::string& sysfs = "/sys");

// The text --help prints.
std::string usageText();
// The text --version prints.
std::string versionText();
// What standard error says of a command line that cannot be used: the
// reason, then where to look.
std::string usageErrorText(const std::string& error);

// Writes the answer to --help or --version on standard output. The exit
// status: 0, or 1 with the reason on standard error when it could not be
// written (a full disk, a closed pipe), so that nothing is lost unsaid.
int answerOnStandardOutput(const std::string& text);

}  // namespace mkq
