#include "serial/wire_trace.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/hex.h"
#include "common/write_all.h"

namespace mkq {

std::unique_ptr<WireTrace> WireTrace::open(const std::string& path) {
  // Not blocking: a FIFO nobody reads must not hold the start of the run
  // (it then cannot be opened), nor a reader that stops reading its end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return nullptr;
  return std::make_unique<WireTrace>(fd);
}

WireTrace::WireTrace(int fd) : fd_(fd), writer_([this] { writeEntries(); }) {}

WireTrace::~WireTrace() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  added_.notify_one();
  writer_.join();
}

void WireTrace::record(char direction, std::string_view bytes) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(Entry{std::chrono::steady_clock::now(), direction, std::string(bytes)});
  }
  added_.notify_one();
}

std::string WireTrace::formatLine(long long milliseconds, char direction, std::string_view bytes) {
  char stamp[32];
  if (direction == '#') {
    std::snprintf(stamp, sizeof stamp, "%8lld ms  note ", milliseconds);
    return std::string(stamp) + std::string(bytes) + "\n";
  }
  std::snprintf(stamp, sizeof stamp, "%8lld ms  %s ", milliseconds, direction == '>' ? "out" : "in ");
  std::string line = stamp;
  if (!bytes.empty()) line += " " + spacedHexOf(bytes);
  line += "  |";
  for (unsigned char byte : bytes) line += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
  line += "|\n";
  return line;
}

// A trace that cannot be written is not worth ending the run for: a reader
// that takes nothing for a second gives the trace up, so that the end of the
// run never waits on it.
bool WireTrace::writeLine(std::string_view line) {
  if (stuck_) return false;
  return writeAll(fd_.get(), line, 1000);
}

void WireTrace::writeEntries() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    added_.wait(guard, [this] { return stopping_ || !entries_.empty(); });
    if (entries_.empty()) return;  // stopping, and everything is written
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    guard.unlock();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(entry.when - start_).count();
    std::string line = formatLine(ms, entry.direction, entry.bytes);
    if (!writeLine(line)) stuck_ = true;
    guard.lock();
  }
}

}  // namespace mkq
