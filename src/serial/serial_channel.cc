#include "serial/serial_channel.h"

#include <poll.h>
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
#include "serial/wire_trace.h"

namespace mkq {
namespace {

using Millis = ChannelClock::Millis;

// The ports the open channels hold, for releasePortNow(): one slot per
// channel, as many channels may be open at once (a plan's run on several
// units). A slot holds what the port's own ReleaseInHandler says: the
// descriptor of its modem lines and, for a port whose far end is told by
// commands, the descriptor and the command that drop them.
struct HeldPort {
  std::atomic<bool> taken{false};
  std::atomic<int> modemFd{-1};
  std::atomic<int> commandFd{-1};  // stored after the command, taken back first
  std::atomic<const std::uint8_t*> command{nullptr};
  std::atomic<std::size_t> commandSize{0};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<const std::uint8_t*>::is_always_lock_free &&
                  std::atomic<std::size_t>::is_always_lock_free,
              "must be usable from a signal handler");
HeldPort heldPorts[SerialChannel::kMostHeldAtOnce];

// The slot a newly opened port is published in; -1 when every slot is taken
// (more channels open than the program ever opens: the port is then only
// released by its channel).
int publishHeldPort(const ReleaseInHandler& release) {
  if (release.modemFd < 0 && release.commandFd < 0) return -1;  // nothing a handler could drop
  for (int slot = 0; slot < static_cast<int>(std::size(heldPorts)); ++slot) {
    HeldPort& held = heldPorts[slot];
    bool free = false;
    if (!held.taken.compare_exchange_strong(free, true)) continue;
    held.modemFd.store(release.modemFd);
    held.commandSize.store(release.dropCommand.size());
    held.command.store(release.dropCommand.data());
    held.commandFd.store(release.commandFd);
    return slot;
  }
  return -1;
}

// Before the port's descriptors are closed, so that no handler reaches them.
void withdrawHeldPort(int slot) {
  if (slot < 0) return;
  HeldPort& held = heldPorts[slot];
  held.modemFd.store(-1);
  held.commandFd.store(-1);
  held.command.store(nullptr);
  held.commandSize.store(0);
  held.taken.store(false);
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

// A wait sleeps no longer than this at a time, so that a thread held up far
// past what it asked for is noticed (below).
constexpr Millis kLongestSleep{250};
// A thread that wakes this much later than it asked was not running: the
// process was stopped (Ctrl-Z, SIGSTOP) or the machine could not run it.
// That time counts neither as the unit's silence nor as DSR's absence.
constexpr std::chrono::milliseconds kHeldUp{100};

// Sleeps until the worker tells of a change or `left` has passed, a slice
// of it at most. The result: the channel time this thread was held up
// beyond what it asked, which the caller adds to its deadline.
Millis doze(ChannelShared& shared, MutexLock& lock, const ChannelClock& clock, Millis left)
    REQUIRES(shared.mutex) {
  auto asked = clock.realFor(std::min(left, kLongestSleep));
  auto before = std::chrono::steady_clock::now();
  shared.waitForChange(lock, asked);
  auto late = std::chrono::steady_clock::now() - before - asked;
  return late > kHeldUp ? clock.channelFor(late) : Millis(0);
}

// Has the worker take what the port holds and read the modem lines now, and
// waits until it has: a time-out is judged on what the line has, not on
// what the worker last saw (bytes that came while the process was stopped
// wait in the port until it looks). (The analysis cannot follow the lock
// through the wait that lets it go.)
void lookAgain(ChannelShared& shared, ChannelWorker& worker, MutexLock& lock)
    REQUIRES(shared.mutex) NO_THREAD_SAFETY_ANALYSIS {
  std::uint64_t asked = ++shared.looksAsked;
  lock.unlock();
  worker.wake();
  lock.lock();
  while (shared.looksDone < asked && !shared.lost) shared.waitForChange(lock);
}

// Waits until `ready` holds; false once `patience` of channel time has
// passed without it, time held up not counted, and a last look at the line
// has not brought it either. (The analysis cannot follow a lock into the
// lambda it calls: the lambdas say themselves what they need.)
template <typename Ready>
bool awaitUntil(ChannelShared& shared, ChannelWorker& worker, MutexLock& lock, const ChannelClock& clock,
                Millis patience, Ready ready) REQUIRES(shared.mutex) NO_THREAD_SAFETY_ANALYSIS {
  Millis deadline = clock.now() + patience;
  bool looked = false;
  while (!ready()) {
    Millis left = deadline - clock.now();
    if (left > Millis(0)) {
      deadline += doze(shared, lock, clock, left);
    } else if (looked) {
      return false;
    } else {
      lookAgain(shared, worker, lock);
      looked = true;
    }
  }
  return true;
}

// Set while the program's thread waits for bytes to leave, so that the
// worker tells it of each one only then.
struct AwaitingProgress {
  explicit AwaitingProgress(ChannelShared& shared) REQUIRES(shared.mutex) : shared_(shared) {
    shared_.awaitsProgress = true;
  }
  ~AwaitingProgress() NO_THREAD_SAFETY_ANALYSIS { shared_.awaitsProgress = false; }  // the lock is held
  AwaitingProgress(const AwaitingProgress&) = delete;
  AwaitingProgress& operator=(const AwaitingProgress&) = delete;

 private:
  ChannelShared& shared_;
};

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
    int commandFd = held.commandFd.load();
    const std::uint8_t* command = held.command.load();
    if (commandFd >= 0 && command != nullptr)
      writeAll(commandFd, std::string_view(reinterpret_cast<const char*>(command), held.commandSize.load()),
               0);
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
  // The port's one writer, chosen at open: this thread for a port that
  // takes a line whole (writeLine), the worker for one whose bytes it paces
  // (queueLine).
  void (SerialChannel::*send)(std::string_view line) = nullptr;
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
  SerialPort& port = *state->port;
  port.open(settings);  // line set up, input thrown away
  // Published at once, so that a signal from here on gives the port back.
  const int heldSlot = publishHeldPort(port.releaseInHandler());
  // A port with modem lines of its own gets its bytes one per character
  // time, each only while DSR is on; any other takes a line whole.
  const PortWriter writer =
      port.hasModemLines() && !port.remoteLine() ? PortWriter::paced : PortWriter::direct;
  state->send = writer == PortWriter::paced ? &SerialChannel::queueLine : &SerialChannel::writeLine;
  state->shared.trace = trace_;

  // A port set up but without its worker is let go at once, lines down,
  // and taken out of the signal path's reach before it closes.
  auto letGo = [&port, heldSlot] {
    withdrawHeldPort(heldSlot);
    port.setModemLines({.dtr = false, .rts = false});
    port.close();
  };
  try {
    port.setModemLines({.dtr = true, .rts = settings.rtsAsserted});
    state->worker = std::make_unique<ChannelWorker>(port, state->shared, clock_, settings, writer);
    state->worker->start();
  } catch (const std::bad_alloc&) {
    letGo();
    failWith(FailureNumber::outOfMemory, Module::serial);
  } catch (...) {
    letGo();
    throw;
  }
  state->heldSlot = heldSlot;
  state_ = std::move(state);

  if (settings.dsrTimeoutMs > 0) {
    ChannelShared& shared = state_->shared;
    MutexLock lock(shared.mutex);
    shared.watchLines = true;
    bool dsrOn = shared.lines.dsr;
    if (!dsrOn) {
      lock.unlock();
      state_->worker->wake();
      lock.lock();
      awaitUntil(shared, *state_->worker, lock, clock_, Millis(settings.openTimeoutMs),
                 [&]() REQUIRES(shared.mutex) { return shared.lines.dsr || shared.lost; });
      dsrOn = shared.lines.dsr;
    }
    bool lost = shared.lost && !dsrOn;
    shared.watchLines = false;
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

std::string SerialChannel::sendLine(std::string_view bytes) {
  if (!isOpen()) failWith(FailureNumber::badFileNameOrNumber, Module::serial);
  std::string line;
  line.reserve(bytes.size() + 2);
  line.append(bytes);
  line.push_back(static_cast<char>(control::CR));
  if (state_->settings.lineFeedAfterCr) line.push_back(static_cast<char>(control::LF));
  (this->*state_->send)(line);
  return line;
}

namespace {

// While a line is handed over the worker follows the modem lines, so that
// a wait for DSR sees it come back.
struct WatchingLines {
  explicit WatchingLines(ChannelShared& shared) REQUIRES(shared.mutex) : shared_(shared) {
    shared_.watchLines = shared_.modemLines;
  }
  ~WatchingLines() NO_THREAD_SAFETY_ANALYSIS { shared_.watchLines = false; }  // the lock is held
  WatchingLines(const WatchingLines&) = delete;
  WatchingLines& operator=(const WatchingLines&) = delete;

 private:
  ChannelShared& shared_;
};

// Waits until every watched line is on again, at most the time-out of the
// one that holds the line, counted afresh for every wait; false when it did
// not come on in time.
bool linesBackInTime(ChannelShared& shared, ChannelWorker& worker, MutexLock& lock, const ChannelClock& clock,
                     const ChannelSettings& settings) REQUIRES(shared.mutex) {
  return awaitUntil(shared, worker, lock, clock, holdTimeout(shared, settings),
                    [&]() REQUIRES(shared.mutex) { return !shared.hold || shared.lost; });
}

[[noreturn]] void failLineHeld() {
  failWith(FailureNumber::deviceTimeout, Module::serial, {.reason = "a watched modem line stayed off"});
}

// Sleeps until the port has room for more, with the lock let go; false when
// the port is gone. (The analysis cannot follow the lock through the wait
// that lets it go.)
bool waitForRoom(SerialPort& port, MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS {
  lock.unlock();
  pollfd room{port.pollFd(), POLLOUT, 0};
  int ready = ::poll(&room, 1, static_cast<int>(kLongestSleep.count()));
  lock.lock();
  return !(ready > 0 && (room.revents & (POLLHUP | POLLERR | POLLNVAL)));
}

}  // namespace

// This thread is the port's only writer: each part of the line goes to the
// port and to the trace in one hold of the mutex, so that the worker records
// what comes back after it. A device server's DSR holds a line back only
// before its first byte and while the port has no room: once on, the line
// goes whole.
void SerialChannel::writeLine(std::string_view line) {
  ChannelShared& shared = state_->shared;
  SerialPort& port = *state_->port;
  MutexLock lock(shared.mutex);
  WatchingLines watching(shared);
  std::size_t done = 0;
  while (done < line.size() && !shared.lost) {  // nothing reaches a vanished device; the next receive says so
    if (shared.hold && !linesBackInTime(shared, *state_->worker, lock, clock_, state_->settings))
      failLineHeld();
    std::string_view rest = line.substr(done);
    std::optional<std::size_t> taken =
        port.write(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    if (!taken) {
      shared.lost = shared.lineFault = true;
      return;
    }
    if (*taken > 0) {
      shared.traceSent(rest.substr(0, *taken));
      shared.lastProgress = clock_.now();
      done += *taken;
    }
    if (done < line.size() && !waitForRoom(port, lock)) return;
  }
}

// The worker is the port's only writer. The line goes into the transmit
// queue in one step when it fits and the watched lines are on, with one
// wake-up of the worker; the byte-by-byte rules (DSR looked at before each
// byte, room waited for) apply only at the points where the queue is full or
// DSR is off.
void SerialChannel::queueLine(std::string_view line) {
  ChannelShared& shared = state_->shared;
  ChannelWorker& worker = *state_->worker;
  MutexLock lock(shared.mutex);
  WatchingLines watching(shared);
  // DSR is read afresh now unless the worker has just looked, as it last
  // read it maybe seconds ago.
  if (clock_.now() - shared.linesReadAt >= ChannelWorker::kLinePollInterval) lookAgain(shared, worker, lock);
  std::size_t done = 0;
  bool queued = false;                          // of this line, for the trace to end it where it stopped
  while (done < line.size() && !shared.lost) {  // nothing reaches a vanished device; the next receive says so
    if (shared.hold) {
      if (linesBackInTime(shared, worker, lock, clock_, state_->settings)) continue;
      if (queued && shared.trace) shared.lineEnds.push_back(shared.handedOver);
      failLineHeld();
    }
    if (shared.toSend.full()) {
      AwaitingProgress awaiting(shared);
      shared.waitForChange(lock);
      continue;
    }
    std::size_t count = std::min(line.size() - done, shared.toSend.capacity() - shared.toSend.size());
    for (std::size_t i = 0; i < count; ++i) shared.toSend.push(static_cast<std::uint8_t>(line[done + i]));
    done += count;
    queued = true;
    shared.handedOver += count;
    if (done == line.size() && shared.trace) shared.lineEnds.push_back(shared.handedOver);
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

}  // namespace

// The silence is counted from the later of the receive's start and the
// unit's last byte; time the process was held up does not count, and a
// unit is given up only once the worker has looked at the line again.
void SerialChannel::receiveWith(int awaited, const std::function<bool(ByteRing&)>& take) {
  if (!isOpen()) failWith(FailureNumber::badFileNameOrNumber, Module::serial);
  ChannelShared& shared = state_->shared;
  MutexLock lock(shared.mutex);
  Millis deadline = clock_.now() + Millis(kSilenceMs);
  bool looked = false;
  for (;;) {
    failOnMarks(shared);
    if (take(shared.received)) return;
    if (shared.lost) failWith(FailureNumber::deviceIoError, Module::serial, {.reason = "the line was lost"});
    deadline = std::max(deadline, shared.lastArrival + Millis(kSilenceMs));
    Millis left = deadline - clock_.now();
    if (left > Millis(0)) {
      looked = false;
      shared.awaited = awaited;
      deadline += doze(shared, lock, clock_, left);
      shared.awaited = -1;
    } else if (!looked) {
      lookAgain(shared, *state_->worker, lock);
      looked = true;
    } else {
      static_assert(kSilenceMs == 10000, "the reason below names the time-out");
      failWith(FailureNumber::deviceTimeout, Module::serial,
               {.reason = "the unit sent nothing for 10 seconds"});
    }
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
    MutexLock lock(shared.mutex);
    auto allGone = [&]() REQUIRES(shared.mutex) { return shared.toSend.empty() && !shared.busy; };
    if (!shared.lost && !allGone()) {
      // Queued bytes may go out for as long as they keep going; a line held
      // off (DSR) or stalled for the DSR time-out is given up, time held up
      // not counted, once a last look at the line has not moved it either.
      Millis patience(state_->settings.dsrTimeoutMs > 0 ? state_->settings.dsrTimeoutMs : 1000);
      shared.lastProgress = std::max(shared.lastProgress, clock_.now());
      // The worker follows DSR and the last byte's way out while this waits.
      shared.watchLines = true;
      AwaitingProgress awaiting(shared);
      lock.unlock();
      state_->worker->wake();
      lock.lock();
      Millis heldUp{0};
      bool looked = false;
      while (!shared.lost && !allGone()) {
        Millis left = shared.lastProgress + patience + heldUp - clock_.now();
        if (left > Millis(0)) {
          looked = false;
          heldUp += doze(shared, lock, clock_, left);
        } else if (!looked) {
          lookAgain(shared, *state_->worker, lock);
          looked = true;
        } else {
          break;
        }
      }
      shared.watchLines = false;
    }
    drained = !shared.lost && allGone();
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
