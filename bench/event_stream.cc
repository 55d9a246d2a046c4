/*
 * Turns a chunked HTTP answer into time-stamped data lines. Each read is stamped, then loses the
 * head and the chunk framing before complete lines are taken from the body. Unfinished heads, size
 * lines and body lines carry over to the next read.
 */
#include "event_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace bench {
namespace {

// Takes the chunked framing off as the bytes come.
class Dechunker {
 public:
  void feed(const char* bytes, std::size_t length, std::string& out) {
    for (std::size_t i = 0; i < length; ++i) {
      const char c = bytes[i];
      if (left_ > 0) {
        const std::size_t piece = std::min(left_, length - i);
        out.append(bytes + i, piece);
        left_ -= piece;
        // The loop's own ++i steps past the last byte copied.
        i += piece - 1;
      } else if (c == '\n') {
        // The line break after a chunk's data leaves a lone "\r" here, which is no size; "1a\r"
        // gives 26.
        if (!sizeLine_.empty() && sizeLine_ != "\r") left_ = std::strtoul(sizeLine_.c_str(), nullptr, 16);
        sizeLine_.clear();
      } else {
        sizeLine_ += c;
      }
    }
  }

 private:
  std::size_t left_ = 0;
  std::string sizeLine_;
};

constexpr std::string_view kData = "data: ";

}  // namespace

std::vector<ArrivedEvent> readEvents(int fd, std::string received, long long (*nowNs)()) {
  std::vector<ArrivedEvent> events;
  std::string body;
  Dechunker chunks;
  bool headDone = false;
  auto take = [&](const char* bytes, std::size_t length, long long arrived) {
    if (!headDone) {
      received.append(bytes, length);
      const std::size_t end = received.find("\r\n\r\n");
      if (end == std::string::npos) return;
      headDone = true;
      chunks.feed(received.data() + end + 4, received.size() - end - 4, body);
    } else {
      chunks.feed(bytes, length, body);
    }
    std::size_t at = 0;
    for (std::size_t line; (line = body.find('\n', at)) != std::string::npos; at = line + 1)
      if (body.compare(at, kData.size(), kData) == 0)
        events.push_back({arrived, body.substr(at + kData.size(), line - at - kData.size())});
    // An unfinished line stays, so its event gets the stamp of the read that completes it.
    body.erase(0, at);
  };
  // Moved out first, because take appends to received until the head is complete and would double
  // these bytes.
  std::string already = std::move(received);
  received.clear();
  take(already.data(), already.size(), nowNs());
  char buffer[65536];
  while (true) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // A receive error ends the reading just as the server's close does.
    if (got <= 0) break;
    take(buffer, static_cast<std::size_t>(got), nowNs());
  }
  return events;
}

}  // namespace bench
