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
#include "report/report_page.h"

namespace {

constexpr const char* kUsage =
    "Usage: 807qmk-report LOG [-o PAGE]\n"
    "Turns a cycle log written by 807qmk --log into one self-contained HTML page:\n"
    "summary, chart and table of cycles for every run in the log.\n"
    "\n"
    "  -o PAGE        write the page to PAGE (default: standard output)\n"
    "  -h, --help     show this help and exit\n"
    "\n"
    "Lines that cannot be read are named on standard error and the rest is\n"
    "still reported. Exit status: 0, 1 when some lines could not be read,\n"
    "2 when the log or the page cannot be opened or the command line is wrong.\n";

int usageError(const std::string& message) {
  std::cerr << "807qmk-report: " << message << "\nTry '807qmk-report --help'.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string logPath, pagePath;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (args[i] == "-o") {
      if (i + 1 == args.size() || args[i + 1].empty()) return usageError("option -o needs a file");
      pagePath = args[++i];
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return usageError("unknown option " + args[i]);
    } else if (logPath.empty()) {
      logPath = args[i];
    } else {
      return usageError("only one log can be given, not also " + args[i]);
    }
  }
  if (logPath.empty()) return usageError("which log? Give its file");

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
