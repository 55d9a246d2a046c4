#include "sim_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/visible_bytes.h"

namespace decade_sim {
namespace {

// Within reach of the nine digits parseRate takes: 100000000 passes, 100000001 is refused.
constexpr long kMaxRate = 100'000'000;

constexpr const char* kUsage =
    "Usage: decade-sim [OPTIONS]\n"
    "       decade-sim [OPTIONS] --run COMMAND [ARGS...]\n"
    "Plays the motorised decade unit on a new pseudo-terminal.\n"
    "Without --run, prints the terminal's path and serves until SIGINT/SIGTERM.\n"
    "With --run, starts COMMAND with the path (or with --rfc2217 the URL) as its\n"
    "last argument, serves\n"
    "until it exits and exits with its status.\n"
    "\n"
    "Options:\n"
    "  --rate N            send N bytes per second (default 960, 0 = unpaced)\n"
    "  --nak               answer every setpoint with NAK\n"
    "  --status LETTER     send LETTER as status in every reply (default Z)\n"
    "  --extra-byte HEX    send this byte after each ACK/NAK, e.g. 41\n"
    "  --silent            never answer anything\n"
    "  --no-etx            answer a query with an endless stream without ETX\n"
    "  --offset N          settle N counts off the setpoint (N may be negative)\n"
    "  --backlash N        stop N counts short, in the direction the motor moved\n"
    "  --motor-ms MS       one motor step takes MS milliseconds (default 100)\n"
    "  --hunt N            never come to rest: from the resting point, a step N\n"
    "                      counts up and back again, over and over\n"
    "  --status-at CYCLE=LETTER\n"
    "                      send LETTER as status in the replies of cycle CYCLE\n"
    "                      (the first setpoint frame begins cycle 1); repeatable\n"
    "  --trace             print a line per frame and per answer on stderr\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "Network options (all but --rfc2217 need --rfc2217):\n"
    "  --rfc2217 PORT      serve the unit over RFC 2217 on 127.0.0.1:PORT instead of\n"
    "                      a pseudo-terminal (0: any free port); prints the URL\n"
    "  --dsr-on-after MS   report DSR on MS after a client connects (default 0)\n"
    "  --no-dsr            never report DSR on\n"
    "  --dsr-drop-at MS    report DSR off MS after a client connects...\n"
    "  --dsr-drop-for MS   ...for MS (default: for good)\n"
    "  --line-fault        notify a framing fault before the first reply to a query\n"
    "                      (when the client's line-state mask asks for framing faults)\n";

// Has to be printed last, as its "option above" refers to the two texts before it.
constexpr const char* kUnitsUsage =
    "Several units (each option above, given alone, is for every unit):\n"
    "  --units N           serve N units (1 to 64): N pseudo-terminals, or with\n"
    "                      --rfc2217 PORT the ports PORT, PORT+1, ... (0: N free\n"
    "                      ones); prints a path or URL per line, unit 1 first, or\n"
    "                      gives them to COMMAND as its last N arguments, in that\n"
    "                      order; each --trace line names its unit\n"
    "  --unit K:OPTION[=VALUE]\n"
    "                      give unit K (1 to N) OPTION of its own, over the one\n"
    "                      for every unit; VALUE after '=' or as the next argument\n"
    "                      (--unit 3:--status=B, --unit 3:--status B); one option\n"
    "                      a time, repeatable; any option above but --rfc2217\n";

// The names in `message` come from the command line: shown so that none of
// their bytes can act on the terminal.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "decade-sim: %s\nTry 'decade-sim --help'.\n", mkq::visibleText(message).c_str());
  std::exit(2);
}

// A usage error, with where it was found in front: nothing for an option
// for every unit, "unit 3: " for one of unit 3's own.
struct Complaint {
  std::string where;
  [[noreturn]] void operator()(const std::string& message) const { usageError(where + message); }
};

// The answer to --help or --version, and the end of the program: a write
// error is not kept quiet.
[[noreturn]] void answer(const std::string& text) {
  // The text may sit in stdout's buffer, so an error such as a full disk can show up as late as
  // the flush; leaving that to exit would lose it.
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "decade-sim: write error: %s\n", std::strerror(errno));
    std::exit(1);
  }
  std::exit(0);
}

