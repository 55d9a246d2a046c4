/*
 * Tracks which logs still wait for which store, using a JSON-lines file for the list and flock for
 * coordination between processes. A change runs read, edit and write under ListLock, while plain
 * reads take no lock and rely on the list being replaced by rename. Separate locks on the logs
 * themselves tell whether a run is active: LogHold takes a shared one, and inUse and
 * removeIfComplete test it by trying for an exclusive one without waiting.
 */
#include "records/results_pending.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace mkq::results {
namespace {

using Json = nlohmann::json;

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void failed(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Holds the list's lock file for a change, made with the directory.
class ListLock {
 public:
  explicit ListLock(const std::string& list) {
    std::error_code ignored;
    // A failure here is not reported by itself; it surfaces when the lock file cannot be opened.
    std::filesystem::create_directories(std::filesystem::path(list).parent_path(), ignored);
    // The lock needs its own file because write renames a new file over the list, and a lock on
    // the old one would no longer exclude newcomers.
    const std::string name = list + ".lock";
    fd_ = UniqueFd(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd_) failed(name);
    while (::flock(fd_.get(), LOCK_EX) != 0)
      if (errno != EINTR) failed(name);
  }

 private:
  UniqueFd fd_;
};

// The log opened for a lock on it, or nothing (ENOENT in errno when it is gone).
UniqueFd openedForLock(const std::string& log) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  return UniqueFd(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

}  // namespace

LogHold::LogHold(const std::string& log) : fd_(openedForLock(log)) {
  if (!fd_) return;
  while (::flock(fd_.get(), LOCK_SH) != 0) {
    if (errno != EINTR) {
      fd_.reset();
      return;
    }
  }
  struct stat status {};
  // Measured once the lock is held; stays 0 if fstat fails.
  if (::fstat(fd_.get(), &status) == 0) sizeAtStart_ = static_cast<std::uint64_t>(status.st_size);
}

bool PendingList::inUse(const std::string& log) {
  UniqueFd fd = openedForLock(log);
  if (!fd) return false;
  // A free log is locked here for a moment, until fd closes on return.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::string PendingList::listedPath(const std::string& log) {
  std::error_code ignored;
  // Purely textual: "/a/./b/../c.log" becomes "/a/c.log", but symlinks are not resolved, so two
  // names for one file are two entries.
  return std::filesystem::absolute(log, ignored).lexically_normal().string();
}

std::vector<PendingList::Entry> PendingList::read() const {
  std::vector<Entry> entries;
  // A list that does not exist yet reads as empty.
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A line that is not ours (an editor's, a cut-off one) is dropped when
    // the list is next written, never taken for a log.
    Json object = Json::parse(line, nullptr, false);
    if (!object.is_object() || !object.contains("store") || !object["store"].is_string() ||
        !object.contains("log_hex") || !object["log_hex"].is_string())
      continue;
    std::optional<std::string> log = bytesOfHex(object["log_hex"].get<std::string>());
    if (log) entries.push_back({object["store"].get<std::string>(), *log});
  }
  return entries;
}

void PendingList::write(const std::vector<Entry>& entries) const {
  std::string text;
  for (const Entry& entry : entries) {
    Json object;
    object["store"] = entry.store;
    object["log"] = entry.log;
    object["log_hex"] = hexOf(entry.log);
    // Bytes that are not UTF-8 are replaced in "log" instead of making dump throw; read uses only
    // log_hex.
    text += object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  // A new file beside the list, on the disk before it takes the list's place.
  const std::string next = path_ + ".new";
  // The name is fixed, so callers must hold ListLock; O_TRUNC clears what an interrupted write
  // left.
  UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) failed(next);
  if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) failed(next);
  fd.reset();
  if (::rename(next.c_str(), path_.c_str()) != 0) failed(path_);
}

void PendingList::add(const std::string& store, const std::string& log) {
  ListLock lock(path_);
  // Read under the lock, or another program's change made in between would be overwritten.
  std::vector<Entry> entries = read();
  const Entry entry{store, listedPath(log)};
  for (const Entry& one : entries)
    if (one == entry) return;
  entries.push_back(entry);
  write(entries);
}

void PendingList::remove(const std::string& store, const std::string& log) {
  ListLock lock(path_);
  std::vector<Entry> entries = read();
  const Entry entry{store, listedPath(log)};
  std::vector<Entry> kept;
  for (const Entry& one : entries)
    if (!(one == entry)) kept.push_back(one);
  if (kept.size() != entries.size()) write(kept);
}

bool PendingList::removeIfComplete(const std::string& store, const std::string& log,
                                   std::uint64_t storedBytes) {
  // Held while the entry goes, so that no run begins on the log meanwhile.
  UniqueFd fd = openedForLock(log);
  if (fd) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    struct stat status {};
    // With storedBytes 500, a 620-byte log stays listed and a 500-byte one goes.
    if (::fstat(fd.get(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) > storedBytes)
      return false;
  } else if (errno != ENOENT) {
    // Only a missing log counts as finished; one that cannot be opened for another reason stays
    // listed.
    return false;
  }
  remove(store, log);
  return true;
}

std::vector<std::string> PendingList::logsFor(const std::string& store) const {
  std::vector<std::string> logs;
  for (const Entry& entry : read())
    if (entry.store == store) logs.push_back(entry.log);
  return logs;
}

}  // namespace mkq::results
