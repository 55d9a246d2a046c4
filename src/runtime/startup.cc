#include "runtime/startup.h"

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "common/program_name.h"
#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "console/terminal.h"
#include "runtime/command_line.h"
#include "runtime/dialogue_mode.h"
#include "runtime/plan_mode.h"
#include "runtime/standard_streams.h"

namespace mkq {
namespace {

// The device that stands for the first serial port unless one is named.
constexpr const char* kDefaultFirstPort = "/dev/ttyS0";

void writeTo(int fd, const std::string& text) { writeAll(fd, text); }

}  // namespace

int startUp(int argc, char** argv) {
  openClosedStandardStreams();
  // Output to a closed pipe must not kill the run: such writes are simply lost.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string name = kProgramName;
  CommandLine line = parseCommandLine(std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (!line.error.empty()) {
    // Whatever the command line named goes out as visible text: a name
    // that holds a terminal's control sequence must not act on it.
    writeTo(STDERR_FILENO, usageErrorText(visibleText(line.error)));
    return 2;
  }
  if (line.help) return answerOnStandardOutput(usageText());
  if (line.version) return answerOnStandardOutput(versionText());
  std::string device = line.device.empty() ? kDefaultFirstPort : line.device;
  // Every unit's port; a plan may run on several.
  std::vector<std::string> devices = line.devices.empty() ? std::vector<std::string>{device} : line.devices;
  // The operator's own terminal as the port would split the keys between
  // the line editor and the unit and show raw frames on the screen; so
  // would the virtual console in front, named /dev/tty0, when it is that.
  for (const std::string& port : devices) {
    if (!isOwnTerminal(terminalBehind(port))) continue;
    std::string refused = name + ": ";
    refused += visibleText(port);
    refused += " is the terminal this program runs on, not a serial port\n";
    writeTo(STDERR_FILENO, refused);
    return 2;
  }
  // The trace and the log are for files: on a terminal they would write
  // over the dialogue.
  for (const auto& [what, path] : {std::pair{"trace", &line.traceFile}, std::pair{"log", &line.logFile}}) {
    if (path->empty() || !isTerminalPath(*path)) continue;
    writeTo(STDERR_FILENO,
            name + ": the " + what + " file " + visibleText(*path) + " is a terminal; name a file\n");
    return 2;
  }
  // A plan runs without the dialogue's screen and keyboard: its own way
  // from here, with the same files and the same way out of signals.
  if (!line.planFile.empty()) return runPlanMode(line, devices);
  return runDialogueMode(line, device);
}

}  // namespace mkq