// Decimal digits only, at most `most` of them, or the usage error names
// the option ("bad " and `what`).
long parseDigits(std::string_view text, std::size_t most, std::string_view what, const Complaint& bad) {
  if (text.empty() || text.size() > most) bad("bad " + std::string(what) + ": " + std::string(text));
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') bad("bad " + std::string(what) + ": " + std::string(text));
    value = value * 10 + (c - '0');
  }
  return value;
}

long parseRate(std::string_view text, const Complaint& bad) {
  const long rate = parseDigits(text, 9, "--rate", bad);
  if (rate > kMaxRate) bad("--rate too high: " + std::string(text));
  return rate;
}

// One or two hex digits in either case, without a 0x prefix: "41" gives 4 * 16 + 1 = 65, the
// letter A.
char parseHexByte(std::string_view text, const Complaint& bad) {
  if (text.empty() || text.size() > 2) bad("bad --extra-byte: " + std::string(text));
  int value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) bad("bad --extra-byte: " + std::string(text));
    value = value * 16 + digit;
  }
  // Values from 80 to FF turn negative where char is signed, but the byte stays the same.
  return static_cast<char>(value);
}

// The length is tested first, so an empty text is never indexed. Space is refused, and so are
// bytes above 0x7E, whether char is signed or not.
char parseStatus(std::string_view text, const Complaint& bad) {
  // Any printable letter, so that a client's handling of odd ones can be tried.
  if (text.size() != 1 || text[0] < 0x21 || text[0] > 0x7E) bad("bad --status: " + std::string(text));
  return text[0];
}

// A whole number within [low, high], or the usage error names the option.
long parseWhole(std::string_view option, std::string_view text, long low, long high, const Complaint& bad) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-' && low < 0;
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 9) bad("bad " + std::string(option) + ": " + std::string(text));
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') bad("bad " + std::string(option) + ": " + std::string(text));
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < low || value > high)
    bad(std::string(option) + " must be from " + std::to_string(low) + " to " + std::to_string(high) + ": " +
        std::string(text));
  return value;
}

// CYCLE=LETTER, e.g. 3=C.
void parseStatusAt(std::string_view text, std::map<long, char>& statusAt, const Complaint& bad) {
  // Splits at the first '=', so "3==" sends '=' as the status of cycle 3.
  auto equals = text.find('=');
  if (equals == std::string_view::npos) bad("bad --status-at (CYCLE=LETTER): " + std::string(text));
  long cycle = parseWhole("--status-at", text.substr(0, equals), 1, 999'999'999, bad);
  std::string_view letter = text.substr(equals + 1);
  if (letter.size() != 1 || letter[0] < 0x21 || letter[0] > 0x7E)
    bad("bad --status-at letter (one printable character): " + std::string(text));
  // A later letter for the same cycle replaces the earlier one. In the replay for one unit this
  // overrides the shared letter of that cycle and keeps those of the other cycles.
  statusAt[cycle] = letter[0];
}

std::optional<std::chrono::milliseconds> parseMs(std::string_view option, std::string_view text,
                                                 const Complaint& bad) {
  return std::chrono::milliseconds(parseDigits(text, 9, option, bad));
}

int parsePort(std::string_view text, const Complaint& bad) {
  const long port = parseDigits(text, 5, "--rfc2217 port", bad);
  if (port > 65535) bad("bad --rfc2217 port: " + std::string(text));
  return static_cast<int>(port);
}

// One option a unit can be given: its name, whether a value follows it,
// whether it means anything only on the network, and what it sets (its
// value empty where it takes none).
struct UnitOption {
  std::string_view name;
  bool takesValue;
  bool networkOnly;
  void (*take)(UnitSetup& setup, std::string_view value, const Complaint& bad);
};

