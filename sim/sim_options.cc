#include "sim_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace decade_sim {
namespace {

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
    "  --status-at CYCLE=LETTER\n"
    "                      send LETTER as status in the replies of cycle CYCLE\n"
    "                      (the first setpoint frame begins cycle 1); repeatable\n"
    "  --trace             print a line per frame and per answer on stderr\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "Network options (all but --rfc2217 need --rfc2217):\n";

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "decade-sim: %s\nTry 'decade-sim --help'.\n", message.c_str());
  std::exit(2);
}

// The answer to --help or --version, and the end of the program: a write
// error is not kept quiet.
[[noreturn]] void answer(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "decade-sim: write error: %s\n", std::strerror(errno));
    std::exit(1);
  }
  std::exit(0);
}

long parseRate(std::string_view text) {
  if (text.empty() || text.size() > 9) usageError("bad --rate: " + std::string(text));
  long rate = 0;
  for (char c : text) {
    if (c < '0' || c > '9') usageError("bad --rate: " + std::string(text));
    rate = rate * 10 + (c - '0');
  }
  if (rate > kMaxRate) usageError("--rate too high: " + std::string(text));
  return rate;
}

char parseHexByte(std::string_view text) {
  if (text.empty() || text.size() > 2) usageError("bad --extra-byte: " + std::string(text));
  int value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) usageError("bad --extra-byte: " + std::string(text));
    value = value * 16 + digit;
  }
  return static_cast<char>(value);
}

char parseStatus(std::string_view text) {
  // Any printable letter, so that a client's handling of odd ones can be tried.
  if (text.size() != 1 || text[0] < 0x21 || text[0] > 0x7E) {
    usageError("bad --status: " + std::string(text));
  }
  return text[0];
}

// A whole number within [low, high], or the usage error names the option.
long parseWhole(std::string_view option, std::string_view text, long low, long high) {
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-' && low < 0;
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 9)
    usageError("bad " + std::string(option) + ": " + std::string(text));
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') usageError("bad " + std::string(option) + ": " + std::string(text));
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < low || value > high)
    usageError(std::string(option) + " must be from " + std::to_string(low) + " to " + std::to_string(high) +
               ": " + std::string(text));
  return value;
}

// CYCLE=LETTER, e.g. 3=C.
void parseStatusAt(std::string_view text, std::map<long, char>& statusAt) {
  auto equals = text.find('=');
  if (equals == std::string_view::npos) usageError("bad --status-at (CYCLE=LETTER): " + std::string(text));
  long cycle = parseWhole("--status-at", text.substr(0, equals), 1, 999'999'999);
  std::string_view letter = text.substr(equals + 1);
  if (letter.size() != 1 || letter[0] < 0x21 || letter[0] > 0x7E)
    usageError("bad --status-at letter (one printable character): " + std::string(text));
  statusAt[cycle] = letter[0];
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  Options options;
  std::string networkOnly;  // the first network option given, --rfc2217 apart
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usageError("option " + std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      answer(std::string(kUsage) + kNetworkUsage);
    } else if (arg == "-V" || arg == "--version") {
      answer(std::string("decade-sim ") + MKQ_VERSION + "\n");
    } else if (arg == "--run") {
      if (i + 1 >= argc) usageError("option --run needs a command");
      options.command.assign(argv + i + 1, argv + argc);
      break;
    } else if (arg == "--rate") {
      options.rate = parseRate(value());
    } else if (arg == "--nak") {
      options.unit.nakSetpoints = true;
    } else if (arg == "--status") {
      options.unit.status = parseStatus(value());
    } else if (arg == "--extra-byte") {
      options.unit.extraByte = parseHexByte(value());
    } else if (arg == "--silent") {
      options.unit.silent = true;
    } else if (arg == "--no-etx") {
      options.unit.noEtx = true;
    } else if (arg == "--offset") {
      options.unit.offset =
          static_cast<int>(parseWhole(arg, value(), -DecadeUnit::kHighest, DecadeUnit::kHighest));
    } else if (arg == "--backlash") {
      options.unit.backlash = static_cast<int>(parseWhole(arg, value(), 0, DecadeUnit::kHighest));
    } else if (arg == "--motor-ms") {
      options.unit.motorStep = std::chrono::milliseconds(parseWhole(arg, value(), 1, 60'000));
    } else if (arg == "--status-at") {
      parseStatusAt(value(), options.unit.statusAt);
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (parseNetworkOption(
                   arg, value, [](const std::string& m) { usageError(m); }, options.network)) {
      if (arg != "--rfc2217" && networkOnly.empty()) networkOnly = arg;
    } else {
      usageError("unknown option " + std::string(arg));
    }
  }
  // A pseudo-terminal has no DSR to report and no line-state notices: taken
  // there, these options would leave a run believing it had tried them.
  if (!networkOnly.empty() && !options.network.port)
    usageError("option " + networkOnly + " needs --rfc2217 PORT (it is for the network only)");
  return options;
}

}  // namespace decade_sim
