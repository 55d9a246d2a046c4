// CycleLog: the run as a test bench records it, one JSON object per line
// (start, one per cycle, end), appended to a file by the line appender's
// thread so that neither the cycle nor reception ever waits for the disk.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/line_appender.h"
#include "common/run_ending.h"
#include "cycle/cycle_record.h"

namespace mkq {

class CycleLog {
 public:
  // Opens `path` for appending; nullptr (with errno set) when it cannot.
  static std::unique_ptr<CycleLog> open(const std::string& path);

  explicit CycleLog(std::unique_ptr<LineAppender> file);
  ~CycleLog();  // as finish(), the reason dropped
  CycleLog(const CycleLog&) = delete;
  CycleLog& operator=(const CycleLog&) = delete;

  // The run begins: its start line, and the writer's thread. False, with
  // errno set, when no thread can be had (the lines are then written as
  // they come, on the caller's thread).
  bool started(std::string_view device, std::string_view version);
  void cycle(const CycleRecord& record);
  // Only the first end counts, whether it comes from here or from a signal.
  void ended(const RunEnd& end);

  // Writes what is left and closes the file. Returns why the log was given
  // up during the run (the file failed, filled up or took nothing for
  // seconds), or an empty text when every object was written.
  std::string finish();

  const LineAppender& file() const { return *file_; }

  // The lines themselves, each a JSON object ending in LF; for the writer
  // and for tests. `run` names the run in every object of it.
  static std::string startLine(std::string_view run, std::chrono::system_clock::time_point when,
                               std::string_view device, std::string_view version);
  static std::string cycleLine(std::string_view run, const CycleRecord& record);
  static std::string endLine(std::string_view run, std::chrono::system_clock::time_point when, int cycles,
                             const RunEnd& end);

  // "2026-12-23T15:40:01.123+01:00": local time with milliseconds and offset.
  static std::string isoTime(std::chrono::system_clock::time_point when);

 private:
  // Its thread formats the lines: the caller only copies the record.
  std::unique_ptr<LineAppender> file_;
  std::string run_;
  int cycles_ = 0;
};

// Writes the end object of a run that a signal ends to the log of the
// running program, if there is one and it has not ended yet, after every
// object queued before the signal (waiting a second at most for them).
// Only async-signal-safe calls: for the signal handler.
void writeSignalEndNow(int signal) noexcept;

}  // namespace mkq
