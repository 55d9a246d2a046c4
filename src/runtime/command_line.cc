#include "runtime/command_line.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/program_name.h"
#include "common/write_all.h"
#include "records/live_server.h"
#include "records/log_lines.h"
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
  for (const char* own : {"device", "version", "plan", "plan_sha256", "verdict", "run"}) {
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
    if (LogLines::metaKeyAsWritten(known) == LogLines::metaKeyAsWritten(key)) {
      line.error = "option --meta gives the keys " + known;
      line.error += " and " + key + ", which the log writes as one (a byte that is no UTF-8 as U+FFFD)";
      return;
    }
  }
  line.meta.emplace_back(std::move(key), pair.substr(equals + 1));
}

// A --unit pair, N:KEY=VALUE: unit N's own KEY. N is a unit's place among
// the devices (checked once they are all known); a unit has each key once.
void addUnitPair(CommandLine& line, std::string_view, const std::string& pair) {
  const std::size_t colon = pair.find(':');
  const std::size_t equals = pair.find('=');
  const std::string place = pair.substr(0, colon);
  if (colon == std::string::npos || equals == std::string::npos || equals < colon || place.empty() ||
      place.size() > 2 || place.find_first_not_of("0123456789") != std::string::npos) {
    line.error = "option --unit needs N:KEY=VALUE (N the unit's place among the devices), not " + pair;
    return;
  }
  UnitPair given{std::stoul(place), pair.substr(colon + 1, equals - colon - 1), pair.substr(equals + 1)};
  if (given.unit < 1 || given.unit > kMostDevices) {
    line.error = "option --unit " + pair + ": there is no unit " + place;
  } else if (std::string refused = identityKeyRefused(given.key); !refused.empty()) {
    line.error = "option --unit " + pair + ": " + refused;
  } else if (given.value.empty()) {
    line.error = "option --unit " + pair + " gives " + given.key + " no value";
  } else if (std::any_of(line.unitPairs.begin(), line.unitPairs.end(), [&](const UnitPair& known) {
               return known.unit == given.unit && known.key == given.key;
             })) {
    line.error = "option --unit gives unit " + place + " the key " + given.key + " twice";
  } else {
    line.unitPairs.push_back(std::move(given));
  }
}

void setJUnitFamily(CommandLine& line, std::string_view, const std::string& family) {
  if (family == "xunit2")
    line.junitFamily = JUnitFamily::xunit2;
  else if (family == "xunit1")
    line.junitFamily = JUnitFamily::xunit1;
  else
    line.error = "option --junit-family takes xunit2 or xunit1, not " + family;
}

// --serve [ADDRESS:]PORT, read here so that words that are neither are a
// usage error before anything is opened; whether the address can be
// served is found when plan mode listens on it.
void setServe(CommandLine& line, std::string_view, const std::string& value) {
  std::optional<live::ServeAddress> where = live::parseServeAddress(value);
  if (!where) {
    line.error =
        "option --serve needs [ADDRESS:]PORT (such as 8080, 0 for any free port, 0.0.0.0:8080 or "
        "[::1]:8080), not " +
        value;
    return;
  }
  line.serve = true;
  line.serveAddress = where->address;
  line.servePort = where->port;
}

// A count of decimal digits alone from `least` to `most`, or nothing.
std::optional<long> countIn(const std::string& text, long least, long most) {
  long value = 0;
  const char* end = text.data() + text.size();
  if (text.empty() || text.size() > 9 || std::from_chars(text.data(), end, value).ptr != end ||
      text.front() == '-' || value < least || value > most)
    return std::nullopt;
  return value;
}

void setServeLinger(CommandLine& line, std::string_view, const std::string& value) {
  if (std::optional<long> seconds = countIn(value, 0, kMostLingerSeconds))
    line.serveLingerSeconds = static_cast<int>(*seconds);
  else
    line.error = "option --serve-linger needs seconds from 0 to " + std::to_string(kMostLingerSeconds) +
                 ", not " + value;
}

