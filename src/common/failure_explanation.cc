#include "common/failure_explanation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/failure_catalogue.h"
#include "common/visible_bytes.h"

namespace mkq {
namespace {

// Enough to name who is in the way; a port open in more places than this is
// a different problem.
constexpr std::size_t kMostHoldersNamed = 4;

// What the system keeps as a process's name, fit for a terminal.
std::string commandOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  for (char& c : name)
    if (c < 0x20 || c > 0x7E) c = '?';
  return name;
}

bool isProcessName(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// The processes whose lock (flock or a record lock) is on the device's
// inode, as /proc/locks lists them: "1: FLOCK ADVISORY WRITE 4242 00:19:4 0
// EOF", the device of the file system in hexadecimal, then the inode.
std::vector<pid_t> lockHolders(const struct stat& file) {
  std::vector<pid_t> holders;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, where;
    long pid = 0;
    if (!(fields >> number >> kind) || kind == "->") continue;  // a process waiting for the lock
    if (!(fields >> advisory >> access >> pid >> where) || pid <= 0) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major == ::major(file.st_dev) && minor == ::minor(file.st_dev) && inode == file.st_ino)
      holders.push_back(static_cast<pid_t>(pid));
  }
  return holders;
}

// The processes with the device open, as far as their descriptors may be
// looked at (another user's are hidden from all but root). The device is
// told by its number and by the file system its node lives on: every
// instance of the pseudo-terminal file system (a container's, a chroot's)
// counts its terminals from 0, so the number alone names one terminal of
// each.
std::vector<pid_t> openers(const struct stat& device) {
  std::vector<pid_t> found;
  DIR* processes = ::opendir("/proc");
  if (!processes) return found;
  const pid_t self = ::getpid();
  while (dirent* process = ::readdir(processes)) {
    if (!isProcessName(process->d_name)) continue;
    pid_t pid = static_cast<pid_t>(std::atol(process->d_name));
    if (pid == self) continue;
    std::string fds = std::string("/proc/") + process->d_name + "/fd";
    DIR* descriptors = ::opendir(fds.c_str());
    if (!descriptors) continue;
    while (dirent* fd = ::readdir(descriptors)) {
      struct stat open {};
      if (!isProcessName(fd->d_name) || ::stat((fds + "/" + fd->d_name).c_str(), &open) != 0) continue;
      if (S_ISCHR(open.st_mode) && open.st_rdev == device.st_rdev && open.st_dev == device.st_dev) {
        found.push_back(pid);
        break;
      }
    }
    ::closedir(descriptors);
    if (found.size() == kMostHoldersNamed) break;
  }
  ::closedir(processes);
  return found;
}

// "; held by process 4242 (807qmk)", or nothing when none can be seen.
std::string holdersText(const std::string& device) {
  std::vector<PortHolder> holders = portHolders(device);
  if (holders.empty()) return {};
  std::string text = holders.size() == 1 ? "; held by process " : "; held by processes ";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(holders[i].pid) + " (" + holders[i].command + ")";
  }
  return text;
}

std::string userName() {
  char buffer[1024];
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return "USER";
}

// Who may open a port, as a hint after failure 70: its group when the
// group may read and write it, so that joining the group helps; else only
// its mode, which no group can get one past. Nothing for a port that
// cannot be looked at, or that its mode lets everyone open (something
// else refused it then).
std::string groupHint(const std::string& device) {
  struct stat file {};
  if (::stat(device.c_str(), &file) != 0) return {};
  constexpr mode_t kReadWrite = S_IRGRP | S_IWGRP;
  if ((file.st_mode & kReadWrite) != kReadWrite) {
    if ((file.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH)) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.st_mode & 07777));
    return std::string("; its mode ") + mode +
           " lets no group read and write it, so joining one would not help";
  }
  std::string group = std::to_string(file.st_gid);  // a group /etc/group does not name
  char buffer[1024];
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(file.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found) group = found->gr_name;
  return "; the port is for the group " + group + ": usermod -a -G " + group + " " + userName() +
         ", then log in again";
}

}  // namespace

std::vector<PortHolder> portHolders(const std::string& device) {
  std::vector<PortHolder> holders;
  struct stat file {};
  if (::stat(device.c_str(), &file) != 0 || !S_ISCHR(file.st_mode)) return holders;
  std::vector<pid_t> pids = lockHolders(file);
  if (pids.empty()) pids = openers(file);
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  if (pids.size() > kMostHoldersNamed) pids.resize(kMostHoldersNamed);
  for (pid_t pid : pids)
    if (pid != ::getpid()) holders.push_back({pid, commandOf(pid)});
  return holders;
}

std::string failureExplanation(std::string_view program, const Failure& failure, const std::string& device) {
  return std::string(program) + ": " + failureLine(failure, device) + "\n";
}

std::string failureLine(const Failure& failure, const std::string& device) {
  FailureNumber number = failure.number();
  std::string line = "failure " + std::to_string(static_cast<int>(number));
  std::string_view meaning = englishMeaning(number);
  if (!meaning.empty()) line += " (" + std::string(meaning) + ")";
  // Only the serial line's failures are the device's; the others (the end of
  // redirected input, say) would only be misread with its name. What the
  // system said is told for any failure that carries it (failure 7 for
  // want of descriptors says which resource ran short).
  bool ofTheDevice = failure.raisedIn(Module::serial) || failure.cause().ofTheLine;
  if (ofTheDevice) line += ": " + visibleText(device);
  // The words first, then what the system said of them.
  const FailureCause& cause = failure.cause();
  if (cause.reason) line += std::string(": ") + cause.reason;
  if (cause.systemError != 0) line += std::string(": ") + std::strerror(cause.systemError);
  if (ofTheDevice && number == FailureNumber::permissionDenied) line += groupHint(device);
  if (ofTheDevice && number == FailureNumber::fileAlreadyOpen) line += holdersText(device);
  return line;
}

}  // namespace mkq
