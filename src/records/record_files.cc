#include "records/record_files.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "common/line_appender.h"
#include "common/program_name.h"
#include "common/visible_bytes.h"

namespace mkq {
namespace {

template <typename File>
std::string openNamed(const char* what, const std::string& path, std::unique_ptr<File>& file) {
  if (path.empty()) return {};
  file = File::open(path);
  if (file) return {};
  return std::string("cannot open the ") + what + " " + visibleText(path) + ": " + std::strerror(errno);
}

// One of the run's files as it was found: how a message names it, and
// what it is.
struct FoundFile {
  std::string named;  // "the log file run.jsonl", "standard output"
  bool stream;        // standard output or standard error
  struct stat identity;
};

// Two names for one file lose records: a trace or log where the screen's
// text goes has it written over its start or between its lines, a trace and
// a log in one file mix their lines, a JUnit file replaces whatever it is
// named for (the plan, or the log with every run it held), and a record
// written into the plan leaves one the next run cannot read. A character
// device keeps nothing of it (/dev/null, /dev/full; a terminal as a record
// is refused before), so it may stand for any of them.
bool oneFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && !S_ISCHR(a.st_mode);
}

std::string oneFileText(const FoundFile& first, const FoundFile& second) {
  if (second.stream) return first.named + " is where " + second.named + " goes; name another file";
  return first.named + " and " + second.named + " are one file; name two";
}

// The trace and the log as opened, the others as they are now (one not
// there yet is none of them), then the standard streams; the first two
// that are one file, or an empty text. Standard output and standard error
// often share a file, a terminal or a pipe: that is theirs to do.
std::string sharedFileProblem(const RecordFiles& files, const std::vector<RunFile>& others) {
  std::vector<FoundFile> found;
  if (files.trace)
    found.push_back({"the trace file " + visibleText(files.tracePath), false, files.trace->file().opened()});
  if (files.log)
    found.push_back({"the log file " + visibleText(files.logPath), false, files.log->file().opened()});
  for (const RunFile& other : others) {
    struct stat identity {};
    if (!other.path.empty() && ::stat(other.path.c_str(), &identity) == 0)
      found.push_back({std::string(other.what) + " " + visibleText(other.path), false, identity});
  }
  for (auto [fd, stream] :
       {std::pair{STDOUT_FILENO, "standard output"}, std::pair{STDERR_FILENO, "standard error"}}) {
    struct stat identity {};
    if (::fstat(fd, &identity) == 0) found.push_back({stream, true, identity});
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (std::size_t j = i + 1; j < found.size(); ++j) {
      if (found[i].stream || !oneFile(found[i].identity, found[j].identity)) continue;
      return oneFileText(found[i], found[j]);
    }
  }
  return {};
}

std::string givenUpLine(const char* what, const std::string& path, const std::string& givenUp) {
  if (givenUp.empty()) return {};
  return std::string(kProgramName) + ": the " + what + " file " + visibleText(path) +
         " was given up: " + givenUp + "\n";
}

}  // namespace

std::string openRecordFiles(const std::string& tracePath, const std::string& logPath, RecordFiles& files,
                            const std::vector<RunFile>& others) {
  files.tracePath = tracePath;
  files.logPath = logPath;
  if (std::string refused = openNamed("trace file", files.tracePath, files.trace); !refused.empty())
    return refused;
  if (std::string refused = openNamed("log file", files.logPath, files.log); !refused.empty()) return refused;
  return sharedFileProblem(files, others);
}

std::string givenUpText(const RecordFiles& files, const std::string& traceGivenUp,
                        const std::string& logGivenUp) {
  return givenUpLine("trace", files.tracePath, traceGivenUp) + givenUpLine("log", files.logPath, logGivenUp);
}

}  // namespace mkq
