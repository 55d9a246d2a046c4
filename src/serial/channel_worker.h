// The channel's background work: takes received bytes into the receive
// queue, starts queued bytes on the line, follows DSR and line faults. It and
// the program's thread share ChannelShared under its one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "serial/byte_ring.h"
#include "serial/change_signal.h"
#include "serial/channel_clock.h"
#include "serial/fault_marks.h"
#include "serial/option_text.h"
#include "serial/serial_port.h"

namespace mkq {

class WireTrace;

struct ChannelShared {
  std::mutex mutex;
  ChangeSignal changed;  // any item below changed

  // Releases the lock until the worker tells of a change or `atMost` has
  // passed; the caller looks at what it waits for again.
  void waitForChange(std::unique_lock<std::mutex>& lock,
                     std::chrono::nanoseconds atMost = std::chrono::hours(1)) {
    std::uint32_t seen = changed.count();
    lock.unlock();
    changed.waitFor(seen, atMost);
    lock.lock();
  }

  ByteRing received;
  ByteRing toSend;
  bool busy = false;       // a byte is on its way out
  bool hold = false;       // a watched line is off: no new byte is started
  bool overflow = false;   // a received byte was dropped, the queue being full
  bool lineFault = false;  // overrun, framing fault or break since the last receive
  bool lost = false;       // the device hung up or failed
  // The byte a receive of a run sleeps for (-1: none, every byte wakes it).
  int awaited = -1;
  ChannelClock::Millis lastArrival{};   // when bytes last came in
  ModemStatus lines;                    // as last seen
  ChannelClock::Millis lastProgress{};  // when a byte last left for the line

  // The worker looks at the modem lines only while something depends on
  // them: while bytes are queued or on their way out, and while the
  // program's thread sets `watchLines` (it waits for DSR or for the drain).
  bool modemLines = false;  // the port has modem lines; fixed from start()
  bool watchLines = false;
  std::uint64_t lineReadings = 0;  // how often `lines` has been read
  ChannelClock::Millis linesReadAt{-1e9};

  // With a trace: the running count of bytes handed over at which each line
  // handed over ends, so that the worker records it as one line.
  std::deque<std::uint64_t> lineEnds;
  std::uint64_t handedOver = 0;
};

class ChannelWorker {
 public:
  // `trace` (nullptr for none) records what crosses the line for as long as
  // the worker lives.
  ChannelWorker(SerialPort& port, ChannelShared& shared, const ChannelClock& clock,
                const ChannelSettings& settings, WireTrace* trace);
  ~ChannelWorker() { stop(); }
  ChannelWorker(const ChannelWorker&) = delete;
  ChannelWorker& operator=(const ChannelWorker&) = delete;

  // Takes the modem lines once, then works in the background until stop().
  void start();
  void stop() noexcept;
  // Tells the worker that there are bytes to send or lines to watch.
  void wake() noexcept;

  // How often the modem lines are looked at while they matter: well inside
  // the 55 ms that their time-outs may be off by.
  static constexpr ChannelClock::Millis kLinePollInterval{20};

  // True while every line with a time-out is on.
  static bool watchedLinesOn(const ModemStatus& lines, const ChannelSettings& settings);

  bool tracing() const { return trace_ != nullptr; }

 private:
  void run();
  bool waitForEvents();  // false when told to stop
  void takeInput();
  void markLost();
  void followLines();
  void followFaultCounts();
  void sendQueued();
  void sendPaced(std::unique_lock<std::mutex>& lock);
  void sendAtOnce(std::unique_lock<std::mutex>& lock);
  void wrote(std::size_t count);
  void traceSent(std::size_t count);
  void flushTracedOutput();
  void settleBusy();
  void reportFaults(std::unique_lock<std::mutex>& lock);
  bool followingLines() const;  // under shared_.mutex

  SerialPort& port_;
  ChannelShared& shared_;
  const ChannelClock& clock_;
  ChannelSettings settings_;
  WireTrace* const trace_;
  ChannelClock::Millis characterTime_;
  FaultMarkDecoder decoder_;
  // Frame faults and breaks show both as marks and in the driver's counts;
  // each is reported once, whichever is seen first.
  std::optional<LineFaultCounts> counts_;
  std::uint64_t markedFaults_ = 0;
  std::uint64_t countedFaults_ = 0;
  std::uint64_t reportedFaults_ = 0;
  ChannelClock::Millis lastHandOver_{-1e9};
  bool wantWrite_ = false;  // the port took less than offered
  bool portGone_ = false;   // worker-side copy of shared_.lost
  bool readable_ = false;
  bool hungUp_ = false;
  bool notify_ = false;  // shared_ changed in this round
  // The trace's record of bytes written: the part of a line not yet recorded.
  std::string tracedOut_;
  std::uint64_t written_ = 0;
  std::uint64_t traced_ = 0;
  UniqueFd wakeFd_;
  std::thread thread_;
  bool stopping_ = false;  // guarded by shared_.mutex
};

}  // namespace mkq
