// 807qmk-report: turns a cycle log into one self-contained HTML page.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/write_all.h"
#include "report/cycle_log_reader.h"
#include "report/report_command_line.h"
#include "report/report_page.h"

namespace {

// The answer to --help or --version; a write error is not kept quiet.
int answer(const std::string& text) {
  if (mkq::writeAll(STDOUT_FILENO, text)) return 0;
  const int error = errno;
  std::cerr << mkq::report::kReportProgramName
            << ": write error: " << (error != 0 ? std::strerror(error) : "nothing could be written") << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const mkq::report::ReportCommandLine line =
      mkq::report::parseReportCommandLine(std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (!line.error.empty()) {
    std::cerr << mkq::report::reportUsageErrorText(line.error);
    return 2;
  }
  if (line.help) return answer(mkq::report::reportUsageText());
  if (line.version) return answer(mkq::report::reportVersionText());
  const std::string& logPath = line.logPath;
  const std::string& pagePath = line.pagePath;

  std::ifstream log(logPath, std::ios::binary);
  if (!log) {
    std::cerr << "807qmk-report: cannot open the log " << logPath << ": " << std::strerror(errno) << "\n";
    return 2;
  }
  mkq::report::CycleLogContents contents = mkq::report::readCycleLog(log);
  for (const mkq::report::LogProblem& problem : contents.problems)
    std::cerr << "807qmk-report: " << logPath << ": " << problem.message << "\n";

  std::string page = mkq::report::reportPage(contents, logPath);
  int fd = STDOUT_FILENO;
  if (!pagePath.empty()) {
    fd = ::open(pagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::cerr << "807qmk-report: cannot open the page " << pagePath << ": " << std::strerror(errno) << "\n";
      return 2;
    }
  }
  if (!mkq::writeAll(fd, page) || (fd != STDOUT_FILENO && ::close(fd) != 0)) {
    std::cerr << "807qmk-report: cannot write the page: " << std::strerror(errno) << "\n";
    return 2;
  }
  return contents.problems.empty() ? 0 : 1;
}
