// LineAppender: appends lines to a file from a thread of its own, so that
// whoever hands a line over (the cycle, the serial line's reception) never
// waits for the disk. The trace and the cycle log write through it, each
// with its own line format.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace mkq {

class LineAppender {
 public:
  // Opens `path` for appending; nullptr (with errno set) when it cannot.
  // Nothing is written yet: a file that did not end in a line end gets one
  // before the first line, so that a line cut off by an earlier run (a
  // full disk, a crash) is not glued to it.
  static std::unique_ptr<LineAppender> open(const std::string& path);

  explicit LineAppender(int fd);  // takes the descriptor over
  ~LineAppender();                // as finish(), the reason dropped
  LineAppender(const LineAppender&) = delete;
  LineAppender& operator=(const LineAppender&) = delete;

  // Starts the writer's thread as the run begins. False, with errno set,
  // when no thread can be had; each line is then written as it is handed
  // over, on the caller's thread. A file this open created and no run began
  // on is removed again at the end, if it is still empty: a start that is
  // refused leaves nothing behind.
  bool start();

  // Before start(): who is told of each line once it is in the file whole
  // (not the line end an earlier run's cut-off line was owed), on the
  // thread that wrote it, in the file's order. A line the file did not
  // take is never told of, nor a signal's last line. It must not wait long.
  void onWritten(std::function<void(std::string_view line)> written);

  // Queues one line, from any thread. `format` makes its bytes on the
  // writer's thread, so that the caller only copies what goes into it, with
  // `room` bytes held for it (what making the line may take at most): a
  // line that has not that much is not made, and the file is given up, as
  // a shortage met halfway could otherwise end the program. Nothing is
  // taken once finish() has begun, or a signal's last line.
  void append(std::function<std::string()> format, std::size_t room = kLineRoom);
  static constexpr std::size_t kLineRoom = std::size_t{64} * 1024;

  // Writes what is queued and closes the file. Returns why the file was
  // given up during the run (it failed, filled up, or took nothing for a
  // second), or an empty text when every line was written. A file that
  // takes nothing is waited for at most kFinishWaitSeconds; the writer is
  // then left behind and the process ends without it. Only the first call
  // waits and tells; the owner's thread makes it.
  std::string finish();

  // The file as it was opened (device, inode, kind), to tell it from others.
  const struct stat& opened() const { return opened_; }

  static constexpr int kFinishWaitSeconds = 5;
  // How long a signal's last line waits for the lines queued before it.
  static constexpr int kSignalWaitMs = 1000;

  struct Shared;
  // What a signal handler needs of this file; it lives as long as this.
  Shared* forSignals() const { return shared_.get(); }
  // For a signal handler that ends the process: waits, at most
  // kSignalWaitMs, until every line handed over before it is written, takes
  // no more, then writes `line` (may be empty) after them. A file that was
  // given up, or takes nothing in that time, gets no last line. Only
  // async-signal-safe calls.
  static void writeLastNow(Shared* shared, std::string_view line) noexcept;

 private:
  std::shared_ptr<Shared> shared_;  // the writer's too, which may outlive this
  struct stat opened_ {};
  std::string path_;  // set when open() created the file
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace mkq
