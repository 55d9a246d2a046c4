/*
 * Turns the arguments of the results program into one ResultsCommandLine and supplies the help,
 * version and error texts. The parser walks the words once: options are taken wherever they stand,
 * the first other word picks the command, and the rest are gathered. Only after the walk are those
 * words and the options checked against the command, since options may come before it. Nothing is
 * printed here; a wrong command line comes back as a message in the result's error field.
 */
#include "report/results_command_line.h"

#include <ctime>
#include <map>

#include "records/results_log_object.h"

namespace mkq::report {
namespace {

using Command = ResultsCommandLine::Command;

// The names are repeated by hand in the messages of takeCommand and parseResultsCommandLine and in
// the usage text, so a new command needs changes there too, besides its case in takeWords.
const std::map<std::string, Command> kCommands = {{"import", Command::import},
                                                  {"sync", Command::sync},
                                                  {"history", Command::history},
                                                  {"stats", Command::stats},
                                                  {"drift", Command::drift}};

// An option that takes a value: `--name VALUE` or `--name=VALUE`. True when
// args[i] is it; `value` then holds it, or `error` says it is missing.
bool takeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
               std::string& value, std::string& error) {
  const std::string& arg = args[i];
  if (arg == name) {
    // The next word is taken whatever it looks like: --plan --help names a plan called --help.
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      error = "option " + name + " needs a value";
      return true;
    }
    // Moves the caller's index onto the value, so its loop steps past both words.
    value = args[++i];
    return true;
  }
  // The equals sign is part of the match, so --planned=x is not taken for --plan.
  if (arg.rfind(name + "=", 0) == 0) {
    value = arg.substr(name.size() + 1);
    if (value.empty()) error = "option " + name + " needs a value";
    return true;
  }
  return false;
}

// Gives milliseconds since the epoch, or none when mktime fails. Fields past their range are
// carried over by mktime, which whenOf relies on for a day 32.
std::optional<std::int64_t> localMs(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // Lets mktime find out whether summer time holds on that date; a 0 here would put summer times
  // off where the zone has them.
  local.tm_isdst = -1;
  std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds) * 1000;
}

// The length is checked first, so a text that is too short gives false and is not read past its
// end.
bool digits(const std::string& text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Call it only after digits() has passed the same range, because stoi throws on text without a
// number. The callers ask for at most four digits, which fit an int.
int numberAt(const std::string& text, std::size_t at, std::size_t count) {
  return std::stoi(text.substr(at, count));
}

// The option words of the filter and of the output, wherever they stand.
bool takeOption(const std::vector<std::string>& args, std::size_t& i, ResultsCommandLine& line) {
  std::string value;
  std::string& error = line.error;
  if (args[i] == "-h" || args[i] == "--help") return line.help = true;
  if (args[i] == "-V" || args[i] == "--version") return line.version = true;
  if (takeValue(args, i, "--results", line.results, error)) return true;
  if (takeValue(args, i, "--pending", line.pending, error)) return true;
  // A missing value has already set the error and leaves value empty, so the last branch keeps
  // that message and does not replace it.
  if (takeValue(args, i, "--format", value, error)) {
    if (value == "table")
      line.format = OutputFormat::table;
    else if (value == "csv")
      line.format = OutputFormat::csv;
    else if (value == "json")
      line.format = OutputFormat::json;
    else if (error.empty())
      error = "--format takes table, csv or json, not " + value;
    return true;
  }
  if (takeValue(args, i, "--plan", value, error)) {
    line.filter.plan = value;
    return true;
  }
  if (takeValue(args, i, "--station", value, error)) {
    line.filter.station = value;
    return true;
  }
  if (takeValue(args, i, "--setpoint", value, error)) {
    line.setpoint = value;
    return true;
  }
  for (const char* name : {"--since", "--until"}) {
    if (!takeValue(args, i, name, value, error)) continue;
    const bool until = std::string(name) == "--until";
    std::optional<std::int64_t> when = whenOf(value, until);
    if (!when && error.empty())
      error = std::string(name) + " takes a date (2026-03-01) or a time (2026-03-01T08:00), not " + value;
    (until ? line.filter.untilMs : line.filter.sinceMs) = when;
    return true;
  }
  return false;
}

// The words after the command: what each command takes of them.
void takeWords(ResultsCommandLine& line, const std::vector<std::string>& words) {
  switch (line.command) {
    case Command::import:
      if (words.empty()) line.error = "import: which logs? Name their files";
      line.logs = words;
      break;
    case Command::history:
    case Command::drift:
      // An empty serial, such as a quoted but unset shell variable gives, is refused like a
      // missing one.
      if (words.size() != 1 || words[0].empty())
        line.error =
            std::string(line.command == Command::history ? "history" : "drift") + " takes one serial number";
      else
        line.serial = words[0];
      break;
    case Command::sync:
    case Command::stats:
      if (!words.empty()) line.error = "unexpected " + words[0];
      break;
    case Command::none:
      break;
  }
}

// Which options go with which command: a filter means nothing to import.
void checkOptions(ResultsCommandLine& line) {
  // Options that the command has no use for are refused, not silently ignored. --results,
  // --pending and --format are not looked at here and pass with every command.
  const bool filtered = line.filter.plan || line.filter.station || line.filter.sinceMs || line.filter.untilMs;
  if (filtered && line.command != Command::stats)
    line.error = "--plan, --station, --since and --until belong to stats";
  else if (line.setpoint && line.command != Command::drift)
    line.error = "--setpoint belongs to drift";
}

// The first word: which command. False, with the error, for none.
bool takeCommand(const std::string& word, ResultsCommandLine& line) {
  auto found = kCommands.find(word);
  if (found == kCommands.end()) {
    line.error = "unknown command " + word + " (import, sync, history, stats or drift)";
    return false;
  }
  line.command = found->second;
  return true;
}

}  // namespace

