// PendingList: the logs whose objects are not all in a store yet, so that
// `807qmk-results sync` (and a plan run's start) can put in what is missing.
// One file for the user ($XDG_STATE_HOME/807qmk/results-pending.jsonl),
// one JSON object a line: the store (its key, never a password) and the
// log's absolute path (its exact bytes in log_hex). Several programs may
// add and remove at once: each change holds a lock on a file beside it and
// replaces the list whole.
#pragma once

#include <string>
#include <vector>

namespace mkq::results {

class PendingList {
 public:
  explicit PendingList(std::string path) : path_(std::move(path)) {}

  // `log` waits for `store`: added once however often it is asked. Throws
  // std::system_error when the list cannot be written.
  void add(const std::string& store, const std::string& log);
  // `log` is in `store` as far as it goes.
  void remove(const std::string& store, const std::string& log);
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
