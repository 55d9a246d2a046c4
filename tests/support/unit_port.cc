/*
 * Carries the unit's answers to the channel through a non-blocking pipe: write() feeds the unit
 * and puts its reply into the pipe in the same call, and read() takes it from the end that
 * pollFd() exposes. Closing the pipe's write end plays the lost device, and only after that does
 * open() make a new pipe. One mutex guards the write end, the sent bytes and the open state, while
 * read() takes no lock.
 */
#include "support/unit_port.h"

#include <fcntl.h>
#include <unistd.h>

namespace mkq {

namespace {

void connect(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    readEnd = UniqueFd(ends[0]);
    writeEnd = UniqueFd(ends[1]);
  }
}

}  // namespace

UnitPort::UnitPort(decade_sim::DecadeUnit& unit) : unit_(unit) { connect(readEnd_, writeEnd_); }

void UnitPort::hangUp() {
  std::lock_guard lock(mutex_);
  writeEnd_.reset();
}

std::string UnitPort::sentBytes() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool UnitPort::isOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int UnitPort::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void UnitPort::open(const ChannelSettings&) {
  std::lock_guard lock(mutex_);
  if (!writeEnd_) connect(readEnd_, writeEnd_);  // plugged in again
  open_ = true;
  ++opened_;
}

// The pipe stays, so answers not yet read outlive a close and reopen.
void UnitPort::close() noexcept {
  std::lock_guard lock(mutex_);
  open_ = false;
}

ReadOutcome UnitPort::read(std::uint8_t* into, std::size_t room, std::size_t& got) {
  got = 0;
  ssize_t n = ::read(readEnd_.get(), into, room);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return ReadOutcome::bytes;
  }
  // Zero comes once the write end is closed and the pipe drained; an empty pipe still connected
  // gives -1.
  return n == 0 ? ReadOutcome::lost : ReadOutcome::nothing;
}

std::optional<std::size_t> UnitPort::write(const std::uint8_t* bytes, std::size_t count) {
  std::lock_guard lock(mutex_);
  std::string_view written(reinterpret_cast<const char*>(bytes), count);
  sent_.append(written);
  std::string answer;
  for (char byte : unit_.feed(written)) {
    answer += byte;
    if (static_cast<std::uint8_t>(byte) == 0xFF) answer += byte;  // a data FF comes doubled
  }
  if (writeEnd_ && !answer.empty()) [[maybe_unused]]
    auto ignored = ::write(writeEnd_.get(), answer.data(), answer.size());
  return count;
}

}  // namespace mkq