// Tries a plain date, then a time with its offset, then a local time; any other text gives none.
// With until set, 2026-12-31 is passed on as day 32 of December and becomes midnight of 1 January
// 2027, so the bound lies after the whole named day. A text with a time of day is used as it
// stands, whatever until says.
std::optional<std::int64_t> whenOf(const std::string& text, bool until) {
  // A date: its local midnight, and for --until the next day's.
  if (text.size() == 10 && digits(text, 0, 4) && text[4] == '-' && digits(text, 5, 2) && text[7] == '-' &&
      digits(text, 8, 2)) {
    int month = numberAt(text, 5, 2), day = numberAt(text, 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    return localMs(numberAt(text, 0, 4), month, day + (until ? 1 : 0), 0, 0, 0);
  }
  // A time with its offset, as the log writes them.
  if (auto exact = results::epochMsOf(text)) return exact;
  // A local time, with or without its seconds.
  const bool local = (text.size() == 16 || (text.size() == 19 && text[16] == ':' && digits(text, 17, 2))) &&
                     digits(text, 0, 4) && text[4] == '-' && digits(text, 5, 2) && text[7] == '-' &&
                     digits(text, 8, 2) && text[10] == 'T' && digits(text, 11, 2) && text[13] == ':' &&
                     digits(text, 14, 2);
  if (local) {
    const int month = numberAt(text, 5, 2), day = numberAt(text, 8, 2), hour = numberAt(text, 11, 2),
              minute = numberAt(text, 14, 2), second = text.size() == 19 ? numberAt(text, 17, 2) : 0;
    // Two digits cannot be negative, so hour, minute and second need only an upper limit; 24:00
    // and a second of 60 are refused.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
      return std::nullopt;
    return localMs(numberAt(text, 0, 4), month, day, hour, minute, second);
  }
  return std::nullopt;
}

ResultsCommandLine parseResultsCommandLine(const std::vector<std::string>& args) {
  ResultsCommandLine line;
  std::vector<std::string> words;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After the first -- no word is read as an option, so a serial or file name that begins with a
    // dash can be given. A second -- is an ordinary word.
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && takeOption(args, i, line)) {
      // The walk ends at the first error, so a --help after a bad option is never reached.
      if (!line.error.empty()) return line;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      line.error = "unknown option " + arg;
      return line;
    } else if (line.command == Command::none) {
      if (!takeCommand(arg, line)) return line;
    } else {
      words.push_back(arg);
    }
  }
  // Must come before the checks below, so that --help or --version works without a command or with
  // its words still missing.
  if (line.help || line.version) return line;
  if (line.command == Command::none) {
    line.error = "which command? import, sync, history, stats or drift";
    return line;
  }
  // checkOptions sets the error without looking at an earlier one, so it runs only when the words
  // were in order.
  takeWords(line, words);
  if (line.error.empty()) checkOptions(line);
  return line;
}

// The options, formats and exit statuses are written out by hand and tied to nothing in the code,
// so a change in takeOption has to be made in this text as well.
std::string resultsUsageText() {
  return std::string("Usage: ") + kResultsProgramName +
         " COMMAND [OPTION]...\n"
         "Keeps the results of 807qmk's plan runs in a store (SQLite or PostgreSQL) and\n"
         "answers questions of them.\n"
         "\n"
         "Commands:\n"
         "  import LOG...      put every object of the logs into the store (again: no change)\n"
         "  sync               put in what the logs waiting for the store still lack\n"
         "  history SERIAL     every run of one unit: when, where, plan, verdict, deviations\n"
         "  stats              per setpoint: units, mean and sd of the deviation, Cpk,\n"
         "                     first-pass yield; per station: runs, verdicts, failures\n"
         "  drift SERIAL       one unit's mean deviation per setpoint, run after run\n"
         "\n"
         "Options:\n"
         "  --results PATH|URL  the store: a SQLite file, or a PostgreSQL connection string\n"
         "                      or postgresql:// URL (default: $XDG_DATA_HOME/807qmk/results.db,\n"
         "                      else ~/.local/share/807qmk/results.db)\n"
         "  --format FORMAT     table (default), csv or json\n"
         "  --plan NAME, --station NAME, --since WHEN, --until WHEN\n"
         "                      stats over those runs only (WHEN: 2026-03-01 or 2026-03-01T08:00)\n"
         "  --setpoint SETPOINT drift at that setpoint only (as logged: 000500)\n"
         "  --pending FILE      the list of logs waiting for a store (default:\n"
         "                      $XDG_STATE_HOME/807qmk/results-pending.jsonl, else under ~/.local/state)\n"
         "  -h, --help          show this help and exit\n"
         "  -V, --version       show the version and exit\n"
         "\n"
         "Exit status: 0; 1 when lines of a log could not be read (they are named);\n"
         "2 when the command line is wrong, a log cannot be opened or the store cannot be\n"
         "used (not a store, newer, corrupt, read-only); 3 when the store could not be\n"
         "reached or failed during the import: the logs then wait for sync.\n";
}

std::string resultsVersionText() { return std::string(kResultsProgramName) + " " + MKQ_VERSION + "\n"; }

// Adds the program's name here, so the messages set during parsing carry none. For "unknown option
// --foo" the first line is the name, a colon and that message; the second points to --help.
std::string resultsUsageErrorText(const std::string& error) {
  return std::string(kResultsProgramName) + ": " + error + "\nTry '" + kResultsProgramName + " --help'.\n";
}

}  // namespace mkq::report
