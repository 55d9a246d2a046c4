// A device server on 127.0.0.1 that a test plays by hand: it takes one
// client, records every byte the client sends, and sends whatever the test
// gives it, well-formed or not. Everything it opens ends with it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/patience.h"

namespace mkq::testing {

class FakeDeviceServer {
 public:
  FakeDeviceServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 4) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~FakeDeviceServer() {
    hangUp();
    ::close(listen_);
  }
  FakeDeviceServer(const FakeDeviceServer&) = delete;
  FakeDeviceServer& operator=(const FakeDeviceServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  // Takes the client in; false when none came in time.
  bool accept(int timeoutMs = kPatienceMs) {
    pollfd in{listen_, POLLIN, 0};
    if (::poll(&in, 1, timeoutMs) <= 0) return false;
    client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return false;
    reader_ = std::thread([this] { readClient(); });
    return true;
  }

  // Sends all of `bytes`; gives up when the client takes nothing for 5 s or
  // has gone. False when not all went.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      pollfd out{client_, POLLOUT, 0};
      if (::poll(&out, 1, 5000) <= 0) return false;
      ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // What the client sent so far, once it holds `needle` or the time is up.
  std::string receivedOnce(std::string_view needle, int timeoutMs = kPatienceMs) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return received_.find(needle) != std::string::npos || ended_; });
    return received_;
  }
  // Waits until the client ends the connection; what it sent until then.
  std::string receivedUntilClosed(int timeoutMs = kPatienceMs) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_; });
    return received_;
  }
  bool clientClosed() {
    std::lock_guard lock(mutex_);
    return closedByClient_;
  }
  // What the client sent so far, as each read from the connection took it.
  std::vector<std::string> pieces() {
    std::lock_guard lock(mutex_);
    return pieces_;
  }

  // Ends the connection from the server's side.
  void hangUp() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  void readClient() {
    char buffer[4096];
    while (!stopping_) {
      pollfd in{client_, POLLIN, 0};
      if (::poll(&in, 1, 50) <= 0) continue;
      ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        closedByClient_ = n == 0;
        ended_ = true;
        changed_.notify_all();
        return;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
      pieces_.emplace_back(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  int listen_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  std::vector<std::string> pieces_;
  bool ended_ = false;
  bool closedByClient_ = false;
};

// Com Port Control notices as a server sends them.
inline std::string comPortNotice(unsigned char command, unsigned char value) {
  std::string notice = "\xFF\xFA\x2C";
  notice += static_cast<char>(command);
  notice += static_cast<char>(value);
  if (value == 0xFF) notice += static_cast<char>(value);
  return notice + "\xFF\xF0";
}
// The modem state with DSR on, or with every line off.
inline std::string dsrOnNotice() { return comPortNotice(107, 0x20); }
inline std::string dsrOffNotice() { return comPortNotice(107, 0x00); }
inline std::string lineStateNotice(unsigned char state) { return comPortNotice(106, state); }

}  // namespace mkq::testing
