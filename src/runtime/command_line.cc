#include "runtime/command_line.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/program_name.h"
#include "common/write_all.h"
#include "serial/rfc2217_port.h"

namespace mkq {
namespace {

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

// What an option does with its value; an unusable one sets `line.error`.
using OptionSetter = void (*)(CommandLine& line, std::string_view option, const std::string& value);

// One option of the command line: the words that name it, what value it
// takes (as `--name VALUE` or `--name=VALUE`; none for a switch), whether
// it belongs to a plan's run alone, and what it sets.
struct Option {
  std::string_view word;
  std::string_view shortWord;  // empty: none
  const char* value;           // what it takes, as its message names it; nullptr: no value
  bool planOnly;
  OptionSetter set;
};

template <std::string CommandLine::*file>
void setFile(CommandLine& line, std::string_view option, const std::string& value) {
  if (value.empty())
    line.error = "option " + std::string(option) + " needs a file";
  else
    line.*file = value;
}

// A --meta pair; the key must be new (a property name says one thing) and
// none of those the program gives a run itself (a reader would have two
// values to choose from).
void addMeta(CommandLine& line, std::string_view, const std::string& pair) {
  const std::size_t equals = pair.find('=');
  if (equals == std::string::npos || equals == 0) {
    line.error = "option --meta needs KEY=VALUE, not " + pair;
    return;
  }
  std::string key = pair.substr(0, equals);
  for (const char* own : {"device", "version", "plan", "plan_sha256", "verdict"}) {
    if (key == own) {
      line.error = "option --meta cannot set " + key + ": the program records it itself";
      return;
    }
  }
  for (const auto& [known, value] : line.meta) {
    if (known == key) {
      line.error = "option --meta gives the key " + key + " twice";
      return;
    }
  }
  line.meta.emplace_back(std::move(key), pair.substr(equals + 1));
}

void setResults(CommandLine& line, std::string_view, const std::string& value) {
  if (value.empty())
    line.error = "option --results needs a file, a PostgreSQL server or none";
  else
    line.results = value;
}

// The options, as the usage text lists them.
constexpr Option kOptions[] = {
    {"--trace", "", "a file", false, setFile<&CommandLine::traceFile>},
    {"--log", "", "a file", false, setFile<&CommandLine::logFile>},
    {"--plan", "", "a file", false, setFile<&CommandLine::planFile>},
    {"--junit-xml", "", "a file", true, setFile<&CommandLine::junitFile>},
    {"--meta", "", "KEY=VALUE", true, addMeta},
    {"--results", "", "a file, a PostgreSQL server or none", true, setResults},
    {"--help", "-h", nullptr, false,
     [](CommandLine& line, std::string_view, const std::string&) { line.help = true; }},
    {"--version", "-V", nullptr, false,
     [](CommandLine& line, std::string_view, const std::string&) { line.version = true; }},
};
constexpr std::size_t kOptionCount = std::size(kOptions);

// Takes the option args[i] names, and its value (moving i past a value of
// its own); returns which option it was, or kOptionCount for none known
// (`line.error` says so).
std::size_t takeOption(const std::vector<std::string>& args, std::size_t& i, CommandLine& line) {
  const std::string& arg = args[i];
  for (std::size_t which = 0; which < kOptionCount; ++which) {
    const Option& option = kOptions[which];
    const bool named = arg == option.word || (!option.shortWord.empty() && arg == option.shortWord);
    const bool withValue = option.value && arg.size() > option.word.size() && arg.starts_with(option.word) &&
                           arg[option.word.size()] == '=';
    if (!named && !withValue) continue;
    if (withValue) {
      option.set(line, option.word, arg.substr(option.word.size() + 1));
    } else if (!option.value) {
      option.set(line, option.word, {});
    } else if (i + 1 == args.size()) {
      line.error = "option " + std::string(option.word) + " needs " + option.value;
    } else {
      option.set(line, option.word, args[++i]);
    }
    return which;
  }
  line.error = "unknown option " + arg;
  return kOptionCount;
}

// A device of the command line, after those before it; an unusable one
// sets `line.error`.
void addDevice(CommandLine& line, const std::string& device) {
  std::string error;
  if (device.empty()) {
    line.error = "the device name is empty";
  } else if (isRfc2217Url(device) && !parseRfc2217Url(device, error)) {
    line.error = error;
  } else if (std::string unusable = unusableDevice(device); !unusable.empty()) {
    line.error = unusable;
  } else if (std::find(line.devices.begin(), line.devices.end(), device) != line.devices.end()) {
    // Two units on one port would take each other's replies.
    line.error = "the device " + device + " is given twice";
  } else if (line.devices.size() == kMostDevices) {
    line.error = "at most " + std::to_string(kMostDevices) + " devices can be given, not also " + device;
  } else {
    if (line.device.empty()) line.device = device;
    line.devices.push_back(device);
  }
}

// What the options and the devices given must be together.
void checkTogether(CommandLine& line, const std::array<bool, kOptionCount>& given) {
  // The dialogue has one operator and one unit; only a plan runs on several.
  if (line.planFile.empty() && line.devices.size() > 1) {
    line.error = "only one device can be given, not also " + line.devices[1];
    return;
  }
  // The JUnit file and the properties are a plan's results: the dialogue
  // judges nothing that they could hold.
  for (std::size_t which = 0; which < kOptionCount; ++which)
    if (line.planFile.empty() && kOptions[which].planOnly && given[which])
      line.error = "option " + std::string(kOptions[which].word) + " needs --plan";
  // The JUnit file names each unit's suite by its unit property.
  if (line.devices.size() > 1) {
    for (const auto& [key, value] : line.meta)
      if (key == "unit")
        line.error = "option --meta cannot set unit with several devices: the program records it itself";
  }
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
  std::array<bool, kOptionCount> given{};
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size() && line.error.empty(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      addDevice(line, arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (std::size_t which = takeOption(args, i, line); which < kOptionCount) {
      given[which] = true;
    }
  }
  if (line.error.empty()) checkTogether(line, given);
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
         "  --results STORE  with --plan: the results store, a file or a PostgreSQL\n"
         "                 server (postgresql://...), or none (default:\n"
         "                 results.db in $XDG_DATA_HOME/807qmk or ~/.local/share/807qmk)\n"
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
