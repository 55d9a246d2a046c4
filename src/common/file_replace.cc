#include "common/file_replace.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "common/write_all.h"

namespace mkq {
namespace {

constexpr int kNameTries = 100;
// As many links deep as the system itself follows.
constexpr int kMostLinks = 40;
// ".PID.NANOSECONDS.tmp": the most the temporary's name adds to the file's.
constexpr std::size_t kMostSuffixBytes = 1 + 10 + 1 + 20 + 4;

std::string because(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes to what is there: a pipe, a terminal, a device. Opened without
// waiting: a FIFO whose reader has gone is an error, not an end that waits
// for the next reader for ever; written to as usual once open.
std::string writeInPlace(const std::string& path, const ContentWriter& write) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return because("cannot open " + path);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return because("cannot open " + path);
  if (!write(fd.get())) return because("cannot write " + path);
  return {};
}

// A write beyond the file-size limit raises SIGXFSZ at the writing thread,
// which would end the process with the temporary left behind: held off
// while the file is written, the write fails with EFBIG instead, and the
// signal it left waiting is taken before the thread lets signals in again.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld() {
    sigemptyset(&fileSize_);
    sigaddset(&fileSize_, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &fileSize_, &old_);
  }
  ~FileSizeSignalHeld() {
    const int error = errno;
    timespec now{};
    while (sigtimedwait(&fileSize_, nullptr, &now) == SIGXFSZ) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = error;
  }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  sigset_t fileSize_{};
  sigset_t old_{};
};

std::string modeNotGiven(const std::string& temporary, const std::string& path) {
  return "cannot give " + temporary + " the mode of " + path;
}

// Where a link's `target` leads from the link at `link`.
std::string linkedFrom(const std::string& link, const std::string& target) {
  return target.front() == '/' ? target : directoryOf(link) + "/" + target;
}

// A new file beside `path`, so that the rename stays on its file system;
// `before` is the file there now, if there is one, whose mode and owner it
// takes before anything is written to it.
int createTemporary(const std::string& path, const struct stat* before, std::string& temporary,
                    std::string& failed) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    char suffix[kMostSuffixBytes + 8];
    std::snprintf(suffix, sizeof suffix, ".%ld.%lld.tmp", static_cast<long>(::getpid()),
                  static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
    temporary = path + suffix;
    // A new file's mode goes through the umask, as for any file the user
    // makes; a replaced one's is the old file's, never wider meanwhile.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, before ? 0600 : 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      failed = because("cannot create " + temporary);
      return -1;
    }
    if (before) {
      if (before->st_uid != ::geteuid() || before->st_gid != ::getegid())
        (void)::fchown(fd, before->st_uid, before->st_gid);  // as far as the system lets this user
      if (::fchmod(fd, before->st_mode & 07777) != 0) {
        failed = because(modeNotGiven(temporary, path));
        ::close(fd);
        ::unlink(temporary.c_str());
        return -1;
      }
    }
    return fd;
  }
  failed = because("cannot create a file beside " + path);
  return -1;
}

}  // namespace

std::string replacedFile(const std::string& given) {
  std::string path = given;
  for (int hop = 0; hop < kMostLinks; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return path;
    path = linkedFrom(path, std::string(target, static_cast<std::size_t>(length)));
  }
  return path;
}

std::string replaceRefused(const std::string& given) {
  const std::string path = replacedFile(given);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return path + " is a directory";
    if (!S_ISREG(info.st_mode)) return {};  // a pipe or a device: written as it is
  }
  const std::string directory = directoryOf(path);
  if (::access(directory.c_str(), W_OK | X_OK) != 0) return because(directory);
  long most = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  if (most <= 0) most = NAME_MAX;
  const std::string name = nameOf(path);
  if (name.empty()) return path + " names no file";
  if (name.size() + kMostSuffixBytes > static_cast<std::size_t>(most))
    return "the name " + name + " is too long: " + std::to_string(name.size()) + " bytes, and the file is " +
           "written beside it under a name " + std::to_string(kMostSuffixBytes) + " bytes longer first; " +
           "the file system takes " + std::to_string(most);
  if (path.size() + kMostSuffixBytes >= PATH_MAX) return "the path " + path + " is too long";
  return {};
}

Removal removeReplaced(const std::string& given) {
  const std::string path = replacedFile(given);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Removal::nothingThere : Removal::kept;
  // A pipe or a device was written in place: nothing of it is a file's.
  if (!S_ISREG(info.st_mode)) return Removal::nothingThere;
  if (::unlink(path.c_str()) == 0) return Removal::removed;
  return errno == ENOENT ? Removal::nothingThere : Removal::kept;
}

std::string replaceFile(const std::string& path, std::string_view bytes) {
  return replaceFileWith(path, [bytes](int fd) { return writeAll(fd, bytes); });
}

std::string replaceFileWith(const std::string& given, const ContentWriter& write) {
  const std::string path = replacedFile(given);
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (existed && !S_ISREG(before.st_mode)) return writeInPlace(given, write);

  FileSizeSignalHeld held;
  std::string temporary;
  std::string failed;
  const int fd = createTemporary(path, existed ? &before : nullptr, temporary, failed);
  if (fd < 0) return failed;
  if (!write(fd)) {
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
