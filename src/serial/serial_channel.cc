// Interim byte path; the complete channel replaces this file.
#include "serial/serial_channel.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "common/failure.h"

namespace mkq {
namespace {
std::atomic<int> heldPort{-1};
}

struct SerialChannel::State {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::uint8_t> received;
  bool overflow = false;
  bool hungUp = false;
  std::thread reader;
};

SerialChannel::SerialChannel(std::string firstPort) : firstPort_(std::move(firstPort)) {}
SerialChannel::~SerialChannel() { close(); }
bool SerialChannel::isOpen() const { return state_ != nullptr; }

void SerialChannel::open(std::string_view) {
  if (state_) failWith(55, Module::serial);
  int fd = ::open(firstPort_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || !isatty(fd)) {
    if (fd >= 0) ::close(fd);
    failWith(68, Module::serial);
  }
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  tcflush(fd, TCIFLUSH);
  auto state = std::make_unique<State>();
  state->fd = fd;
  if (pipe2(state->wake, O_CLOEXEC) != 0) failWith(7, Module::serial);
  State* s = state.get();
  s->reader = std::thread([s] {
    for (;;) {
      pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      unsigned char buf[256];
      ssize_t n = ::read(s->fd, buf, sizeof buf);
      std::lock_guard<std::mutex> guard(s->lock);
      if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
        s->hungUp = true;
        s->arrived.notify_all();
        return;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (s->received.size() >= 512)
          s->overflow = true;
        else
          s->received.push_back(buf[i]);
      }
      s->arrived.notify_all();
    }
  });
  heldPort = fd;
  state_ = std::move(state);
}

void SerialChannel::sendLine(std::string_view bytes) {
  if (!state_) failWith(52, Module::serial);
  std::string line(bytes);
  line.push_back('\r');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(state_->fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd out{state_->fd, POLLOUT, 0};
      poll(&out, 1, 100);
    } else if (!(n < 0 && errno == EINTR)) {
      failWith(57, Module::serial);
    }
  }
}

std::uint8_t SerialChannel::receiveByte() {
  if (!state_) failWith(52, Module::serial);
  std::unique_lock<std::mutex> guard(state_->lock);
  for (;;) {
    if (state_->overflow) {
      state_->overflow = false;
      failWith(69, Module::serial);
    }
    if (!state_->received.empty()) {
      std::uint8_t byte = state_->received.front();
      state_->received.pop_front();
      return byte;
    }
    if (state_->hungUp) failWith(57, Module::serial);
    state_->arrived.wait(guard);
  }
}

void SerialChannel::close() noexcept {
  if (!state_) return;
  ::write(state_->wake[1], "x", 1);
  state_->reader.join();
  tcdrain(state_->fd);
  heldPort = -1;
  ::close(state_->fd);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
  state_.reset();
}

void dropModemLinesNow() noexcept {}

}  // namespace mkq
