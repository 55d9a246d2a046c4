#include "runtime/command_line.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/program_name.h"
#include "common/write_all.h"
#include "serial/rfc2217_port.h"

namespace mkq {
namespace {

// An option that names a file, as `--name FILE` or `--name=FILE`: true when
// args[i] is it. Sets `file`, or `error` when the name is missing or empty.
bool takeFileOption(const std::string& name, const std::vector<std::string>& args, std::size_t& i,
                    std::string& file, std::string& error) {
  const std::string& arg = args[i];
  if (arg == name) {
    if (i + 1 == args.size() || args[i + 1].empty()) {
      error = "option " + name + " needs a file";
    } else {
      file = args[++i];
    }
    return true;
  }
  if (arg.rfind(name + "=", 0) != 0) return false;
  file = arg.substr(name.size() + 1);
  if (file.empty()) error = "option " + name + " needs a file";
  return true;
}

// Device numbers of the kernel's terminal multiplexer and console aliases.
constexpr unsigned kTtyMajor = 4;          // the virtual consoles; minor 0 is the one in front
constexpr unsigned kTtyAuxMajor = 5;       // /dev/tty, /dev/console, /dev/ptmx
constexpr unsigned kConsoleMinor = 1;      // /dev/console
constexpr unsigned kMultiplexerMinor = 2;  // /dev/ptmx, /dev/pts/ptmx

bool isCharacterDevice(const std::string& path, unsigned major, unsigned minor) {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && S_ISCHR(named.st_mode) && ::major(named.st_rdev) == major &&
         ::minor(named.st_rdev) == minor;
}

// Why `device` can never be the port, or an empty text. The multiplexer
// makes a new pseudo-terminal on every open, which nothing is on.
std::string unusableDevice(const std::string& device) {
  if (isCharacterDevice(device, kTtyAuxMajor, kMultiplexerMinor))
    return device +
           " is the pseudo-terminal multiplexer, which opens a new terminal that no unit is on; "
           "name the unit's terminal (such as /dev/pts/N)";
  return {};
}

// The last name in a sysfs list of terminals ("tty0 ttyS0"), or an empty text.
std::string lastTerminalListed(const std::string& file) {
  std::ifstream list(file);
  std::string name, last;
  while (list >> name) last = name;
  return last;
}

// `--meta KEY=VALUE` or `--meta=KEY=VALUE`: true when args[i] is it. Adds
// the pair to `meta`, or sets `error` when it is not KEY=VALUE or the key
// was given before (a property name must say one thing).
bool takeMetaOption(const std::vector<std::string>& args, std::size_t& i,
                    std::vector<std::pair<std::string, std::string>>& meta, std::string& error) {
  const std::string name = "--meta";
  std::string pair;
  if (args[i] == name) {
    if (i + 1 == args.size()) {
      error = "option --meta needs KEY=VALUE";
      return true;
    }
    pair = args[++i];
  } else if (args[i].rfind(name + "=", 0) == 0) {
    pair = args[i].substr(name.size() + 1);
  } else {
    return false;
  }
  const std::size_t equals = pair.find('=');
  if (equals == std::string::npos || equals == 0) {
    error = "option --meta needs KEY=VALUE, not " + pair;
    return true;
  }
  std::string key = pair.substr(0, equals);
  // The properties the program gives a run itself; a pair of the same name
  // would leave a reader two values to choose from.
  for (const char* own : {"device", "version", "plan", "plan_sha256", "verdict"}) {
    if (key == own) {
      error = "option --meta cannot set " + key + ": the program records it itself";
      return true;
    }
  }
  for (const auto& [known, value] : meta) {
    if (known == key) {
      error = "option --meta gives the key " + key + " twice";
      return true;
    }
  }
  meta.emplace_back(std::move(key), pair.substr(equals + 1));
  return true;
}

}  // namespace

std::string terminalBehind(const std::string& device, const std::string& sysfs) {
  std::string name;
  // The console is the last one listed; it may be the virtual console in front.
  if (isCharacterDevice(device, kTtyAuxMajor, kConsoleMinor))
    name = lastTerminalListed(sysfs + "/class/tty/console/active");
  if (name == "tty0" || (name.empty() && isCharacterDevice(device, kTtyMajor, 0)))
    name = lastTerminalListed(sysfs + "/class/tty/tty0/active");
  if (name.empty() || name.find('/') != std::string::npos) return device;
  return "/dev/" + name;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (arg == "-h" || arg == "--help")) {
      line.help = true;
    } else if (!optionsEnded && (arg == "-V" || arg == "--version")) {
      line.version = true;
    } else if (!optionsEnded && takeFileOption("--trace", args, i, line.traceFile, line.error)) {
      if (!line.error.empty()) return line;
    } else if (!optionsEnded && takeFileOption("--log", args, i, line.logFile, line.error)) {
      if (!line.error.empty()) return line;
    } else if (!optionsEnded && takeFileOption("--plan", args, i, line.planFile, line.error)) {
      if (!line.error.empty()) return line;
    } else if (!optionsEnded && takeFileOption("--junit-xml", args, i, line.junitFile, line.error)) {
      if (!line.error.empty()) return line;
    } else if (!optionsEnded && takeMetaOption(args, i, line.meta, line.error)) {
      if (!line.error.empty()) return line;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      line.error = "unknown option " + arg;
      return line;
    } else {
      if (arg.empty()) {
        line.error = "the device name is empty";
        return line;
      }
      std::string error;
      if (isRfc2217Url(arg) && !parseRfc2217Url(arg, error)) {
        line.error = error;
        return line;
      }
      if (std::string unusable = unusableDevice(arg); !unusable.empty()) {
        line.error = unusable;
        return line;
      }
      // Two units on one port would take each other's replies.
      for (const std::string& given : line.devices) {
        if (given == arg) {
          line.error = "the device " + arg + " is given twice";
          return line;
        }
      }
      if (line.devices.size() == kMostDevices) {
        line.error = "at most " + std::to_string(kMostDevices) + " devices can be given, not also " + arg;
        return line;
      }
      if (line.device.empty()) line.device = arg;
      line.devices.push_back(arg);
    }
  }
  // The dialogue has one operator and one unit; only a plan runs on several.
  if (line.planFile.empty() && line.devices.size() > 1) {
    line.error = "only one device can be given, not also " + line.devices[1];
    return line;
  }
  // The JUnit file and the properties are a plan's results: the dialogue
  // judges nothing that they could hold.
  if (line.planFile.empty() && !line.junitFile.empty()) line.error = "option --junit-xml needs --plan";
  if (line.planFile.empty() && !line.meta.empty()) line.error = "option --meta needs --plan";
  // The JUnit file names each unit's suite by its unit property.
  if (line.devices.size() > 1) {
    for (const auto& [key, value] : line.meta)
      if (key == "unit")
        line.error = "option --meta cannot set unit with several devices: the program records it itself";
  }
  return line;
}

