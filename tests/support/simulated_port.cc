/*
 * Stands in for a serial device by passing received bytes through a non-blocking pipe and keeping
 * sent bytes in a list with computed start times. The test-side calls put raw bytes, fault marks
 * and DSR reports into the pipe; read() takes them out and strips the reports. Nothing is
 * transmitted: write() plans when a byte would start, and outputPending(), waitUntilSent() and
 * close() compare that plan with the channel clock. One non-recursive mutex guards the state
 * shared with the test's thread, while the pipe is used without relying on it.
 */
#include "support/simulated_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace mkq {
namespace {

// Longer than the channel takes to look at the counts again.
constexpr ChannelClock::Millis kDeliveryDelay{30};

// A device server's report in the received data: a mark the line discipline
// never makes, taken out again by read().
constexpr char kReport[] = {'\xFF', '\x01'};

}  // namespace

SimulatedPort::SimulatedPort(const ChannelClock& clock, Kind kind) : clock_(clock), kind_(kind) {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    readEnd_ = UniqueFd(ends[0]);
    writeEnd_ = UniqueFd(ends[1]);
  }
  // DSR starts on. This entry lies before any ordinary channel time, so the lookup in dsrAt() has
  // a predecessor to step back to.
  dsrChanges_[-1e12] = true;
}

SimulatedPort::~SimulatedPort() {
  // A report still due holds up destruction until its time has come, since its thread uses this
  // object.
  for (std::thread& reporter : reporters_) reporter.join();
}

void SimulatedPort::setDsr(bool on) { setDsrAt(clock_.now(), on); }

void SimulatedPort::setDsrAt(Millis at, bool on) {
  {
    std::lock_guard lock(mutex_);
    // A new setting cancels those planned at or after its time: with changes at 50 and 100,
    // setting one at 70 leaves 50 and 70.
    dsrChanges_.erase(dsrChanges_.lower_bound(at.count()), dsrChanges_.end());
    dsrChanges_[at.count()] = on;
  }
  if (kind_ != Kind::deviceServer) return;
  if (at <= clock_.now()) return reportDsrChange();
  reporters_.emplace_back([this, at] {
    std::this_thread::sleep_for(clock_.realFor(at - clock_.now()));
    reportDsrChange();
  });
}

void SimulatedPort::reportDsrChange() { feed(std::string_view(kReport, sizeof kReport)); }

bool SimulatedPort::dsrAt(Millis at) const {
  std::lock_guard lock(mutex_);
  return std::prev(dsrChanges_.upper_bound(at.count()))->second;
}

void SimulatedPort::setCts(bool on) {
  std::lock_guard lock(mutex_);
  cts_ = on;
}

void SimulatedPort::setCarrier(bool on) {
  std::lock_guard lock(mutex_);
  carrier_ = on;
}

// Takes no lock, because write() calls it with the mutex already held. After a hang-up the bytes
// are dropped.
void SimulatedPort::feed(std::string_view raw) {
  if (writeEnd_) [[maybe_unused]]
    auto ignored = ::write(writeEnd_.get(), raw.data(), raw.size());
}

void SimulatedPort::receive(std::string_view bytes) {
  std::string raw;
  for (char c : bytes) {
    raw.push_back(c);
    if (static_cast<std::uint8_t>(c) == 0xFF) raw.push_back(c);  // a data FF comes doubled
  }
  feed(raw);
}

// A driver counts the fault as it happens and marks the byte in the data,
// which reaches the reader a little later.
void SimulatedPort::receiveWithFramingFault(std::uint8_t byte) {
  {
    std::lock_guard lock(mutex_);
    ++counts_.frame;
  }
  std::this_thread::sleep_for(clock_.realFor(kDeliveryDelay));
  feed(std::string{'\xFF', '\0', static_cast<char>(byte)});
}

void SimulatedPort::receiveBreak() {
  {
    std::lock_guard lock(mutex_);
    ++counts_.breaks;
  }
  std::this_thread::sleep_for(clock_.realFor(kDeliveryDelay));
  // The same three bytes as a framing fault on a zero byte; only the counter that went up tells
  // the two apart.
  feed(std::string{'\xFF', '\0', '\0'});
}

void SimulatedPort::overrun() {
  std::lock_guard lock(mutex_);
  ++counts_.overrun;
}

// Bytes already in the pipe can still be read; after them read() returns lost.
void SimulatedPort::hangUp() { writeEnd_.reset(); }

void SimulatedPort::answerWhenSent(std::uint8_t byte, std::string reply) {
  std::lock_guard lock(mutex_);
  answers_[byte] = std::move(reply);
}

