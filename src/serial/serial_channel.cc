#include "serial/serial_channel.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <new>

#include "common/control_bytes.h"
#include "common/failure.h"
#include "common/write_all.h"
#include "serial/channel_worker.h"
#include "serial/option_text.h"
#include "serial/rfc2217_port.h"
#include "serial/termios_port.h"

namespace mkq {
namespace {

using Millis = ChannelClock::Millis;

// The ports the open channels hold, for releasePortNow(): one slot per
// channel, as many channels may be open at once (a plan's run on several
// units). A slot holds the descriptor of the port's modem lines and, for a
// network port, its socket: its modem lines drop by a command written to
// it, which a signal handler can do with write(2).
struct HeldPort {
  std::atomic<bool> taken{false};
  std::atomic<int> modemFd{-1};
  std::atomic<int> socketFd{-1};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "must be usable from a signal handler");
HeldPort heldPorts[SerialChannel::kMostHeldAtOnce];

// The slot a newly opened port is published in; -1 when every slot is taken
// (more channels open than the program ever opens: the port is then only
// released by its channel).
int publishHeldPort(int modemFd, int socketFd) {
  if (modemFd < 0 && socketFd < 0) return -1;  // nothing a handler could drop
  for (int slot = 0; slot < static_cast<int>(std::size(heldPorts)); ++slot) {
    bool free = false;
    if (!heldPorts[slot].taken.compare_exchange_strong(free, true)) continue;
    heldPorts[slot].modemFd.store(modemFd);
    heldPorts[slot].socketFd.store(socketFd);
    return slot;
  }
  return -1;
}

// Before the port's descriptors are closed, so that no handler reaches them.
void withdrawHeldPort(int slot) {
  if (slot < 0) return;
  heldPorts[slot].modemFd.store(-1);
  heldPorts[slot].socketFd.store(-1);
  heldPorts[slot].taken.store(false);
}

std::unique_ptr<SerialPort> portFor(const std::string& device, WireTrace* trace) {
  if (!isRfc2217Url(device)) return std::make_unique<TermiosPort>(device);
  std::string error;
  std::optional<NetworkAddress> address = parseRfc2217Url(device, error);
  // The command line lets none through.
  if (!address) failWith(FailureNumber::deviceUnavailable, Module::serial);
  auto port = std::make_unique<Rfc2217Port>(*address);
  port->setTrace(trace);
  return port;
}

// Waits until `ready` holds or channel time reaches `deadline`. (The
// analysis cannot follow a lock into the lambda it calls: the lambdas say
// themselves what they need.)
template <typename Ready>
bool waitUntil(ChannelShared& shared, MutexLock& lock, const ChannelClock& clock, Millis deadline,
               Ready ready) REQUIRES(shared.mutex) NO_THREAD_SAFETY_ANALYSIS {
  while (!ready()) {
    Millis left = deadline - clock.now();
    if (left <= Millis(0)) return false;
    shared.waitForChange(lock, clock.realFor(left));
  }
  return true;
}

// The time-out of the watched line that holds transmission: the shortest
// of those that are off.
Millis holdTimeout(const ChannelShared& shared, const ChannelSettings& settings) REQUIRES(shared.mutex) {
  int shortest = 0;
  auto consider = [&](bool on, int timeout) {
    if (!on && timeout > 0) shortest = shortest == 0 ? timeout : std::min(shortest, timeout);
  };
  consider(shared.lines.dsr, settings.dsrTimeoutMs);
  consider(shared.lines.cts, settings.ctsTimeoutMs);
  consider(shared.lines.carrier, settings.cdTimeoutMs);
  return Millis(shortest);
}

}  // namespace

void releasePortNow() noexcept {
  int error = errno;
  for (HeldPort& held : heldPorts) {
    int socket = held.socketFd.load();
    if (socket >= 0) {
      const auto& drop = Rfc2217Port::kDropModemLines;
      writeAll(socket, std::string_view(reinterpret_cast<const char*>(drop.data()), drop.size()), 0);
    }
    int fd = held.modemFd.load();
    if (fd >= 0) {
      int lines = TIOCM_DTR | TIOCM_RTS;
      ::ioctl(fd, TIOCMBIC, &lines);
      ::ioctl(fd, TIOCNXCL);
    }
  }
  errno = error;
}

// An open channel. All of it is the program's thread's but `shared`, which
// the worker shares under its mutex.
struct SerialChannel::State {
  ChannelSettings settings;
  std::unique_ptr<SerialPort> ownPort;
  SerialPort* port = nullptr;
  ChannelShared shared;
  std::unique_ptr<ChannelWorker> worker;
  bool open = false;
  int heldSlot = -1;  // where releasePortNow() finds the port
};

SerialChannel::SerialChannel(std::string firstPort) : firstPort_(std::move(firstPort)) {}

SerialChannel::SerialChannel(SerialPort& firstPort, ChannelClock clock)
    : injectedPort_(&firstPort), clock_(clock) {}

SerialChannel::~SerialChannel() { close(); }

bool SerialChannel::isOpen() const { return state_ && state_->open; }

void SerialChannel::open(std::string_view optionText) {
  if (state_) failWith(FailureNumber::fileAlreadyOpen, Module::serial);
  ChannelSettings settings = readOptionText(optionText);

  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>();
    // No other thread knows the state yet; the lock is for the analysis.
    MutexLock lock(state->shared.mutex);
    state->shared.received = ByteRing(settings.receiveQueueBytes);
    state->shared.toSend = ByteRing(settings.transmitQueueBytes);
  } catch (const std::bad_alloc&) {
    failWith(FailureNumber::outOfMemory, Module::serial);
  }
  state->settings = settings;