// How the table spells an option's value and the complaint about a bad one.
using Text = std::string_view;
using Bad = const Complaint&;
constexpr UnitOption kUnitOptions[] = {
    {"--rate", true, false, [](UnitSetup& s, Text v, Bad bad) { s.rate = parseRate(v, bad); }},
    {"--nak", false, false, [](UnitSetup& s, Text, Bad) { s.unit.nakSetpoints = true; }},
    {"--status", true, false, [](UnitSetup& s, Text v, Bad bad) { s.unit.status = parseStatus(v, bad); }},
    {"--extra-byte", true, false,
     [](UnitSetup& s, Text v, Bad bad) { s.unit.extraByte = parseHexByte(v, bad); }},
    {"--silent", false, false, [](UnitSetup& s, Text, Bad) { s.unit.silent = true; }},
    {"--no-etx", false, false, [](UnitSetup& s, Text, Bad) { s.unit.noEtx = true; }},
    {"--offset", true, false,
     [](UnitSetup& s, Text v, Bad bad) {
       s.unit.offset =
           static_cast<int>(parseWhole("--offset", v, -DecadeUnit::kHighest, DecadeUnit::kHighest, bad));
     }},
    {"--backlash", true, false,
     [](UnitSetup& s, Text v, Bad bad) {
       s.unit.backlash = static_cast<int>(parseWhole("--backlash", v, 0, DecadeUnit::kHighest, bad));
     }},
    {"--motor-ms", true, false,
     [](UnitSetup& s, Text v, Bad bad) {
       s.unit.motorStep = std::chrono::milliseconds(parseWhole("--motor-ms", v, 1, 60'000, bad));
     }},
    {"--hunt", true, false,
     [](UnitSetup& s, Text v, Bad bad) {
       s.unit.hunt = static_cast<int>(parseWhole("--hunt", v, 0, DecadeUnit::kHighest, bad));
     }},
    {"--status-at", true, false,
     [](UnitSetup& s, Text v, Bad bad) { parseStatusAt(v, s.unit.statusAt, bad); }},
    {"--trace", false, false, [](UnitSetup& s, Text, Bad) { s.trace = true; }},
    {"--rfc2217", true, false, [](UnitSetup& s, Text v, Bad bad) { s.network.port = parsePort(v, bad); }},
    {"--dsr-on-after", true, true,
     [](UnitSetup& s, Text v, Bad bad) { s.network.dsrOnAfter = parseMs("--dsr-on-after", v, bad); }},
    {"--no-dsr", false, true, [](UnitSetup& s, Text, Bad) { s.network.dsrOnAfter.reset(); }},
    {"--dsr-drop-at", true, true,
     [](UnitSetup& s, Text v, Bad bad) { s.network.dsrDropAt = parseMs("--dsr-drop-at", v, bad); }},
    {"--dsr-drop-for", true, true,
     [](UnitSetup& s, Text v, Bad bad) { s.network.dsrDropFor = parseMs("--dsr-drop-for", v, bad); }},
    {"--line-fault", false, true, [](UnitSetup& s, Text, Bad) { s.network.lineFault = true; }},
};

const UnitOption* unitOptionOf(std::string_view name) {
  for (const UnitOption& option : kUnitOptions)
    if (option.name == name) return &option;
  return nullptr;
}

// An option given to one unit: --unit K:OPTION[=VALUE], or with its value
// in the next argument.
struct OneUnitsOption {
  std::string given;  // as on the command line, after --unit
  int unit = 0;
  const UnitOption* option = nullptr;
  std::string value;
};

// The command line as given, before the units are made of it.
struct Given {
  UnitSetup every;  // the options for every unit
  int units = 1;
  std::vector<OneUnitsOption> ownOptions;
  std::string networkOnly;  // the first network-only option given
  std::vector<std::string> command;
};

// Reads `given`, the argument of --unit, and the option's value when that
// is the next argument (i then moves past it), and tries the option out on
// a unit of its own, so that a bad one is named where it stands.
OneUnitsOption readOneUnitsOption(std::string_view given, int argc, char** argv, int& i) {
  const auto colon = given.find(':');
  if (colon == std::string_view::npos || colon + 1 == given.size())
    usageError("bad --unit (UNIT:OPTION): " + std::string(given));
  OneUnitsOption one;
  one.given = given;
  one.unit = static_cast<int>(parseWhole("--unit", given.substr(0, colon), 1, kMaxUnits, Complaint{}));
  const Complaint bad{"unit " + std::to_string(one.unit) + ": "};
  std::string_view name = given.substr(colon + 1);
  std::optional<std::string_view> inlineValue;
  if (auto equals = name.find('='); equals != std::string_view::npos) {
    inlineValue = name.substr(equals + 1);
    name = name.substr(0, equals);
  }
  one.option = unitOptionOf(name);
  if (name == "--rfc2217" || name == "--units" || name == "--unit" || name == "--run" || name == "-h" ||
      name == "--help" || name == "-V" || name == "--version")
    usageError("option " + std::string(name) + " is not for one unit alone: --unit " + one.given);
  if (!one.option) usageError("unknown option " + std::string(name) + " in --unit " + one.given);
  if (inlineValue && !one.option->takesValue)
    usageError("option " + std::string(name) + " takes no value: --unit " + one.given);
  if (one.option->takesValue && !inlineValue && i + 1 >= argc)
    bad("option " + std::string(name) + " needs a value");
  if (one.option->takesValue) one.value = inlineValue ? std::string(*inlineValue) : std::string(argv[++i]);
  UnitSetup trial;
  one.option->take(trial, one.value, bad);
  return one;
}

// The value after the option at argv[i], i moved onto it.
std::string_view valueAfter(std::string_view option, int argc, char** argv, int& i) {
  if (i + 1 >= argc) usageError("option " + std::string(option) + " needs a value");
  return argv[++i];
}

// Takes the option at argv[i], and its value (i moved past it), into `given`.
void takeOption(Given& given, int argc, char** argv, int& i) {
  const std::string_view arg = argv[i];
  if (arg == "-h" || arg == "--help") answer(std::string(kUsage) + kUnitsUsage);
  if (arg == "-V" || arg == "--version") answer(std::string("decade-sim ") + MKQ_VERSION + "\n");
  const UnitOption* option = nullptr;
  if (arg == "--units") {
    given.units =
        static_cast<int>(parseWhole(arg, valueAfter(arg, argc, argv, i), 1, kMaxUnits, Complaint{}));
  } else if (arg == "--unit") {
    const std::string_view text = valueAfter(arg, argc, argv, i);
    given.ownOptions.push_back(readOneUnitsOption(text, argc, argv, i));
    option = given.ownOptions.back().option;
  } else {
    option = unitOptionOf(arg);
    if (!option) usageError("unknown option " + std::string(arg));
    option->take(given.every, option->takesValue ? valueAfter(arg, argc, argv, i) : std::string_view(),
                 Complaint{});
  }
  if (option && option->networkOnly && given.networkOnly.empty()) given.networkOnly = option->name;
}

Given readCommandLine(int argc, char** argv) {
  Given given;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--run") {
      if (i + 1 >= argc) usageError("option --run needs a command");
      given.command.assign(argv + i + 1, argv + argc);
      break;
    }
    takeOption(given, argc, argv, i);
  }
  return given;
}

