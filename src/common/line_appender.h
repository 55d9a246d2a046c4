// LineAppender: appends lines to a file from a thread of its own, so that
// whoever hands a line over (the cycle, the serial line's reception) never
// waits for the disk. The trace and the cycle log write through it, each
// with its own line format.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace mkq {

class LineAppender {
 public:
  // Opens `path` for appending; nullptr (with errno set) when it cannot.
  static std::unique_ptr<LineAppender> open(const std::string& path);

  explicit LineAppender(int fd);  // takes the descriptor over
  ~LineAppender();                // as finish(), the reason dropped
  LineAppender(const LineAppender&) = delete;
  LineAppender& operator=(const LineAppender&) = delete;

  // Queues one line, from any thread. `format` makes its bytes on the
  // writer's thread, so that the caller only copies what goes into it.
  // Nothing is taken once finish() has begun.
  void append(std::function<std::string()> format);

  // Writes what is queued and closes the file. Returns why the file was
  // given up during the run (it failed, filled up, or took nothing for a
  // second), or an empty text when every line was written. A file that
  // takes nothing is waited for at most kFinishWaitSeconds; the writer is
  // then left behind and the process ends without it. Only the first call
  // waits and tells; the owner's thread makes it.
  std::string finish();

  // The descriptor, for a signal handler's last line; -1 once finish() has
  // begun.
  int fd() const;

  static constexpr int kFinishWaitSeconds = 5;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // the writer's too, which may outlive this
  bool finished_ = false;
};

}  // namespace mkq
