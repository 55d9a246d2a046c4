// WireTrace: a record of what crosses the serial line, for diagnosing a unit.
// One line per frame sent and per run of bytes received, stamped when it
// crossed and formatted and written by the line appender's thread, so that
// neither the program's thread nor reception ever waits for the file.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/line_appender.h"

namespace mkq {

class WireTrace {
 public:
  // Opens `path` for appending; nullptr (with errno set) when it cannot.
  static std::unique_ptr<WireTrace> open(const std::string& path);

  explicit WireTrace(std::unique_ptr<LineAppender> file) : own_(std::move(file)), file_(own_.get()) {}
  // One unit's lines in the trace `whole` of several, each of them begun
  // with `label` ("unit 3 "), on the same clock; `whole` starts and
  // finishes the file and must outlive this.
  WireTrace(WireTrace& whole, std::string label)
      : start_(whole.start_), file_(whole.file_), label_(std::move(label)) {}
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  // The writer's thread, as the run begins (LineAppender::start).
  bool start() { return file_->start(); }

  void sent(std::string_view bytes) { record('>', bytes); }
  void received(std::string_view bytes) { record('<', bytes); }
  // A line of text about the line itself (a device server's answers).
  void note(std::string_view text) { record('#', text); }

  // Writes what is left and closes the file; why the trace was given up
  // during the run, or an empty text (LineAppender::finish).
  std::string finish() { return file_->finish(); }

  const LineAppender& file() const { return *file_; }

  // "  1012 ms  out  04 30 30 70 72 05 0D  |.00pr..|" and so on, after `label`.
  static std::string formatLine(long long milliseconds, char direction, std::string_view bytes,
                                std::string_view label = {});

 private:
  void record(char direction, std::string_view bytes);

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::unique_ptr<LineAppender> own_;  // none for a unit's lines
  LineAppender* file_;
  std::string label_;
};

}  // namespace mkq