// What cannot be put together: network options off the network, a unit's
// own option for a unit there is not, ports past the last.
void checkUnits(const Given& given) {
  // A pseudo-terminal has no DSR to report and no line-state notices: taken
  // there, these options would leave a run believing it had tried them.
  if (!given.networkOnly.empty() && !given.every.network.port)
    usageError("option " + given.networkOnly + " needs --rfc2217 PORT (it is for the network only)");
  const int units = given.units;
  for (const OneUnitsOption& one : given.ownOptions) {
    if (one.unit > units)
      usageError("--unit " + one.given + ": no unit " + std::to_string(one.unit) + " (there " +
                 (units == 1 ? std::string("is 1 unit") : "are " + std::to_string(units) + " units") + ")");
  }
  const int firstPort = given.every.network.port.value_or(0);
  if (firstPort != 0 && firstPort + units - 1 > 65535)
    usageError("--rfc2217 " + std::to_string(firstPort) + " with --units " + std::to_string(units) +
               ": the last unit's port would be past 65535");
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  const Given given = readCommandLine(argc, argv);
  checkUnits(given);
  Options options;
  // Ports one after the other from the one given; 0 picks a free one for each.
  const int firstPort = given.every.network.port.value_or(0);
  for (int unit = 1; unit <= given.units; ++unit) {
    UnitSetup setup = given.every;
    if (firstPort != 0) setup.network.port = firstPort + unit - 1;
    for (const OneUnitsOption& one : given.ownOptions)
      if (one.unit == unit) one.option->take(setup, one.value, Complaint{});
    options.units.push_back(std::move(setup));
  }
  options.unit = given.every.unit;
  options.rate = given.every.rate;
  options.trace = given.every.trace;
  options.network = given.every.network;
  options.command = given.command;
  return options;
}

}  // namespace decade_sim
