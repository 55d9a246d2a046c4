#include "records/record_files.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "common/line_appender.h"
#include "common/program_name.h"

namespace mkq {
namespace {

template <typename File>
std::string openNamed(const char* what, const std::string& path, std::unique_ptr<File>& file) {
  if (path.empty()) return {};
  file = File::open(path);
  if (file) return {};
  return std::string("cannot open the ") + what + " " + path + ": " + std::strerror(errno);
}

// A trace or log in the file standard output or standard error goes to
// would have the screen's text written over its start or between its
// lines, and a trace and a log in one file would mix their lines. A
// character device that is no terminal (/dev/null, /dev/full) keeps
// nothing, so it may stand for any of them.
std::string sharedFileProblem(const RecordFiles& files) {
  auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && !S_ISCHR(a.st_mode);
  };
  const std::pair<const char*, const std::string*> kinds[] = {{"trace", &files.tracePath},
                                                              {"log", &files.logPath}};
  const LineAppender* opened[] = {files.trace ? &files.trace->file() : nullptr,
                                  files.log ? &files.log->file() : nullptr};
  for (int i = 0; i < 2; ++i) {
    if (!opened[i]) continue;
    for (auto [fd, stream] :
         {std::pair{STDOUT_FILENO, "standard output"}, std::pair{STDERR_FILENO, "standard error"}}) {
      struct stat standard {};
      if (::fstat(fd, &standard) == 0 && same(opened[i]->opened(), standard))
        return std::string("the ") + kinds[i].first + " file " + *kinds[i].second + " is where " + stream +
               " goes; name another file";
    }
  }
  if (opened[0] && opened[1] && same(opened[0]->opened(), opened[1]->opened()))
    return "the trace file " + files.tracePath + " and the log file " + files.logPath +
           " are one file; name two";
  return {};
}

std::string givenUpLine(const char* what, const std::string& path, const std::string& givenUp) {
  if (givenUp.empty()) return {};
  return std::string(kProgramName) + ": the " + what + " file " + path + " was given up: " + givenUp + "\n";
}

}  // namespace

std::string openRecordFiles(const std::string& tracePath, const std::string& logPath, RecordFiles& files) {
  files.tracePath = tracePath;
  files.logPath = logPath;
  if (std::string refused = openNamed("trace file", files.tracePath, files.trace); !refused.empty())
    return refused;
  if (std::string refused = openNamed("log file", files.logPath, files.log); !refused.empty()) return refused;
  return sharedFileProblem(files);
}

std::string givenUpText(const RecordFiles& files, const std::string& traceGivenUp,
                        const std::string& logGivenUp) {
  return givenUpLine("trace", files.tracePath, traceGivenUp) + givenUpLine("log", files.logPath, logGivenUp);
}

}  // namespace mkq
