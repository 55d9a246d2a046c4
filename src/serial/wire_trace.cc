/*
 * record() takes the time and copies the bytes on the caller's thread, then hands the appender a
 * closure; formatLine() makes the text only when that closure runs.
 */
#include "serial/wire_trace.h"

#include <cstdio>

#include "common/hex.h"

namespace mkq {

std::unique_ptr<WireTrace> WireTrace::open(const std::string& path) {
  std::unique_ptr<LineAppender> file = LineAppender::open(path);
  if (!file) return nullptr;
  return std::make_unique<WireTrace>(std::move(file));
}

void WireTrace::record(char direction, std::string_view bytes) {
  auto when = std::chrono::steady_clock::now();
  // Bytes and label are captured by value because the caller's view may be gone when the closure
  // runs.
  file_->append([start = start_, when, direction, bytes = std::string(bytes), label = label_] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - start).count();
    return formatLine(ms, direction, bytes, label);
  });
}

std::string WireTrace::formatLine(long long milliseconds, char direction, std::string_view bytes,
                                  std::string_view label) {
  // The longest stamp fits: 20 characters for a 64-bit number, 10 of text and the terminator make
  // 31.
  char stamp[32];
  if (direction == '#') {
    std::snprintf(stamp, sizeof stamp, "%8lld ms  note ", milliseconds);
    return std::string(label) + stamp + std::string(bytes) + "\n";
  }
  std::snprintf(stamp, sizeof stamp, "%8lld ms  %s ", milliseconds, direction == '>' ? "out" : "in ");
  std::string line = std::string(label) + stamp;
  if (!bytes.empty()) line += " " + spacedHexOf(bytes);
  line += "  |";
  for (unsigned char byte : bytes) line += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
  line += "|\n";
  return line;
}

}  // namespace mkq