std::string usageText() {
  return std::string("Usage: ") + kProgramName +
         " [OPTIONS] [DEVICE]\n"
         "       " +
         kProgramName +
         " --plan PLAN [--junit-xml FILE] [--meta KEY=VALUE]... [OPTIONS] [DEVICE...]\n"
         "Test program for a motorised decade unit on a serial line.\n"
         "\n"
         "DEVICE is the serial port the unit is on (default /dev/ttyS0),\n"
         "for instance /dev/ttyUSB0 for a USB adapter, or rfc2217://HOST:PORT\n"
         "for a port on a device server (RFC 2217; an IPv6 address in brackets).\n"
         "With --plan, several devices (up to 64) run the plan on every unit at once.\n"
         "\n"
         "Options:\n"
         "  --trace FILE   append a trace of every frame and received byte run to FILE\n"
         "  --log FILE     append a record of the run and of every cycle to FILE\n"
         "                 (JSON Lines; 807qmk-report turns it into a page)\n"
         "  --plan PLAN    run the test plan PLAN (TOML) instead of the dialogue:\n"
         "                 a line and a verdict per step, no prompt\n"
         "  --junit-xml FILE  with --plan: write the verdicts to FILE as JUnit XML\n"
         "  --meta KEY=VALUE  with --plan: a property of the run for the records\n"
         "                 (serial number, operator, ...); may be given again\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "The line runs at 9600 bit/s, 8 data bits, no parity, 1 stop bit,\n"
         "with DTR on, RTS off and DSR required. The exit status is 0 after\n"
         "every run of the dialogue, 2 for a command line that cannot be used.\n"
         "With --plan: 0 pass, 1 fail, 2 a plan or command line that cannot be\n"
         "used, 3 error (the line failed, a record was lost), 128+N signal N.\n";
}

std::string versionText() { return std::string(kProgramName) + " " + MKQ_VERSION + "\n"; }

std::string usageErrorText(const std::string& error) {
  return std::string(kProgramName) + ": " + error + "\nTry '" + kProgramName + " --help'.\n";
}

int answerOnStandardOutput(const std::string& text) {
  if (writeAll(STDOUT_FILENO, text)) return 0;
  const int error = errno;
  writeAll(STDERR_FILENO, std::string(kProgramName) + ": write error: " +
                              (error != 0 ? std::strerror(error) : "nothing could be written") + "\n");
  return 1;
}

}  // namespace mkq
