/*
 * Turns the arguments into a ReportCommandLine in one pass from left to right, and builds the
 * help, version and error texts around one program name. The pass returns at the first thing
 * wrong, so error names that one and later arguments stay unread. Options are tested before the
 * log's name, and only until a -- has ended them.
 */
#include "report/report_command_line.h"

namespace mkq::report {
namespace {

// `-o PAGE`, `-oPAGE`, `--output PAGE` or `--output=PAGE`: true when args[i]
// is one of them. Sets `page`, or `error` when the name is missing or empty.
bool takePageOption(const std::vector<std::string>& args, std::size_t& i, std::string& page,
                    std::string& error) {
  const std::string& arg = args[i];
  std::string given;
  if (arg == "-o" || arg == "--output") {
    // Moves the caller's i onto the value, so that the loop does not read it again as a log. The
    // value is taken as it stands: -o --help names a page called --help.
    if (i + 1 < args.size()) given = args[++i];
  } else if (arg.rfind("--output=", 0) == 0) {
    given = arg.substr(9);
  } else if (arg.rfind("-o", 0) == 0) {
    given = arg.substr(2);
  } else {
    return false;
  }
  if (given.empty()) {
    // Cuts the option's name out of arg: 8 characters when it begins with --output, else the 2 of
    // -o.
    error = "option " + arg.substr(0, arg.rfind("--output", 0) == 0 ? 8 : 2) + " needs a file";
  } else {
    page = given;
  }
  // True even after an error, so the caller has to look at error next.
  return true;
}

}  // namespace

ReportCommandLine parseReportCommandLine(const std::vector<std::string>& args) {
  ReportCommandLine line;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (arg == "-h" || arg == "--help")) {
      line.help = true;
    } else if (!optionsEnded && (arg == "-V" || arg == "--version")) {
      line.version = true;
    } else if (!optionsEnded && takePageOption(args, i, line.pagePath, line.error)) {
      if (!line.error.empty()) return line;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      line.error = "unknown option " + arg;
      return line;
    } else if (!line.logPath.empty()) {
      line.error = "only one log can be given, not also " + arg;
      return line;
    } else if (arg.empty()) {
      // An empty logPath means that no log was given, so an empty name cannot be stored as one.
      line.error = "the log's name is empty";
      return line;
    } else {
      // A lone - also ends here, being too short for an option, as does a name with a leading dash
      // after --.
      line.logPath = arg;
    }
  }
  // Asking for help or the version excuses a missing log, but not an error met earlier in the
  // pass.
  if (line.logPath.empty() && !line.help && !line.version) line.error = "which log? Name its file";
  return line;
}

std::string reportUsageText() {
  return std::string("Usage: ") + kReportProgramName +
         " LOG [-o PAGE]\n"
         "Turns a cycle log written by 807qmk --log into one self-contained HTML page:\n"
         "summary, chart and table of cycles for every run in the log.\n"
         "\n"
         "Options:\n"
         "  -o, --output PAGE  write the page to PAGE (default: standard output)\n"
         "  -h, --help         show this help and exit\n"
         "  -V, --version      show the version and exit\n"
         "\n"
         "Lines that cannot be read are named on standard error and the rest is\n"
         "still reported. Exit status: 0, 1 when some lines could not be read,\n"
         "2 when the log or the page cannot be opened or the command line is wrong.\n";
}

std::string reportVersionText() { return std::string(kReportProgramName) + " " + MKQ_VERSION + "\n"; }

std::string reportUsageErrorText(const std::string& error) {
  return std::string(kReportProgramName) + ": " + error + "\nTry '" + kReportProgramName + " --help'.\n";
}

}  // namespace mkq::report
