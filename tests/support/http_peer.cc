/*
 * Talks HTTP to a server over a plain socket and takes the text that came back apart. readFor
 * appends whatever arrives to `received_`; readUntil and readToEnd call it in short slices, and
 * answerOf and eventsOf then work on a copy or view of that text without touching the connection.
 * `closed_` is set by reading alone, so closed() tells of a server's close only after a read has
 * met it. Nothing trims `received_`, so a later search also finds what earlier answers held.
 */
#include "support/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace mkq::testing {

using Clock = std::chrono::steady_clock;

std::optional<HttpPeer> HttpPeer::connectTo(std::uint16_t port, const std::string& address,
                                            int receiveBuffer) {
  // A colon occurs in IPv6 text such as "::1" but not in dotted IPv4, so it picks the address
  // family.
  const bool v6 = address.find(':') != std::string::npos;
  UniqueFd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  int result = -1;
  if (v6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &to.sin6_addr);
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  if (result != 0) return std::nullopt;
  return HttpPeer(std::move(fd));
}

bool HttpPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL a write to a closed connection would raise SIGPIPE and end the test
    // process. The kernel may take only part of the bytes; the loop goes on with the rest.
    ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool HttpPeer::readFor(std::chrono::milliseconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // The cast truncates toward zero: 0.3 ms overdue still gives 0, and poll then takes one last
    // look without waiting.
    if (left < 0) break;
    pollfd watched{fd_.get(), POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(left)) <= 0) break;
    char buffer[65536];
    ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closed_ = true;  // an end or a reset alike
      break;
    }
    // Arriving data does not end the loop; it collects until the time is up.
    received_.append(buffer, static_cast<std::size_t>(got));
  }
  return !closed_;
}

bool HttpPeer::readUntil(std::string_view needle, std::chrono::milliseconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  // readFor uses up its slice even when data came, so 20 ms bounds how late the needle is noticed.
  // Bytes received before this call count too.
  while (received_.find(needle) == std::string::npos && !closed_ && Clock::now() < until)
    readFor(std::chrono::milliseconds(20));
  return received_.find(needle) != std::string::npos;
}

bool HttpPeer::readToEnd(std::chrono::milliseconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  while (!closed_ && Clock::now() < until) readFor(std::chrono::milliseconds(50));
  return closed_;
}

std::string requestOf(std::string_view method, std::string_view path, std::string_view host,
                      const std::vector<std::string>& more) {
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  // An empty `host` leaves the header out altogether, for a request that lacks it.
  if (!host.empty()) request += "Host: " + std::string(host) + "\r\n";
  for (const std::string& line : more) request += line + "\r\n";
  return request + "\r\n";
}

namespace {

std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The chunks of a chunked body, as far as they have arrived.
std::string dechunked(std::string_view body) {
  std::string out;
  while (true) {
    std::size_t line = body.find("\r\n");
    if (line == std::string_view::npos) break;
    // strtoul stops at the first character that is no hex digit, so a chunk extension after ";" is
    // ignored.
    std::size_t size = std::strtoul(std::string(body.substr(0, line)).c_str(), nullptr, 16);
    if (size == 0 || body.size() < line + 2 + size) {
      // The last chunk (size 0) adds nothing; an unfinished one gives what is there: "A\r\nabc"
      // announces 10 bytes, has 3, and yields "abc".
      out.append(body.substr(line + 2, std::min(size, body.size() - line - 2)));
      break;
    }
    out.append(body.substr(line + 2, size));
    // Skips size line, data and closing CRLF: 1 + 2 + 4 + 2 = 9 bytes for "4\r\nWiki\r\n". The min
    // covers a closing CRLF that has not arrived yet.
    body.remove_prefix(std::min(body.size(), line + 2 + size + 2));
  }
  return out;
}

}  // namespace

HttpAnswer answerOf(const std::string& received) {
  HttpAnswer answer;
  std::size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) return answer;
  answer.complete = true;
  std::istringstream head(received.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 404 Not Found" the code starts at index 9, and 12 characters are the least that
  // hold its three digits.
  if (line.rfind("HTTP/1.", 0) == 0 && line.size() >= 12) answer.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A header that comes twice keeps its last value.
    answer.headers[lowerCase(line.substr(0, colon))] = value;
  }
  std::string_view body = std::string_view(received).substr(headEnd + 4);
  auto encoding = answer.headers.find("transfer-encoding");
  answer.body = encoding != answer.headers.end() && lowerCase(encoding->second) == "chunked"
                    ? dechunked(body)
                    : std::string(body);
  return answer;
}

HttpAnswer exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds wait) {
  // No connection gives the same result as no answer: status 0 and `complete` false.
  std::optional<HttpPeer> peer = HttpPeer::connectTo(port);
  if (!peer) return {};
  peer->send(request);
  // A server that keeps the connection open makes this last the whole `wait`; what has arrived is
  // parsed all the same.
  peer->readToEnd(wait);
  return answerOf(peer->received());
}

std::vector<StreamEvent> eventsOf(const std::string& body) {
  std::vector<StreamEvent> events;
  StreamEvent event;
  bool any = false;
  std::size_t at = 0;
  while (true) {
    std::size_t end = body.find('\n', at);
    if (end == std::string::npos) break;
    std::string_view line = std::string_view(body).substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      // Blank lines after nothing but comments or "retry:" make no event, since those leave `any`
      // false.
      if (any) events.push_back(event);
      event = {};
      any = false;
      continue;
    }
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "id") {
      event.id = value;
      any = true;
    } else if (name == "event") {
      event.type = value;
      any = true;
    } else if (name == "data") {
      // Several data lines make one text: "data: a" and "data: b" give "a\nb".
      if (!event.data.empty()) event.data += '\n';
      event.data += value;
      any = true;
    }
  }
  return events;
}

}  // namespace mkq::testing
