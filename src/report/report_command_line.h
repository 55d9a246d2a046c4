// The report program's command line: `807qmk-report LOG [-o PAGE]`, or
// `807qmk-report --results STORE [--unit SERIAL] [-o PAGE]`. Read
// whole before any file is opened, so that a usage error opens nothing.
#pragma once

#include <string>
#include <vector>

namespace mkq::report {

// The name the report program gives itself in every message.
inline constexpr const char* kReportProgramName = "807qmk-report";

struct ReportCommandLine {
  std::string logPath;   // the cycle log to read
  std::string pagePath;  // where the page goes; empty: standard output
  // A page from the results store instead of a log: the store as
  // 807qmk-results --results names it, and the unit whose history it shows
  // (empty: the fleet's figures).
  std::string results;
  std::string unit;
  bool help = false;
  bool version = false;
  std::string error;  // set when the command line cannot be used
};

ReportCommandLine parseReportCommandLine(const std::vector<std::string>& args);

// The text --help prints.
std::string reportUsageText();
// The text --version prints.
std::string reportVersionText();
// What standard error says of a command line that cannot be used.
std::string reportUsageErrorText(const std::string& error);

}  // namespace mkq::report
