// PendingList: the logs whose objects are not all in a store yet, so that
// `807qmk-results sync` (and a plan run's start) can put in what is missing.
// One file for the user ($XDG_STATE_HOME/807qmk/results-pending.jsonl),
// one JSON object a line: the store (its key, never a password) and the
// log's absolute path (its exact bytes in log_hex). Several programs may
// add and remove at once: each change holds a lock on a file beside it and
// replaces the list whole.
//
// A plan run adds its log before its first object and holds the log (a
// shared lock on the file itself) while it may still add to it. Whoever
// has stored a log takes it off the list only while no run holds it and
// the file holds nothing beyond what was stored, so that a run killed
// after someone else's import still finds its log listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace mkq::results {

// A plan run's hold on the log its objects go to, for as long as it lives.
class LogHold {
 public:
  LogHold() = default;
  // Waits for a program that is taking the log off the list (a moment).
  explicit LogHold(const std::string& log);
  bool held() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // The file's size when the hold began, or 0.
  std::uint64_t sizeAtStart() const { return sizeAtStart_; }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::uint64_t sizeAtStart_ = 0;
};

class PendingList {
 public:
  explicit PendingList(std::string path) : path_(std::move(path)) {}

  // `log` waits for `store`: added once however often it is asked. Throws
  // std::system_error when the list cannot be written.
  void add(const std::string& store, const std::string& log);
  // `log` is in `store` as far as it goes.
  void remove(const std::string& store, const std::string& log);
  // `log` is in `store` up to byte `storedBytes`: off the list, unless a
  // plan run holds it or it has grown beyond that since. A log that is
  // gone leaves the list too. True when it is off the list.
  bool removeIfComplete(const std::string& store, const std::string& log, std::uint64_t storedBytes);
  // A plan run holds `log`: its objects are that run's to store.
  static bool inUse(const std::string& log);
  // The logs waiting for `store`, in the order they were added.
  std::vector<std::string> logsFor(const std::string& store) const;

  const std::string& path() const { return path_; }

  // The absolute form a log is listed under.
  static std::string listedPath(const std::string& log);

 private:
  struct Entry {
    std::string store, log;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> read() const;
  void write(const std::vector<Entry>& entries) const;

  std::string path_;
};

}  // namespace mkq::results