  // Only COM1 is there.
  if (settings.portNumber != 1) failWith(FailureNumber::deviceUnavailable, Module::serial);
  if (injectedPort_) {
    state->port = injectedPort_;
  } else {
    state->ownPort = portFor(firstPort_, trace_);
    state->port = state->ownPort.get();
  }
  state->port->open(settings);  // line set up, input thrown away
  state->port->setModemLines({.dtr = true, .rts = settings.rtsAsserted});

  state->worker = std::make_unique<ChannelWorker>(*state->port, state->shared, clock_, settings, trace_);
  state->worker->start();
  state->heldSlot = publishHeldPort(state->port->modemControlFd(),
                                    state->ownPort && isRfc2217Url(firstPort_)
                                        ? static_cast<Rfc2217Port&>(*state->ownPort).socketFd()
                                        : -1);
  state_ = std::move(state);

  if (settings.dsrTimeoutMs > 0) {
    MutexLock lock(state_->shared.mutex);
    Millis deadline = clock_.now() + Millis(settings.openTimeoutMs);
    state_->shared.watchLines = true;
    bool dsrOn = state_->shared.lines.dsr;
    if (!dsrOn) {
      lock.unlock();
      state_->worker->wake();
      lock.lock();
      waitUntil(state_->shared, lock, clock_, deadline, [&]() REQUIRES(state_->shared.mutex) {
        return state_->shared.lines.dsr || state_->shared.lost;
      });
      dsrOn = state_->shared.lines.dsr;
    }
    bool lost = state_->shared.lost && !dsrOn;
    state_->shared.watchLines = false;
    lock.unlock();
    if (lost) {
      // Nothing will come on again on a device that is gone.
      bool refused = state_->port->refusedByPeer();
      shutDown();
      if (refused)
        failWith(FailureNumber::fileAlreadyOpen, Module::serial,
                 {.reason = "the device server has it in use"});
      failWith(FailureNumber::deviceIoError, Module::serial, {.reason = "the line was lost"});
    }
    if (!dsrOn) {
      shutDown();
      failWith(FailureNumber::deviceTimeout, Module::serial, {.reason = "DSR stayed off"});
    }
  }
  state_->open = true;
}

void SerialChannel::sendLine(std::string_view bytes) {
  if (!isOpen()) failWith(FailureNumber::badFileNameOrNumber, Module::serial);
  std::string line;
  line.reserve(bytes.size() + 2);
  line.append(bytes);
  line.push_back(static_cast<char>(control::CR));
  if (state_->settings.lineFeedAfterCr) line.push_back(static_cast<char>(control::LF));
  handOver(line);
}

// The line goes into the transmit queue in one step when it fits and the
// watched lines are on, with one wake-up of the worker; the byte-by-byte
// rules (DSR looked at before each byte, room waited for) apply only at the
// points where the queue is full or DSR is off.
void SerialChannel::handOver(std::string_view line) {
  ChannelShared& shared = state_->shared;
  ChannelWorker& worker = *state_->worker;
  MutexLock lock(shared.mutex);
  std::size_t done = 0;
  // However the hand-over ends, the trace's line ends where it stopped.
  auto markLineEnd = [&]() REQUIRES(shared.mutex) {
    if (worker.tracing() && done > 0) shared.lineEnds.push_back(shared.handedOver);
  };
  // While this runs, the worker must follow DSR; and DSR is read afresh now
  // unless the worker has just looked, as it last read it maybe seconds ago.
  struct Watching {
    ChannelShared& shared;
    ~Watching() { shared.watchLines = false; }
  } watching{shared};
  if (shared.modemLines) {
    shared.watchLines = true;
    if (clock_.now() - shared.linesReadAt >= ChannelWorker::kLinePollInterval) {
      std::uint64_t seen = shared.lineReadings;
      lock.unlock();
      worker.wake();
      lock.lock();
      while (shared.lineReadings == seen && !shared.lost) shared.waitForChange(lock);
    }
  }
  while (done < line.size()) {
    if (shared.lost) return;  // nothing reaches a vanished device; the next receive says so
    if (shared.hold) {
      // Counted afresh for every byte and every wait.
      Millis deadline = clock_.now() + holdTimeout(shared, state_->settings);
      if (!waitUntil(shared, lock, clock_, deadline,
                     [&]() REQUIRES(shared.mutex) { return !shared.hold || shared.lost; })) {
        markLineEnd();
        failWith(FailureNumber::deviceTimeout, Module::serial, {.reason = "a watched modem line stayed off"});
      }
      continue;
    }
    if (shared.toSend.full()) {
      shared.waitForChange(lock);
      continue;
    }
    std::size_t count = std::min(line.size() - done, shared.toSend.capacity() - shared.toSend.size());
    for (std::size_t i = 0; i < count; ++i) shared.toSend.push(static_cast<std::uint8_t>(line[done + i]));
    done += count;
    shared.handedOver += count;
    if (done == line.size()) markLineEnd();
    lock.unlock();
    worker.wake();
    lock.lock();
  }
}