std::vector<SimulatedPort::SentByte> SimulatedPort::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::string SimulatedPort::sentBytes() const {
  std::string bytes;
  for (const SentByte& b : sent()) bytes.push_back(static_cast<char>(b.value));
  return bytes;
}

SimulatedPort::ModemLines SimulatedPort::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<SimulatedPort::ModemLines> SimulatedPort::lineHistory() const {
  std::lock_guard lock(mutex_);
  return history_;
}

bool SimulatedPort::isOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void SimulatedPort::open(const ChannelSettings& settings) {
  std::lock_guard lock(mutex_);
  // Start bit, data, optional parity and stop bits: 8 data bits, no parity and 1 stop bit make 10
  // bits, about 1.04 ms at 9600 baud.
  int bits = 1 + settings.dataBits + (settings.parity == Parity::none ? 0 : 1) + settings.stopBits;
  characterTime_ = Millis(1000.0 * bits / settings.speed);
  // What arrived before the open is thrown away.
  char scrap[256];
  while (::read(readEnd_.get(), scrap, sizeof scrap) > 0) {
  }
  open_ = true;
}

void SimulatedPort::close() noexcept {
  std::lock_guard lock(mutex_);
  // The bytes not yet started are dropped, as a flush on close does.
  Millis now = clock_.now();
  std::erase_if(sent_, [&](const SentByte& b) { return b.startedAt > now; });
  open_ = false;
}

ReadOutcome SimulatedPort::read(std::uint8_t* into, std::size_t room, std::size_t& got) {
  got = 0;
  // A byte held from the read before may come out as two.
  std::uint8_t raw[4096];
  if (room < 2) return ReadOutcome::nothing;
  // One place is kept back for an FF held from the last read: with room 4, three raw bytes after a
  // held FF give at most four.
  ssize_t n = ::read(readEnd_.get(), raw, std::min(room - 1, sizeof raw));
  if (n == 0) return ReadOutcome::lost;
  if (n < 0) return ReadOutcome::nothing;
  // Reports come out; marks and doubled FFs stay as they are.
  for (ssize_t i = 0; i < n; ++i) {
    std::uint8_t byte = raw[i];
    if (afterFf_) {
      afterFf_ = false;
      if (byte == static_cast<std::uint8_t>(kReport[1])) continue;
      into[got++] = 0xFF;
      into[got++] = byte;
    } else if (byte == 0xFF) {
      // Held until the next byte shows what it begins, even across reads: FF 01 vanishes, while FF
      // FF and FF 00 pass through whole.
      afterFf_ = true;
    } else {
      into[got++] = byte;
    }
  }
  // Input made up only of reports yields nothing, although the pipe was readable.
  return got > 0 ? ReadOutcome::bytes : ReadOutcome::nothing;
}

std::optional<std::size_t> SimulatedPort::write(const std::uint8_t* bytes, std::size_t count) {
  std::lock_guard lock(mutex_);
  Millis now = clock_.now();
  for (std::size_t i = 0; i < count; ++i) {
    // A byte starts when the line is free: three written at 100 ms with 1.04 ms characters start
    // at 100, 101.04 and 102.08.
    Millis start = std::max(now, lineFreeAt_);
    sent_.push_back({bytes[i], start});
    lineFreeAt_ = start + characterTime_;
    if (auto answer = answers_.find(bytes[i]); answer != answers_.end()) feed(answer->second);
  }
  return count;
}

std::size_t SimulatedPort::outputPending() {
  std::lock_guard lock(mutex_);
  Millis now = clock_.now();
  // A byte already begun no longer counts as pending, though its last bit may still be on the way.
  return static_cast<std::size_t>(
      std::count_if(sent_.begin(), sent_.end(), [&](const SentByte& b) { return b.startedAt > now; }));
}

void SimulatedPort::waitUntilSent() {
  Millis lineFree;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the sleep runs without the mutex; bytes written during the wait do not extend
    // it.
    lineFree = lineFreeAt_;
  }
  for (Millis now = clock_.now(); now < lineFree; now = clock_.now())
    std::this_thread::sleep_for(clock_.realFor(lineFree - now));
}

void SimulatedPort::setModemLines(ModemControl lines) {
  std::lock_guard lock(mutex_);
  lines_ = {lines.dtr, lines.rts};
  history_.push_back(lines_);
}

ModemStatus SimulatedPort::modemStatus() {
  // Must come before the lock, as dsrAt() takes the same mutex.
  bool dsr = dsrAt(clock_.now());
  std::lock_guard lock(mutex_);
  return ModemStatus{dsr, cts_, carrier_};
}

std::optional<LineFaultCounts> SimulatedPort::faultCounts() {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace mkq
