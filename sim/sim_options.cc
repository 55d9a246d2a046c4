/*
 * Turns argv into one finished setup per unit, or ends the process with a message. parseOptions
 * walks the arguments once: what is meant for every unit goes straight into a shared setup, while
 * each --unit option is tried on a throwaway setup and recorded, since the shared one is not
 * complete until the walk ends. After the walk come the checks that span several options, and then
 * each unit gets a copy of the shared setup, its port and a replay of its own options. The value
 * parsers rely on their complaint not returning, so the code below a check runs with that check
 * passed.
 */
#include "sim_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace decade_sim {
namespace {

// Within reach of the nine digits parseRate takes: 100000000 passes, 100000001 is refused.
constexpr long kMaxRate = 100'000'000;

// Ends in a heading with no entries: parseOptions prints kNetworkUsage straight after it, so a new
// option for every unit belongs above that heading.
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
    "  --status-at CYCLE=LETTER\n"
    "                      send LETTER as status in the replies of cycle CYCLE\n"
    "                      (the first setpoint frame begins cycle 1); repeatable\n"
    "  --trace             print a line per frame and per answer on stderr\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "Network options (all but --rfc2217 need --rfc2217):\n";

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

// Status 2 tells a bad command line from a failed write in answer(), which exits with 1.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "decade-sim: %s\nTry 'decade-sim --help'.\n", message.c_str());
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

// Digits alone are taken, so a sign is refused; 0 passes and means unpaced.
long parseRate(std::string_view text, const Complaint& bad) {
  // Nine digits come to 999999999 at most, which fits even a 32-bit long, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 9) bad("bad --rate: " + std::string(text));
  long rate = 0;
  for (char c : text) {
    if (c < '0' || c > '9') bad("bad --rate: " + std::string(text));
    rate = rate * 10 + (c - '0');
  }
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
  // A minus counts as a sign just where the range goes below zero. Elsewhere it stays among the
  // digits and fails there, so --backlash -3 is reported as bad and not as out of range.
  bool negative = !digits.empty() && digits.front() == '-' && low < 0;
  if (negative) digits.remove_prefix(1);
  // Tested after the sign is gone, so a lone "-" is caught as empty.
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

using Value = std::function<std::string_view()>;

// Takes one of the options a unit can be given into `setup`: true when
// `arg` was one. `value` gives the option's argument. The first network
// option, --rfc2217 apart, is kept in `networkOnly`.
bool takeUnitOption(std::string_view arg, const Value& value, const Complaint& bad, UnitSetup& setup,
                    std::string& networkOnly) {
  // Calling `value` may use up the next argument, so a branch calls it once, and just when its
  // option has an argument. --nak, --silent, --no-etx and --trace are set here and never cleared,
  // so --unit cannot take one back from a single unit.
  UnitOptions& unit = setup.unit;
  if (arg == "--rate") {
    setup.rate = parseRate(value(), bad);
  } else if (arg == "--nak") {
    unit.nakSetpoints = true;
  } else if (arg == "--status") {
    unit.status = parseStatus(value(), bad);
  } else if (arg == "--extra-byte") {
    unit.extraByte = parseHexByte(value(), bad);
  } else if (arg == "--silent") {
    unit.silent = true;
  } else if (arg == "--no-etx") {
    unit.noEtx = true;
  } else if (arg == "--offset") {
    unit.offset =
        static_cast<int>(parseWhole(arg, value(), -DecadeUnit::kHighest, DecadeUnit::kHighest, bad));
  } else if (arg == "--backlash") {
    unit.backlash = static_cast<int>(parseWhole(arg, value(), 0, DecadeUnit::kHighest, bad));
  } else if (arg == "--motor-ms") {
    unit.motorStep = std::chrono::milliseconds(parseWhole(arg, value(), 1, 60'000, bad));
  } else if (arg == "--status-at") {
    parseStatusAt(value(), unit.statusAt, bad);
  } else if (arg == "--trace") {
    setup.trace = true;
  } else if (parseNetworkOption(
                 arg, value, [&](const std::string& m) { bad(m); }, setup.network)) {
    // Just noted here, because --rfc2217 may still follow; parseOptions decides after the last
    // argument.
    if (arg != "--rfc2217" && networkOnly.empty()) networkOnly = arg;
  } else {
    return false;
  }
  return true;
}

// An option given to one unit: --unit K:OPTION[=VALUE], or with its value
// in the next argument.
struct OneUnitsOption {
  std::string given;  // as on the command line, after --unit
  int unit = 0;
  std::string option;
  // Empty when the option never asked for a value, which is not the same as an empty text after
  // '='.
  std::optional<std::string> value;
};

// Reads `given`, the argument of --unit, and the option's value when that
// is the next argument (i then moves past it), and tries the option out on
// a unit of its own, so that a bad one is named where it stands.
OneUnitsOption readOneUnitsOption(std::string_view given, int argc, char** argv, int& i,
                                  std::string& networkOnly) {
  const auto colon = given.find(':');
  if (colon == std::string_view::npos || colon + 1 == given.size())
    usageError("bad --unit (UNIT:OPTION): " + std::string(given));
  OneUnitsOption one;
  one.given = given;
  // Checked against the highest possible number, as --units may come later; parseOptions compares
  // it with the real count.
  one.unit = static_cast<int>(parseWhole("--unit", given.substr(0, colon), 1, kMaxUnits, Complaint{}));
  const Complaint bad{"unit " + std::to_string(one.unit) + ": "};
  std::string_view option = given.substr(colon + 1);
  std::optional<std::string_view> inlineValue;
  // The first '=' ends the option's name, so --status-at=3=C becomes --status-at with the value
  // 3=C.
  if (auto equals = option.find('='); equals != std::string_view::npos) {
    inlineValue = option.substr(equals + 1);
    option = option.substr(0, equals);
  }
  one.option = option;
  // The port is worked out per unit in parseOptions, and the rest are not unit options; named
  // here, they get a clearer message than "unknown option".
  if (option == "--rfc2217" || option == "--units" || option == "--unit" || option == "--run" ||
      option == "-h" || option == "--help" || option == "-V" || option == "--version")
    usageError("option " + one.option + " is not for one unit alone: --unit " + one.given);
  bool valueTaken = false;
  // The text is kept in `one`, so the view given to the parsers stays valid while they read it and
  // the replay can use it again.
  std::string& valueText = one.value.emplace();
  const Value value = [&]() -> std::string_view {
    valueTaken = true;
    if (inlineValue) {
      valueText = *inlineValue;
    } else {
      if (i + 1 >= argc) bad("option " + one.option + " needs a value");
      // `i` is the caller's own index, so its loop goes on after the value.
      valueText = argv[++i];
    }
    return valueText;
  };
  // The trial setup is thrown away, but networkOnly is the caller's: a network option for a single
  // unit needs --rfc2217 too.
  UnitSetup trial;
  if (!takeUnitOption(option, value, bad, trial, networkOnly))
    usageError("unknown option " + one.option + " in --unit " + one.given);
  // Catches --unit 3:--nak=1, where the option never asked for the value it was given.
  if (inlineValue && !valueTaken) usageError("option " + one.option + " takes no value: --unit " + one.given);
  if (!valueTaken) one.value.reset();
  return one;
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  Options options;
  UnitSetup every;
  int units = 1;
  std::vector<OneUnitsOption> ownOptions;
  std::string networkOnly;  // the first network option given, --rfc2217 apart
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usageError("option " + std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      answer(std::string(kUsage) + kNetworkUsage + kUnitsUsage);
    } else if (arg == "-V" || arg == "--version") {
      answer(std::string("decade-sim ") + MKQ_VERSION + "\n");
    } else if (arg == "--run") {
      if (i + 1 >= argc) usageError("option --run needs a command");
      // All that follows belongs to the command, even words that look like options here, so the
      // walk stops.
      options.command.assign(argv + i + 1, argv + argc);
      break;
    } else if (arg == "--units") {
      units = static_cast<int>(parseWhole(arg, value(), 1, kMaxUnits, Complaint{}));
    } else if (arg == "--unit") {
      const std::string_view given = value();
      // May move `i` once more: for --unit 3:--status B it ends on B.
      ownOptions.push_back(readOneUnitsOption(given, argc, argv, i, networkOnly));
    } else if (!takeUnitOption(arg, value, Complaint{}, every, networkOnly)) {
      usageError("unknown option " + std::string(arg));
    }
  }
  // A pseudo-terminal has no DSR to report and no line-state notices: taken
  // there, these options would leave a run believing it had tried them.
  if (!networkOnly.empty() && !every.network.port)
    usageError("option " + networkOnly + " needs --rfc2217 PORT (it is for the network only)");
  // Waits for the end of the walk so that --unit 3:--nak may stand before --units 4.
  for (const OneUnitsOption& one : ownOptions) {
    if (one.unit > units)
      usageError("--unit " + one.given + ": no unit " + std::to_string(one.unit) + " (there " +
                 (units == 1 ? std::string("is 1 unit") : "are " + std::to_string(units) + " units") + ")");
  }
  // Ports one after the other from the one given; 0 picks a free one for each.
  const int firstPort = every.network.port.value_or(0);
  // From 65530, six units end at 65535 and pass; a seventh is refused.
  if (firstPort != 0 && firstPort + units - 1 > 65535)
    usageError("--rfc2217 " + std::to_string(firstPort) + " with --units " + std::to_string(units) +
               ": the last unit's port would be past 65535");

  for (int unit = 1; unit <= units; ++unit) {
    UnitSetup setup = every;
    // With 5000 given, unit 3 gets 5002. Without a port, or with 0, the copied value stays as it
    // is.
    if (firstPort != 0) setup.network.port = firstPort + unit - 1;
    // Replayed in command-line order, so the later of two values for one option wins.
    for (const OneUnitsOption& one : ownOptions) {
      if (one.unit != unit) continue;
      const Value recorded = [&]() -> std::string_view {
        return one.value ? std::string_view(*one.value) : std::string_view();
      };
      std::string ignored;
      // The trial already accepted this option and its value, and noted any network option, so the
      // result, the bare complaint and `ignored` have nothing new to tell.
      takeUnitOption(one.option, recorded, Complaint{}, setup, ignored);
    }
    options.units.push_back(std::move(setup));
  }
  // These keep the options as given for every unit, without any --unit option or counted-up port.
  options.unit = every.unit;
  options.rate = every.rate;
  options.trace = every.trace;
  options.network = every.network;
  return options;
}

}  // namespace decade_sim