void setServeViewers(CommandLine& line, std::string_view, const std::string& value) {
  if (std::optional<long> viewers = countIn(value, 1, static_cast<long>(kMostViewers)))
    line.serveViewers = static_cast<std::size_t>(*viewers);
  else
    line.error =
        "option --serve-viewers needs a number from 1 to " + std::to_string(kMostViewers) + ", not " + value;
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
    {"--serve", "", "[ADDRESS:]PORT", true, setServe},
    {"--serve-linger", "", "SECONDS", true, setServeLinger},
    {"--serve-viewers", "", "N", true, setServeViewers},
    {"--meta", "", "KEY=VALUE", true, addMeta},
    {"--unit", "", "N:KEY=VALUE", true, addUnitPair},
    {"--junit-family", "", "xunit2 or xunit1", true, setJUnitFamily},
    {"--marginal-fails", "", nullptr, true,
     [](CommandLine& line, std::string_view, const std::string&) { line.marginalFails = true; }},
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

// The options that mean something only beside another: a plan's, the
// live page's.
void checkOptionsNeeded(CommandLine& line, const std::array<bool, kOptionCount>& given) {
  // The JUnit file and the properties are a plan's results: the dialogue
  // judges nothing that they could hold.
  for (std::size_t which = 0; which < kOptionCount; ++which)
    if (line.planFile.empty() && kOptions[which].planOnly && given[which])
      line.error = "option " + std::string(kOptions[which].word) + " needs --plan";
  // The live page's linger and viewers are the page's: nothing without it.
  for (std::size_t which = 0; which < kOptionCount; ++which) {
    const std::string_view word = kOptions[which].word;
    if (line.error.empty() && given[which] && !line.serve && word.starts_with("--serve-"))
      line.error = "option " + std::string(word) + " needs --serve";
  }
}

// The family says how the JUnit file is written: without one, nothing is.
void checkJUnitFamily(CommandLine& line, const std::array<bool, kOptionCount>& given) {
  auto givenWord = [&](std::string_view word) {
    for (std::size_t which = 0; which < kOptionCount; ++which)
      if (kOptions[which].word == word) return given[which];
    return false;
  };
  if (line.error.empty() && !line.planFile.empty() && givenWord("--junit-family") &&
      !givenWord("--junit-xml"))
    line.error = "option --junit-family needs --junit-xml";
}

// What the units' own keys and the run's pairs may name, once the devices
// are known.
void checkUnitKeys(CommandLine& line) {
  // The JUnit file names each unit's suite by its unit property.
  if (line.devices.size() > 1) {
    for (const auto& [key, value] : line.meta)
      if (key == "unit" || key == "bench")
        line.error =
            "option --meta cannot set " + key + " with several devices: the program records it itself";
  }
  for (const UnitPair& pair : line.unitPairs)
    if (line.error.empty() && pair.unit > std::max<std::size_t>(line.devices.size(), 1))
      line.error = "option --unit " + std::to_string(pair.unit) + ":" + pair.key + "=... names unit " +
                   std::to_string(pair.unit) + ", but " + std::to_string(line.devices.size()) +
                   (line.devices.size() == 1 ? " device is" : " devices are") + " given";
}

// What the options and the devices given must be together.
void checkTogether(CommandLine& line, const std::array<bool, kOptionCount>& given) {
  // The dialogue has one operator and one unit; only a plan runs on several.
  if (line.planFile.empty() && line.devices.size() > 1) {
    line.error = "only one device can be given, not also " + line.devices[1];
    return;
  }
  checkOptionsNeeded(line, given);
  checkUnitKeys(line);
  checkJUnitFamily(line, given);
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
         " --plan PLAN [--junit-xml FILE] [--meta KEY=VALUE]... [--unit N:KEY=VALUE]...\n"
         "              [--serve [ADDRESS:]PORT] [OPTIONS] [DEVICE...]\n"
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
         "  --meta KEY=VALUE  with --plan: a property of the run for the records;\n"
         "                 may be given again\n"
         "  --unit N:KEY=VALUE  with --plan: a property of unit N (its place among\n"
         "                 the devices) alone: its serial, operator, station, ...\n"
         "  --junit-family xunit2|xunit1  with --junit-xml: each step's values as\n"
         "                 suite properties (xunit2, the default) or testcase ones\n"
         "  --marginal-fails  with --plan: a marginal step fails the run (exit 1)\n"
         "  --serve [ADDRESS:]PORT  with --plan: serve the live page of the run on\n"
         "                 PORT (0: any free one) of ADDRESS (default 127.0.0.1);\n"
         "                 its URL goes to standard error at the start\n"
         "  --serve-linger SECONDS  serve the page that much longer after the run\n"
         "                 (Ctrl-C ends it; the exit status stays the run's)\n"
         "  --serve-viewers N  at most N viewers at once (default 16)\n"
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
