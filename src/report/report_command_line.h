// The report program's command line: `807qmk-report LOG [-o PAGE]`. Read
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
