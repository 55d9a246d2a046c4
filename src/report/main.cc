// 807qmk-report: turns a cycle log into one self-contained HTML page.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/write_all.h"
#include "report/cycle_log_reader.h"
#include "report/log_digest.h"
#include "report/log_input.h"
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

// The page named is the log's own file: a usage error, the log untouched.
int pageIsTheLog(const std::string& pageName) {
  std::cerr << mkq::report::reportUsageErrorText("the page " + pageName +
                                                 " is the log itself; name another file");
  return 2;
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
  const std::string pageName = pagePath.empty() ? "(standard output)" : pagePath;

  mkq::report::LogInput log;
  if (!log.open(logPath)) {
    const int error = errno;
    std::cerr << "807qmk-report: cannot " << (error == EISDIR ? "read" : "open") << " the log " << logPath
              << ": " << std::strerror(error) << "\n";
    return 2;
  }
  // The page written over the log (-o naming it, through a link or not, or
  // standard output appending to it) would leave nothing of the run: asked
  // before anything is read, and again once the page is open.
  // A character device (/dev/null) keeps nothing that could be lost.
  auto isTheLog = [&log](const struct stat& file) { return log.isFile(file) && !S_ISCHR(file.st_mode); };
  struct stat page {};
  const bool pageExists =
      pagePath.empty() ? ::fstat(STDOUT_FILENO, &page) == 0 : ::stat(pagePath.c_str(), &page) == 0;
  if (pageExists && isTheLog(page)) return pageIsTheLog(pageName);

  // The log streams past: what the page needs of it is kept, and each line
  // that cannot be read is named as it comes.
  mkq::report::LogDigest digest;
  mkq::report::CycleLogReader reader(log.stream());
  while (reader.next()) {
    if (const mkq::report::LogProblem* problem = reader.problem()) {
      std::cerr << "807qmk-report: " << logPath << ": " << problem->message << "\n";
      digest.add(*problem);
    } else {
      digest.add(reader.record());
    }
  }
  if (log.readError() != 0) {
    std::cerr << "807qmk-report: cannot read the log " << logPath << ": " << std::strerror(log.readError())
              << "\n";
    return 2;
  }

  std::string html = mkq::report::reportPage(digest, logPath);
  int fd = STDOUT_FILENO;
  if (!pagePath.empty()) {
    // Emptied only once it is known not to be the log.
    fd = ::open(pagePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
      std::cerr << "807qmk-report: cannot open the page " << pagePath << ": " << std::strerror(errno) << "\n";
      return 2;
    }
    if (::fstat(fd, &page) == 0 && isTheLog(page)) {
      ::close(fd);
      return pageIsTheLog(pageName);
    }
    if (S_ISREG(page.st_mode) && ::ftruncate(fd, 0) != 0) {
      std::cerr << "807qmk-report: cannot empty the page " << pagePath << ": " << std::strerror(errno)
                << "\n";
      ::close(fd);
      return 2;
    }
  }
  if (!mkq::writeAll(fd, html) || (fd != STDOUT_FILENO && ::close(fd) != 0)) {
    std::cerr << "807qmk-report: cannot write the page: " << std::strerror(errno) << "\n";
    return 2;
  }
  return digest.problemCount() == 0 ? 0 : 1;
}
