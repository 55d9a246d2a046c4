#include "serial/channel_worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/failure.h"
#include "serial/wire_trace.h"

namespace mkq {
namespace {

using Millis = ChannelClock::Millis;

Millis characterTimeOf(const ChannelSettings& settings) {
  int bits = 1 + settings.dataBits + (settings.parity == Parity::none ? 0 : 1) + settings.stopBits;
  return Millis(1000.0 * bits / settings.speed);
}

timespec timespecOf(std::chrono::steady_clock::duration span) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

void ChannelShared::traceSent(std::string_view bytes) {
  if (trace) trace->sent(bytes);
}

void ChannelShared::traceReceived(std::string_view bytes) {
  if (trace) trace->received(bytes);
}

ChannelWorker::ChannelWorker(SerialPort& port, ChannelShared& shared, const ChannelClock& clock,
                             const ChannelSettings& settings, PortWriter writer)
    : port_(port),
      shared_(shared),
      clock_(clock),
      settings_(settings),
      writer_(writer),
      readsInWait_(writer == PortWriter::direct && port.waitsInRead()),
      characterTime_(characterTimeOf(settings)) {}

bool ChannelWorker::watchedLinesOn(const ModemStatus& lines, const ChannelSettings& settings) {
  return (settings.dsrTimeoutMs == 0 || lines.dsr) && (settings.ctsTimeoutMs == 0 || lines.cts) &&
         (settings.cdTimeoutMs == 0 || lines.carrier);
}

void ChannelWorker::start() {
  // Without its wake-up the worker could be told nothing, not even to stop.
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) failWith(FailureNumber::outOfMemory, Module::serial, {.systemError = errno});
  wakeFd_ = UniqueFd(wakeFd);
  counts_ = port_.faultCounts();
  ModemStatus lines = port_.hasModemLines() ? port_.modemStatus() : ModemStatus{};
  {
    MutexLock lock(shared_.mutex);
    shared_.lines = lines;
    shared_.hold = !watchedLinesOn(lines, settings_);
    shared_.modemLines = port_.hasModemLines();
    shared_.linesReadAt = clock_.now();
    stopping_ = false;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    wakeFd_.reset();
    failWith(FailureNumber::outOfMemory, Module::serial,
             {.reason = "no thread could be started for the line (a limit of processes or memory)"});
  }
}

void ChannelWorker::stop() noexcept {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(shared_.mutex);
    stopping_ = true;
  }
  wake();
  thread_.join();
  wakeFd_.reset();
}

void ChannelWorker::wake() noexcept {
  std::uint64_t one = 1;
  if (wakeFd_) [[maybe_unused]]
    auto ignored = ::write(wakeFd_.get(), &one, sizeof one);
}

void ChannelWorker::run() {
  while (waitForEvents()) {
    takeInput();
    followLines();
    sendQueued();
    reportLook();
    // Told with the mutex free, so that the woken thread does not at once
    // block on it again.
    if (notify_) shared_.changed.notify();
    notify_ = false;
  }
  MutexLock lock(shared_.mutex);
  flushTracedOutput();
}

bool ChannelWorker::followingLines() const {
  return shared_.modemLines && !portGone_ && (shared_.watchLines || shared_.busy || !shared_.toSend.empty());
}

