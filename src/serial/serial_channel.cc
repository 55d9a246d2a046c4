#include "serial/serial_channel.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <new>

#include "common/failure.h"
#include "serial/channel_worker.h"
#include "serial/option_text.h"
#include "serial/termios_port.h"
#include "serial/wire_trace.h"

namespace mkq {
namespace {

using Millis = ChannelClock::Millis;

// The descriptor of the port a channel holds, for releasePortNow().
std::atomic<int> heldModemFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "must be usable from a signal handler");

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;

}  // namespace

void releasePortNow() noexcept {
  int fd = heldModemFd.load();
  if (fd < 0) return;
  int error = errno;
  int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIC, &lines);
  ::ioctl(fd, TIOCNXCL);
  errno = error;
}

struct SerialChannel::State {
  ChannelSettings settings;
  std::unique_ptr<SerialPort> ownPort;
  SerialPort* port = nullptr;
  ChannelShared shared;
  std::unique_ptr<ChannelWorker> worker;
  bool open = false;

  // Waits until `ready` holds or channel time reaches `deadline`.
  template <typename Ready>
  bool waitUntil(std::unique_lock<std::mutex>& lock, const ChannelClock& clock, Millis deadline,
                 Ready ready) {
    while (!ready()) {
      Millis left = deadline - clock.now();
      if (left <= Millis(0)) return false;
      shared.changed.wait_for(lock, clock.realFor(left));
    }
    return true;
  }

  // The time-out of the watched line that holds transmission: the shortest
  // of those that are off.
  Millis holdTimeout() const {
    int shortest = 0;
    auto consider = [&](bool on, int timeout) {
      if (!on && timeout > 0) shortest = shortest == 0 ? timeout : std::min(shortest, timeout);
    };
    consider(shared.lines.dsr, settings.dsrTimeoutMs);
    consider(shared.lines.cts, settings.ctsTimeoutMs);
    consider(shared.lines.carrier, settings.cdTimeoutMs);
    return Millis(shortest);
  }
};

SerialChannel::SerialChannel(std::string firstPort) : firstPort_(std::move(firstPort)) {}

SerialChannel::SerialChannel(SerialPort& firstPort, ChannelClock clock)
    : injectedPort_(&firstPort), clock_(clock) {}

SerialChannel::~SerialChannel() { close(); }

bool SerialChannel::isOpen() const { return state_ && state_->open; }

std::size_t SerialChannel::heldBytes() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->shared.mutex);
  return state_->shared.received.size();
}

void SerialChannel::open(std::string_view optionText) {
  if (state_) failWith(55, Module::serial);
  ChannelSettings settings = readOptionText(optionText);

  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>();
    state->shared.received = ByteRing(settings.receiveQueueBytes);
    state->shared.toSend = ByteRing(settings.transmitQueueBytes);
  } catch (const std::bad_alloc&) {
    failWith(7, Module::serial);
  }
  state->settings = settings;

  if (settings.portNumber != 1) failWith(68, Module::serial);  // only COM1 is there
  if (injectedPort_) {
    state->port = injectedPort_;
  } else {
    state->ownPort = std::make_unique<TermiosPort>(firstPort_);
    state->port = state->ownPort.get();
  }
  state->port->open(settings);  // line set up, input thrown away
  state->port->setModemLines(true, settings.rtsAsserted);

  state->shared.trace = trace_;
  state->worker = std::make_unique<ChannelWorker>(*state->port, state->shared, clock_, settings);
  state->worker->start();
  heldModemFd.store(state->port->modemControlFd());
  state_ = std::move(state);

  if (settings.dsrTimeoutMs > 0) {
    std::unique_lock lock(state_->shared.mutex);
    Millis deadline = clock_.now() + Millis(settings.openTimeoutMs);
    bool dsrOn = state_->waitUntil(lock, clock_, deadline, [&] { return state_->shared.lines.dsr; });
    lock.unlock();
    if (!dsrOn) {
      shutDown();
      failWith(24, Module::serial);
    }
  }
  state_->open = true;
}

void SerialChannel::sendLine(std::string_view bytes) {
  if (!isOpen()) failWith(52, Module::serial);
  for (char c : bytes) handOver(static_cast<std::uint8_t>(c));
  handOver(kCr);
  if (state_->settings.lineFeedAfterCr) handOver(kLf);
  if (trace_) {
    std::string line(bytes);
    line.push_back(static_cast<char>(kCr));
    if (state_->settings.lineFeedAfterCr) line.push_back(static_cast<char>(kLf));
    trace_->sent(line);
  }
}

void SerialChannel::handOver(std::uint8_t byte) {
  ChannelShared& shared = state_->shared;
  std::unique_lock lock(shared.mutex);
  for (;;) {
    if (shared.lost) return;  // nothing reaches a vanished device; the next receive says so
    if (shared.hold) {
      // Counted afresh for every byte and every wait.
      Millis deadline = clock_.now() + state_->holdTimeout();
      if (!state_->waitUntil(lock, clock_, deadline, [&] { return !shared.hold || shared.lost; }))
        failWith(24, Module::serial);
      continue;
    }
    if (!shared.toSend.full()) break;
    shared.changed.wait(lock, [&] { return !shared.toSend.full() || shared.hold || shared.lost; });
  }
  shared.toSend.push(byte);
  lock.unlock();
  state_->worker->wake();
}

std::uint8_t SerialChannel::receiveByte() {
  if (!isOpen()) failWith(52, Module::serial);
  ChannelShared& shared = state_->shared;
  std::unique_lock lock(shared.mutex);
  Millis deadline = clock_.now() + Millis(kSilenceMs);
  for (;;) {
    if (shared.lineFault) {
      shared.lineFault = false;
      shared.overflow = false;
      failWith(57, Module::serial);
    }
    if (shared.overflow) {
      shared.overflow = false;
      failWith(69, Module::serial);
    }
    if (!shared.received.empty()) {
      std::uint8_t byte = shared.received.front();
      shared.received.pop();
      return byte;
    }
    if (shared.lost) failWith(57, Module::serial);
    Millis left = deadline - clock_.now();
    if (left <= Millis(0)) failWith(24, Module::serial);  // the unit stays silent
    shared.changed.wait_for(lock, clock_.realFor(left));
  }
}

void SerialChannel::close() noexcept {
  if (!isOpen()) return;
  ChannelShared& shared = state_->shared;
  bool drained = false;
  {
    // Queued bytes may go out for as long as they keep going; a line held
    // off (DSR) or stalled for the DSR time-out is given up.
    Millis patience(state_->settings.dsrTimeoutMs > 0 ? state_->settings.dsrTimeoutMs : 1000);
    std::unique_lock lock(shared.mutex);
    shared.lastProgress = std::max(shared.lastProgress, clock_.now());
    for (;;) {
      if (shared.lost || (shared.toSend.empty() && !shared.busy)) break;
      Millis giveUpAt = shared.lastProgress + patience;
      Millis left = giveUpAt - clock_.now();
      if (left <= Millis(0)) break;
      shared.changed.wait_for(lock, clock_.realFor(left));
    }
    drained = !shared.lost && shared.toSend.empty() && !shared.busy;
  }
  // DTR must not drop under the last byte's stop bit.
  if (drained) state_->port->waitUntilSent();
  shutDown();
}

void SerialChannel::shutDown() noexcept {
  if (!state_) return;
  SerialPort& port = *state_->port;
  int fd = port.modemControlFd();
  heldModemFd.compare_exchange_strong(fd, -1);
  port.setModemLines(false, false);
  state_->worker->stop();
  port.close();  // drops what was never sent
  state_.reset();
}

}  // namespace mkq
