// The clients the tests play against decade-sim: one on a unit's
// pseudo-terminal, set up as the program sets up its port, and a bare Telnet
// client on a unit's network port that says exactly what the test gives it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

// A client on the slave side, set up the way the program sets up its port.
class PtyClient {
 public:
  explicit PtyClient(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
    termios mode{};
    tcgetattr(fd_, &mode);
    cfmakeraw(&mode);
    cfsetspeed(&mode, B9600);
    tcsetattr(fd_, TCSANOW, &mode);
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(ioctl(fd_, TIOCEXCL), 0);
  }
  ~PtyClient() { close(fd_); }
  PtyClient(const PtyClient&) = delete;
  PtyClient& operator=(const PtyClient&) = delete;

  // Gives up exclusive use before leaving, as the program does: the sim
  // ends it too, but only once it has seen the client go, and until then
  // only root could open the line again.
  void releaseExclusiveUse() { EXPECT_EQ(ioctl(fd_, TIOCNXCL), 0); }

  void send(const std::string& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  std::string receive(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return readUntil([&](const std::string& s) { return s.size() >= count; }, limit);
  }
  std::string receiveReply(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return readUntil([](const std::string& s) { return s.find('\x03') != std::string::npos; }, limit);
  }

 private:
  // Reads until `done` says so, the limit passes or the other end closes.
  std::string readUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(got)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  int fd_;
};

// A client of its own making: says in Telnet exactly what the test gives it
// and keeps the server's data apart from its commands, each command with
// the time it came.
class TelnetClient {
 public:
  using Clock = std::chrono::steady_clock;

  struct Command {
    std::string bytes;  // IAC verb option, or IAC SB ... IAC SE with 255s single
    Clock::time_point at;
  };

  explicit TelnetClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~TelnetClient() { ::close(fd_); }
  TelnetClient(const TelnetClient&) = delete;
  TelnetClient& operator=(const TelnetClient&) = delete;

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `done` holds or `limitMs` passed; whether it held.
  bool waitFor(const std::function<bool()>& done, int limitMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd in{fd_, POLLIN, 0};
      if (::poll(&in, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return done();
      for (ssize_t i = 0; i < n; ++i) take(static_cast<std::uint8_t>(buffer[i]));
    }
    return true;
  }
  // Whatever else comes within `ms`.
  void settle(int ms) {
    waitFor([] { return false; }, ms);
  }
  bool heard(const std::string& command) const { return count(command) > 0; }
  std::size_t count(const std::string& command) const {
    std::size_t times = 0;
    for (const Command& c : commands_) times += c.bytes == command ? 1 : 0;
    return times;
  }
  // Sends `chunk` over and over, reading nothing, until the server has taken
  // `most` bytes or has taken nothing for `stallMs`: the bytes it took.
  std::size_t sendUntilStalled(const std::string& chunk, std::size_t most, int stallMs) {
    std::size_t sent = 0;
    while (sent < most) {
      const ssize_t n = ::send(fd_, chunk.data() + sent % chunk.size(), chunk.size() - sent % chunk.size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      pollfd out{fd_, POLLOUT, 0};
      if (n < 0 && errno != EAGAIN) break;
      if (::poll(&out, 1, stallMs) <= 0) break;
    }
    return sent;
  }
  // Reads what comes, as bytes only, until nothing has come for `quietMs`:
  // how many.
  std::size_t drain(int quietMs) {
    std::size_t got = 0;
    for (;;) {
      pollfd in{fd_, POLLIN, 0};
      if (::poll(&in, 1, quietMs) <= 0) return got;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got += static_cast<std::size_t>(n);
    }
  }
  // Sends `bytes` while reading what comes, as bytes only, then reads on
  // until nothing has come for `quietMs`: how many came. For a server that
  // reads no more until its answers are read: a plain send would wait for
  // it for good.
  std::size_t sendWhileDraining(const std::string& bytes, int quietMs) {
    std::size_t got = 0;
    std::size_t sent = 0;
    for (;;) {
      pollfd both{fd_, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
      if (::poll(&both, 1, quietMs) <= 0) return got;
      if (both.revents & POLLOUT) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      if (both.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return got;
        if (n > 0) got += static_cast<std::size_t>(n);
      }
    }
  }
  // Only the sub-negotiations, in order.
  std::vector<Command> subnegotiations() const {
    std::vector<Command> subs;
    for (const Command& c : commands_)
      if (c.bytes.size() > 2 && c.bytes[1] == '\xFA') subs.push_back(c);
    return subs;
  }
  const std::string& data() const { return data_; }

 private:
  void take(std::uint8_t byte) {
    switch (state_) {
      case State::data:
        if (byte == 255) {
          state_ = State::command;
        } else {
          data_ += static_cast<char>(byte);
        }
        return;
      case State::command:
        if (byte == 255) {
          data_ += '\xFF';
          state_ = State::data;
        } else if (byte == 250) {
          command_ = "\xFF\xFA";
          state_ = State::sub;
        } else if (byte >= 251) {
          command_ = {'\xFF', static_cast<char>(byte)};
          state_ = State::option;
        } else {
          commands_.push_back({{'\xFF', static_cast<char>(byte)}, Clock::now()});
          state_ = State::data;
        }
        return;
      case State::option:
        command_ += static_cast<char>(byte);
        commands_.push_back({command_, Clock::now()});
        state_ = State::data;
        return;
      case State::sub:
        if (byte == 255) {
          state_ = State::subIac;
        } else {
          command_ += static_cast<char>(byte);
        }
        return;
      case State::subIac:
        if (byte == 240) {
          commands_.push_back({command_ + "\xFF\xF0", Clock::now()});
          state_ = State::data;
        } else {
          command_ += static_cast<char>(byte);
          state_ = State::sub;
        }
        return;
    }
  }

  enum class State { data, command, option, sub, subIac };
  int fd_;
  State state_ = State::data;
  std::string command_;
  std::string data_;
  std::vector<Command> commands_;
};

}  // namespace e2e