namespace {

// The marks are looked at before any byte is delivered: after a loss or a
// line error the next receive fails, though bytes are held.
void failOnMarks(ChannelShared& shared) REQUIRES(shared.mutex) {
  if (shared.lineFault) {
    shared.lineFault = false;
    shared.overflow = false;
    failWith(
        FailureNumber::deviceIoError, Module::serial,
        {.reason = shared.lost ? "the line was lost" : "an overrun, a framing or parity fault, or a break"});
  }
  if (shared.overflow) {
    shared.overflow = false;
    failWith(FailureNumber::communicationBufferOverflow, Module::serial);
  }
}

// Sleeps until the worker has more to tell, with `awaited` the byte a run
// waits for (-1: any byte). A lost device and a unit silent for the time-out
// since its last byte end the wait with their failures.
void awaitMore(ChannelShared& shared, const ChannelClock& clock, MutexLock& lock, Millis& deadline,
               int awaited) REQUIRES(shared.mutex) {
  if (shared.lost) failWith(FailureNumber::deviceIoError, Module::serial, {.reason = "the line was lost"});
  deadline = std::max(deadline, shared.lastArrival + Millis(SerialChannel::kSilenceMs));
  Millis left = deadline - clock.now();
  if (left <= Millis(0))
    failWith(FailureNumber::deviceTimeout, Module::serial,
             {.reason = "the unit sent nothing for 10 seconds"});
  static_assert(SerialChannel::kSilenceMs == 10000, "the reason above names the time-out");
  shared.awaited = awaited;
  shared.waitForChange(lock, clock.realFor(left));
  shared.awaited = -1;
}

}  // namespace

void SerialChannel::receiveWith(int awaited, const std::function<bool(ByteRing&)>& take) {
  if (!isOpen()) failWith(FailureNumber::badFileNameOrNumber, Module::serial);
  ChannelShared& shared = state_->shared;
  MutexLock lock(shared.mutex);
  Millis deadline = clock_.now() + Millis(kSilenceMs);
  for (;;) {
    failOnMarks(shared);
    if (take(shared.received)) return;
    awaitMore(shared, clock_, lock, deadline, awaited);
  }
}

std::uint8_t SerialChannel::receiveByte() {
  std::uint8_t byte = 0;
  receiveWith(-1, [&byte](ByteRing& held) {
    if (held.empty()) return false;
    byte = held.front();
    held.pop();
    return true;
  });
  return byte;
}

bool SerialChannel::receiveThrough(std::uint8_t last, std::string& into) {
  bool ended = false;
  receiveWith(last, [&](ByteRing& held) {
    std::size_t count = 0;
    while (count < held.size() && !ended) ended = held.at(count++) == last;
    // Half a queue is taken without its last byte, so that a long run never
    // fills the queue while its receiver sleeps.
    if (!ended && count < held.capacity() / 2) return false;
    for (std::size_t i = 0; i < count; ++i) into.push_back(static_cast<char>(held.at(i)));
    held.pop(count);
    return true;
  });
  return ended;
}

void SerialChannel::close() noexcept {
  if (!isOpen()) return;
  ChannelShared& shared = state_->shared;
  bool drained = false;
  {
    // Queued bytes may go out for as long as they keep going; a line held
    // off (DSR) or stalled for the DSR time-out is given up.
    Millis patience(state_->settings.dsrTimeoutMs > 0 ? state_->settings.dsrTimeoutMs : 1000);
    MutexLock lock(shared.mutex);
    shared.lastProgress = std::max(shared.lastProgress, clock_.now());
    // The worker follows DSR and the last byte's way out while this waits.
    shared.watchLines = true;
    lock.unlock();
    state_->worker->wake();
    lock.lock();
    for (;;) {
      if (shared.lost || (shared.toSend.empty() && !shared.busy)) break;
      Millis giveUpAt = shared.lastProgress + patience;
      Millis left = giveUpAt - clock_.now();
      if (left <= Millis(0)) break;
      shared.waitForChange(lock, clock_.realFor(left));
    }
    drained = !shared.lost && shared.toSend.empty() && !shared.busy;
    shared.watchLines = false;
  }
  // DTR must not drop under the last byte's stop bit.
  if (drained) state_->port->waitUntilSent();
  shutDown();
}

void SerialChannel::shutDown() noexcept {
  if (!state_) return;
  SerialPort& port = *state_->port;
  withdrawHeldPort(state_->heldSlot);
  port.setModemLines({.dtr = false, .rts = false});
  state_->worker->stop();
  port.close();  // drops what was never sent
  state_.reset();
}

}  // namespace mkq
