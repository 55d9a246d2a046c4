// 807qmk-report: turns a cycle log into one self-contained HTML page.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "report/cycle_log_reader.h"
#include "report/log_digest.h"
#include "report/log_input.h"
#include "report/report_command_line.h"
#include "report/report_page.h"
#include "report/results_pages.h"

namespace {

using mkq::report::kReportProgramName;

// The exit status of a log or a page that cannot be used.
constexpr int kExitUnusable = 2;

// A line on standard error: the program's name, then the words. A name
// from the command line goes in through visibleText, so that no byte of
// it can act on the terminal.
void say(const std::string& words) { std::cerr << kReportProgramName << ": " << words << "\n"; }

std::string errorText(int error) { return error != 0 ? std::strerror(error) : "nothing could be written"; }

// The answer to --help or --version; a write error is not kept quiet.
int answer(const std::string& text) {
  if (mkq::writeAll(STDOUT_FILENO, text)) return 0;
  say("write error: " + errorText(errno));
  return 1;
}

// The page named is the log's own file: a usage error, the log untouched.
int pageIsTheLog(const std::string& pageName) {
  std::cerr << mkq::report::reportUsageErrorText("the page " + pageName +
                                                 " is the log itself; name another file");
  return kExitUnusable;
}

// The log opened and read, and the page written, as the command line names
// them (the page's name empty: standard output).
class Report {
 public:
  Report(const std::string& logPath, const std::string& pagePath)
      : logPath_(logPath),
        pagePath_(pagePath),
        logName_(mkq::visibleText(logPath)),
        pageName_(pagePath.empty() ? "(standard output)" : mkq::visibleText(pagePath)) {}

  int run() {
    if (!log_.open(logPath_)) {
      const int error = errno;
      say(std::string("cannot ") + (error == EISDIR ? "read" : "open") + " the log " + logName_ + ": " +
          std::strerror(error));
      return kExitUnusable;
    }
    // The page written over the log (-o naming it, through a link or not,
    // or standard output appending to it) would leave nothing of the run:
    // asked before anything is read, and again once the page is open.
    struct stat page {};
    const bool pageExists =
        pagePath_.empty() ? ::fstat(STDOUT_FILENO, &page) == 0 : ::stat(pagePath_.c_str(), &page) == 0;
    if (pageExists && isTheLog(page)) return pageIsTheLog(pageName_);
    // A page that leaves out what could not be held would hide runs: no
    // page at all, saying why.
    try {
      if (!read()) return kExitUnusable;
      if (const int status = write(mkq::report::reportPage(digest_, logPath_)); status != 0) return status;
    } catch (const std::bad_alloc&) {
      say("the memory ran out at line " + std::to_string(lineNumber_) + " of the log " + logName_ +
          ": no page written");
      return kExitUnusable;
    }
    return digest_.problemCount() == 0 && digest_.contradictions().empty() ? 0 : 1;
  }

 private:
  // A character device (/dev/null) keeps nothing that could be lost.
  bool isTheLog(const struct stat& file) const { return log_.isFile(file) && !S_ISCHR(file.st_mode); }

  // The log streams past: what the page needs of it is kept, and each line
  // that cannot be read is named as it comes.
  // What the runs' records contradict is known once all of them are in.
  bool read() {
    mkq::report::CycleLogReader reader(log_.stream());
    while (reader.next()) {
      lineNumber_ = reader.lineNumber();
      for (const mkq::report::LogProblem& problem : reader.problems()) {
        say(logName_ + ": " + problem.message);
        digest_.add(problem);
      }
      if (reader.hasRecord()) digest_.add(reader.record());
    }
    if (log_.readError() != 0) {
      say("cannot read the log " + logName_ + ": " + std::strerror(log_.readError()));
      return false;
    }
    digest_.finish();
    for (const std::string& said : digest_.contradictions()) say(logName_ + ": " + said);
    return true;
  }

  // 0 once the page is written, else the exit status.
  int write(const std::string& html) {
    int fd = STDOUT_FILENO;
    if (!pagePath_.empty()) {
      if (const int status = openPage(fd); status != 0) return status;
    }
    if (!mkq::writeAll(fd, html) || (fd != STDOUT_FILENO && ::close(fd) != 0)) {
      say(std::string("cannot write the page: ") + std::strerror(errno));
      return kExitUnusable;
    }
    return 0;
  }

  // Opens the page into `fd`, emptied only once it is known not to be the
  // log: 0, or the exit status where it cannot be had.
  int openPage(int& fd) {
    fd = ::open(pagePath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
      say("cannot open the page " + pageName_ + ": " + std::strerror(errno));
      return kExitUnusable;
    }
    struct stat page {};
    if (::fstat(fd, &page) == 0 && isTheLog(page)) {
      ::close(fd);
      return pageIsTheLog(pageName_);
    }
    if (S_ISREG(page.st_mode) && ::ftruncate(fd, 0) != 0) {
      say("cannot empty the page " + pageName_ + ": " + std::strerror(errno));
      ::close(fd);
      return kExitUnusable;
    }
    return 0;
  }

  const std::string logPath_, pagePath_;
  const std::string logName_, pageName_;  // as messages show them
  mkq::report::LogInput log_;
  mkq::report::LogDigest digest_;
  std::size_t lineNumber_ = 0;  // the last line read
};

}  // namespace

int main(int argc, char** argv) {
  const mkq::report::ReportCommandLine line =
      mkq::report::parseReportCommandLine(std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (!line.error.empty()) {
    std::cerr << mkq::report::reportUsageErrorText(line.error);
    return kExitUnusable;
  }
  if (line.help) return answer(mkq::report::reportUsageText());
  if (line.version) return answer(mkq::report::reportVersionText());
  if (!line.results.empty()) return mkq::report::writeStorePage(line.results, line.unit, line.pagePath);
  return Report(line.logPath, line.pagePath).run();
}
