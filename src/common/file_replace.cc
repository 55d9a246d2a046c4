#include "common/file_replace.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "common/write_all.h"

namespace mkq {
namespace {

constexpr int kNameTries = 100;

std::string because(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes to what is there: a pipe, a terminal, a device. Opened without
// waiting: a FIFO whose reader has gone is an error, not an end that waits
// for the next reader for ever; written to as usual once open.
std::string writeInPlace(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return because("cannot open " + path);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return because("cannot open " + path);
  if (!writeAll(fd.get(), bytes)) return because("cannot write " + path);
  return {};
}

}  // namespace

std::string replaceFile(const std::string& given, std::string_view bytes) {
  std::string path = given;
  struct stat info {};
  if (::stat(given.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return writeInPlace(given, bytes);
    // A link stays a link: its target gets the new content.
    char real[PATH_MAX];
    if (::realpath(given.c_str(), real) != nullptr) path = real;
  }

  // A new name beside the file, so that the rename stays on its file system.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kNameTries && fd < 0; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%lld.tmp", static_cast<long>(::getpid()),
                  static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
    temporary = path + suffix;
    // The mode goes through the umask, as for any file the user makes.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return because("cannot create " + temporary);
  }
  if (fd < 0) return because("cannot create a file beside " + path);

  std::string failed;
  if (!writeAll(fd, bytes)) {
    failed = because("cannot write " + temporary);
  } else if (::fsync(fd) != 0) {
    failed = because("cannot bring " + temporary + " to the disk");
  }
  // A close can be the first to tell of a write that did not reach the disk.
  if (::close(fd) != 0 && failed.empty()) failed = because("cannot write " + temporary);
  if (failed.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
    failed = because("cannot rename " + temporary + " to " + path);
  if (!failed.empty()) {
    ::unlink(temporary.c_str());
    return failed;
  }
  // The rename itself reaches the disk with the directory.
  UniqueFd directory(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.get());
  return {};
}

}  // namespace mkq