// Sleeps until something is due: input, a wake-up from the program's
// thread, the next byte's slot on a paced line, or the next look at the
// modem lines while they matter. With nothing due it sleeps without end.
// While a run comes in it does not sleep here at all: the next round's
// read waits for the run's next byte, one call for each byte where a poll
// and a read would be two, and each byte still taken as it arrives. A look
// asked or a stop is seen when that read returns, a tenth of a second at
// the most.
bool ChannelWorker::waitForEvents() {
  std::optional<Millis> wait;
  {
    MutexLock lock(shared_.mutex);
    if (stopping_) return false;
    if (runComesIn_ && shared_.looksAsked == shared_.looksDone) {
      readInWait_ = readable_ = true;
      hungUp_ = false;
      return true;
    }
    if (followingLines()) wait = kLinePollInterval;
    // Only a paced writer queues anything.
    bool sendable = !shared_.toSend.empty() && !shared_.hold && !wantWrite_;
    bool settling = shared_.busy && shared_.toSend.empty() && shared_.watchLines;
    if (!portGone_ && (sendable || settling)) {
      // The next byte may go when this one has had its character time; when
      // that has passed and the driver still holds it, look again soon.
      Millis untilSlot = lastHandOver_ + characterTime_ - clock_.now();
      Millis soon = untilSlot > Millis(0) ? untilSlot : characterTime_ / 4;
      wait = wait ? std::min(*wait, soon) : soon;
    }
  }
  std::array<pollfd, 2> fds{};
  fds[0] = {wakeFd_.get(), POLLIN, 0};
  fds[1] = {portGone_ ? -1 : port_.pollFd(), static_cast<short>(POLLIN | (wantWrite_ ? POLLOUT : 0)), 0};
  timespec timeout{};
  if (wait) timeout = timespecOf(clock_.realFor(*wait));
  ::ppoll(fds.data(), fds.size(), wait ? &timeout : nullptr, nullptr);

  readable_ = (fds[1].revents & POLLIN) != 0;
  hungUp_ = (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  if (fds[1].revents & POLLOUT) wantWrite_ = false;
  if (fds[0].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto ignored = ::read(wakeFd_.get(), &count, sizeof count);
    // A look is asked before the wake-up: taken after the poll, it is done
    // by this round, whatever the poll saw.
    MutexLock lock(shared_.mutex);
    looking_ = shared_.looksAsked > shared_.looksDone ? shared_.looksAsked : 0;
  }
  return true;
}

void ChannelWorker::reportLook() {
  if (looking_ == 0) return;
  MutexLock lock(shared_.mutex);
  shared_.looksDone = std::max(shared_.looksDone, looking_);
  looking_ = 0;
  notify_ = true;
}

void ChannelWorker::takeInput() {
  if (portGone_ || !(readable_ || hungUp_ || looking_)) return;
  std::array<std::uint8_t, 4096> raw;
  for (bool waiting = readInWait_;; waiting = false) {
    std::size_t got = 0;
    ReadOutcome outcome =
        waiting ? port_.readWaiting(raw.data(), raw.size(), got) : port_.read(raw.data(), raw.size(), got);
    if (outcome == ReadOutcome::lost) return markLost();
    if (outcome == ReadOutcome::nothing) {
      runComesIn_ = false;  // a pause in the run, or the line lost: the poll tells
      break;
    }
    // Faults the driver only counts (an overrun) happened before these bytes
    // were read: they must be marked before the bytes can be delivered.
    followFaultCounts();
    // At once: a receive may be waiting for these.
    if (deliver(raw.data(), got)) shared_.changed.notify();
    if (got < raw.size()) break;
  }
  readInWait_ = false;
  if (hungUp_) markLost();
}

// Takes read bytes into the receive queue; true when a receive waiting must
// be told now. A receive of a run sleeps on until its last byte is there,
// unless the queue fills or a fault is to be told.
bool ChannelWorker::deliver(const std::uint8_t* raw, std::size_t count) {
  std::string traced;
  bool awaitedCame = false;
  MutexLock lock(shared_.mutex);
  for (std::size_t i = 0; i < count; ++i) {
    FaultMarkDecoder::Byte byte = decoder_.take(raw[i]);
    if (!byte.present) continue;
    if (shared_.trace) traced.push_back(static_cast<char>(byte.value));
    if (byte.value == shared_.awaited) awaitedCame = true;
    if (byte.faulty) ++markedFaults_;
    if (shared_.received.full()) {
      shared_.overflow = true;
    } else {
      shared_.received.push(byte.value);
    }
  }
  reportFaults();
  shared_.lastArrival = clock_.now();
  if (!traced.empty()) {
    // What went out before these bytes came in stands before them.
    flushTracedOutput();
    shared_.traceReceived(traced);
  }
  runComesIn_ = readsInWait_ && shared_.awaited >= 0 && !awaitedCame;
  return shared_.awaited < 0 || awaitedCame || shared_.lineFault || shared_.overflow ||
         shared_.received.size() >= shared_.received.capacity() / 2;
}

void ChannelWorker::markLost() {
  portGone_ = true;
  runComesIn_ = false;
  MutexLock lock(shared_.mutex);
  shared_.lost = true;
  shared_.lineFault = true;
  // Nothing queued can leave any more.
  shared_.toSend.clear();
  shared_.busy = false;
  notify_ = true;
}

// A device server's reports of the lines come in with the data: they are
// taken after every read, and cost no request of their own.
void ChannelWorker::followLines() {
  if (portGone_ || !port_.hasModemLines()) return;
  bool reportsCame = port_.remoteLine() && (readable_ || looking_);
  if (!reportsCame && !looking_) {
    MutexLock lock(shared_.mutex);
    if (!followingLines()) return;
  }
  ModemStatus lines = port_.modemStatus();
  MutexLock lock(shared_.mutex);
  shared_.linesReadAt = clock_.now();
  if (lines.dsr == shared_.lines.dsr && lines.cts == shared_.lines.cts &&
      lines.carrier == shared_.lines.carrier)
    return;
  shared_.lines = lines;
  shared_.hold = !watchedLinesOn(lines, settings_);
  notify_ = true;
}

void ChannelWorker::followFaultCounts() {
  if (portGone_ || !counts_) return;
  std::optional<LineFaultCounts> now = port_.faultCounts();
  if (!now || *now == *counts_) return;
  bool overrun = now->overrun != counts_->overrun || now->bufferOverrun != counts_->bufferOverrun;
  countedFaults_ += (now->frame - counts_->frame) + (now->breaks - counts_->breaks);
  counts_ = now;
  MutexLock lock(shared_.mutex);
  // An overrun never shows in the data: the counts are all there is of it.
  if (overrun) shared_.lineFault = true;
  reportFaults();
  notify_ = true;
}

void ChannelWorker::reportFaults() {
  std::uint64_t seen = std::max(markedFaults_, countedFaults_);
  if (seen > reportedFaults_) shared_.lineFault = true;
  reportedFaults_ = std::max(reportedFaults_, seen);
}

// Only a paced writer queues bytes for the worker: a direct one writes them
// itself.
void ChannelWorker::sendQueued() {
  if (portGone_ || writer_ == PortWriter::direct) return;
  MutexLock lock(shared_.mutex);
  if (!shared_.hold && !shared_.toSend.empty() && !sendPaced()) {
    lock.unlock();
    return markLost();
  }
  settleBusy();
}

// A port with modem lines gets one byte at a time, each only when the one
// before has left the driver and had its character time: no byte can then be
// started from the driver's own buffer after DSR has gone off.
bool ChannelWorker::sendPaced() {
  Millis now = clock_.now();
  if (now - lastHandOver_ < characterTime_ || port_.outputPending() > 0) return true;
  std::uint8_t byte = shared_.toSend.front();
  std::optional<std::size_t> taken = port_.write(&byte, 1);
  if (!taken) return false;
  if (*taken == 0) {
    wantWrite_ = true;
    return true;
  }
  wrote(1);
  lastHandOver_ = now;
  shared_.lastProgress = now;
  if (shared_.awaitsProgress) notify_ = true;
  return true;
}

// The oldest `count` queued bytes have gone to the device.
void ChannelWorker::wrote(std::size_t count) {
  if (shared_.trace) traceSent(count);
  shared_.toSend.pop(count);
  shared_.busy = true;
}

// Sent bytes are recorded on this thread as they go to the device, on the
// clock reception is recorded on, so the trace keeps the order of the wire.
void ChannelWorker::traceSent(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) tracedOut_.push_back(static_cast<char>(shared_.toSend.at(i)));
  written_ += count;
  while (!shared_.lineEnds.empty() && shared_.lineEnds.front() <= written_) {
    std::size_t length = static_cast<std::size_t>(shared_.lineEnds.front() - traced_);
    shared_.lineEnds.pop_front();
    if (length == 0) continue;
    shared_.traceSent(std::string_view(tracedOut_).substr(0, length));
    tracedOut_.erase(0, length);
    traced_ += length;
  }
}

// A line cut into parts by bytes that came in meanwhile, or left unfinished.
void ChannelWorker::flushTracedOutput() {
  if (tracedOut_.empty()) return;
  shared_.traceSent(tracedOut_);
  traced_ += tracedOut_.size();
  tracedOut_.clear();
}

void ChannelWorker::settleBusy() {
  if (!shared_.busy || !shared_.toSend.empty()) return;
  if (clock_.now() - lastHandOver_ < characterTime_ || port_.outputPending() > 0) return;
  shared_.busy = false;
  if (shared_.awaitsProgress) notify_ = true;
}

}  // namespace mkq
