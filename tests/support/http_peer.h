// HttpPeer: one TCP connection to a server on this machine, driven from a
// test byte by byte: a request exactly as written (a hostile one too), the
// answer as it arrives, and an event stream's events taken out of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace mkq::testing {

class HttpPeer {
 public:
  // Connected, or empty when the connection is refused. `receiveBuffer`:
  // the socket's, in bytes, to make a peer that takes little at a time
  // (0 for the system's).
  static std::optional<HttpPeer> connectTo(std::uint16_t port, const std::string& address = "127.0.0.1",
                                           int receiveBuffer = 0);

  // Writes all of `bytes`; false when the server closed the connection first.
  bool send(std::string_view bytes);
  // Takes what arrives within `wait`. False once the server has closed.
  bool readFor(std::chrono::milliseconds wait);
  // Reads until `needle` has arrived, the server closed or `wait` passed.
  bool readUntil(std::string_view needle, std::chrono::milliseconds wait);
  // Reads until the server closes, at most `wait`; whether it did.
  bool readToEnd(std::chrono::milliseconds wait);

  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  explicit HttpPeer(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::string received_;
  bool closed_ = false;
};

// "GET PATH HTTP/1.1" with the Host given and `more` header lines ("Name: value").
std::string requestOf(std::string_view method, std::string_view path, std::string_view host,
                      const std::vector<std::string>& more = {});

// An answer taken apart: the status, the headers (names in lower case)
// and the body, chunked transfer decoded.
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool complete = false;  // the head has arrived
};
HttpAnswer answerOf(const std::string& received);

// Sends `request` on a new connection and reads until the server closes.
HttpAnswer exchange(std::uint16_t port, const std::string& request,
                    std::chrono::milliseconds wait = std::chrono::seconds(10));

// One event of an event stream (comments and "retry:" lines left out).
struct StreamEvent {
  std::string id;
  std::string type;  // empty for the default type
  std::string data;
};
// The events of a stream's body, up to its last complete one.
std::vector<StreamEvent> eventsOf(const std::string& body);

}  // namespace mkq::testing
