/*
 * Reads the report program's arguments into a ReportCommandLine and makes the texts it prints
 * about itself. One table ties each option's names to its need of a value and to the function that
 * stores it, and the parser walks the arguments once, looking options up there. The first argument
 * that cannot be used ends the walk, with its message in `error`. Which of the log, --results and
 * --unit may go together is judged after the walk, so their order does not matter.
 */
#include "report/report_command_line.h"

#include <optional>
#include <string_view>

#include "common/visible_bytes.h"

namespace mkq::report {
namespace {

// One option: its two names, what its value is (none: it takes none) and
// what it sets. A value follows the short name or the long one with '='
// inside the same argument (-oPAGE, --output=PAGE), or is the next one.
struct Option {
  std::string_view shortName, longName;
  const char* value;
  void (*take)(ReportCommandLine& line, const std::string& value);
};

// The functions capture nothing, so they convert to plain function pointers and the table can be
// constexpr. Each one assigns, so an option given twice keeps its last value.
constexpr Option kOptions[] = {
    {"-o", "--output", "a file",
     [](ReportCommandLine& line, const std::string& value) { line.pagePath = value; }},
    {"", "--results", "a store",
     [](ReportCommandLine& line, const std::string& value) { line.results = value; }},
    {"", "--unit", "a serial", [](ReportCommandLine& line, const std::string& value) { line.unit = value; }},
    {"-h", "--help", nullptr, [](ReportCommandLine& line, const std::string&) { line.help = true; }},
    {"-V", "--version", nullptr, [](ReportCommandLine& line, const std::string&) { line.version = true; }},
};

// The option `arg` (args[i]) names, and its value where it has one inside
// `arg`; nothing when it names none.
const Option* optionOf(std::string_view arg, std::optional<std::string>& inlineValue) {
  for (const Option& option : kOptions) {
    // An exact match leaves `inlineValue` unset, which tells takeOption to look for the value in
    // the next argument.
    if (arg == option.shortName || arg == option.longName) return &option;
    // An option without a value is matched only whole: --help=x and -hV both end as unknown
    // options.
    if (!option.value) continue;
    // --output=PAGE gives "PAGE"; --output= gives an empty value, which takeOption refuses.
    if (arg.starts_with(std::string(option.longName) + "=")) {
      inlineValue = arg.substr(option.longName.size() + 1);
      return &option;
    }
    // Every string starts with the empty one, so without the first test -x would be taken as
    // --results with the value "-x".
    if (!option.shortName.empty() && arg.starts_with(option.shortName) && !arg.starts_with("--")) {
      inlineValue = arg.substr(option.shortName.size());
      return &option;
    }
  }
  return nullptr;
}

// Takes the option at args[i] (and its value, moving i past it where that is
// the next argument) into `line`; false, with `line.error` set, when it
// cannot be used.
bool takeOption(const std::vector<std::string>& args, std::size_t& i, ReportCommandLine& line) {
  // Refers to the option itself even after `i` has moved on to its value, so the messages below
  // name the right argument.
  const std::string& arg = args[i];
  std::optional<std::string> value;
  const Option* option = optionOf(arg, value);
  if (!option) {
    line.error = "unknown option " + visibleText(arg);
    return false;
  }
  // The next argument is taken whatever it looks like: after -o, even --help is a page's name.
  if (option->value && !value && i + 1 < args.size()) value = args[++i];
  // A missing value and an empty one are refused alike, since an empty field in `line` means the
  // option was not given.
  if (option->value && value.value_or("").empty()) {
    const std::string_view name = arg.starts_with("--") ? option->longName : option->shortName;
    line.error = "option " + std::string(name) + " needs " + option->value;
    return false;
  }
  option->take(line, value.value_or(""));
  return true;
}

}  // namespace

ReportCommandLine parseReportCommandLine(const std::vector<std::string>& args) {
  ReportCommandLine line;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first -- is a marker; after it a name such as -x.log can be the log's. A lone - is
    // too short for an option and counts as a name too.
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      if (!takeOption(args, i, line)) return line;
    } else if (!line.logPath.empty()) {
      line.error = "only one log can be given, not also " + visibleText(arg);
      return line;
    } else if (arg.empty()) {
      // Refused here because an empty logPath stands for no log yet, and a second name would then
      // pass as the first.
      line.error = "the log's name is empty";
      return line;
    } else {
      line.logPath = arg;
    }
  }
  // Only the first rule broken is reported. --help and --version lift just the last one, the need
  // for a log or a store.
  if (!line.results.empty() && !line.logPath.empty())
    line.error = "a page is of a log or of --results, not of both";
  else if (!line.unit.empty() && line.results.empty())
    line.error = "option --unit needs --results";
  else if (line.logPath.empty() && line.results.empty() && !line.help && !line.version)
    line.error = "which log? Name its file";
  return line;
}

std::string reportUsageText() {
  return std::string("Usage: ") + kReportProgramName +
         " LOG [-o PAGE]\n"
         "       " +
         std::string(kReportProgramName) +
         " --results STORE [--unit SERIAL] [-o PAGE]\n"
         "Turns a cycle log written by 807qmk --log into one self-contained HTML page:\n"
         "summary, chart and table of cycles for every run in the log.\n"
         "\n"
         "Options:\n"
         "  -o, --output PAGE  write the page to PAGE (default: standard output)\n"
         "  --results STORE    a page from the results store (a file or a PostgreSQL\n"
         "                     server, as 807qmk-results takes it) instead of a log:\n"
         "                     the fleet's yield and Cpk per station and setpoint\n"
         "  --unit SERIAL      with --results: that unit's history instead\n"
         "  -h, --help         show this help and exit\n"
         "  -V, --version      show the version and exit\n"
         "\n"
         "Lines that cannot be read are named on standard error and the rest is\n"
         "still reported. Exit status: 0, 1 when some lines could not be read or\n"
         "the log contradicts itself, 2 when the log or the page cannot be opened,\n"
         "the memory runs out or the command line is wrong.\n";
}

std::string reportVersionText() { return std::string(kReportProgramName) + " " + MKQ_VERSION + "\n"; }

std::string reportUsageErrorText(const std::string& error) {
  return std::string(kReportProgramName) + ": " + error + "\nTry '" + kReportProgramName + " --help'.\n";
}

}  // namespace mkq::report
