// WireTrace: a record of what crosses the serial line, for diagnosing a unit.
// One line per frame sent and per run of bytes received, formatted and
// written by a thread of its own, so that neither the program's thread nor
// reception ever waits for the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"

namespace mkq {

class WireTrace {
 public:
  // Opens `path` for appending; nullptr (with errno set) when it cannot.
  static std::unique_ptr<WireTrace> open(const std::string& path);

  explicit WireTrace(int fd);  // takes the descriptor over
  ~WireTrace();                // writes what is left, then closes
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  void sent(std::string_view bytes) { record('>', bytes); }
  void received(std::string_view bytes) { record('<', bytes); }
  // A line of text about the line itself (a device server's answers).
  void note(std::string_view text) { record('#', text); }

  // "  1012 ms  out  04 30 30 70 72 05 0D  |.00pr..|" and so on.
  static std::string formatLine(long long milliseconds, char direction, std::string_view bytes);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point when;
    char direction;
    std::string bytes;
  };

  void record(char direction, std::string_view bytes);
  void writeEntries();
  bool writeLine(std::string_view line);

  UniqueFd fd_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex lock_;
  std::condition_variable added_;
  std::deque<Entry> entries_;
  bool stopping_ = false;
  bool stuck_ = false;  // the writer's own: the file took nothing for a second
  std::thread writer_;
};

}  // namespace mkq
