// The channel's background work: takes received bytes into the receive
// queue, starts queued bytes on the line of a port that needs pacing, follows
// DSR and line faults. It and the program's thread share ChannelShared under
// its one mutex; the program's thread wakes it through an eventfd, it wakes
// the program's thread through ChangeSignal, each only for what the other
// waits on. doc/internals.md has all the program's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "serial/byte_ring.h"
#include "serial/change_signal.h"
#include "serial/channel_clock.h"
#include "serial/fault_marks.h"
#include "serial/option_text.h"
#include "serial/serial_port.h"

namespace mkq {

class WireTrace;

// The port's one writer, chosen when the channel opens.
enum class PortWriter {
  // The program's thread writes each line to the port itself: a port without
  // modem lines of its own has nothing to pace by, and a device server's own
  // UART paces its line.
  direct,
  // The worker starts the queued bytes one per character time, each only
  // while the watched lines are on.
  paced,
};

struct ChannelShared {
  Mutex mutex;
  ChangeSignal changed;  // any item below changed; an atomic count, not under the mutex

  // Releases the lock until the worker tells of a change or `atMost` has
  // passed; the caller looks at what it waits for again.
  void waitForChange(MutexLock& lock, std::chrono::nanoseconds atMost = std::chrono::hours(1))
      REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    std::uint32_t seen = changed.count();
    lock.unlock();
    changed.waitFor(seen, atMost);
    lock.lock();
  }

  // Everything below is the program's thread's and the worker's both, and
  // is touched only under `mutex`.
  ByteRing received GUARDED_BY(mutex);
  ByteRing toSend GUARDED_BY(mutex);
  bool busy GUARDED_BY(mutex) = false;       // a byte is on its way out
  bool hold GUARDED_BY(mutex) = false;       // a watched line is off: no new byte is started
  bool overflow GUARDED_BY(mutex) = false;   // a received byte was dropped, the queue being full
  bool lineFault GUARDED_BY(mutex) = false;  // overrun, framing fault or break since the last receive
  bool lost GUARDED_BY(mutex) = false;       // the device hung up or failed
  // The byte a receive of a run sleeps for (-1: none, every byte wakes it).
  int awaited GUARDED_BY(mutex) = -1;
  ChannelClock::Millis lastArrival GUARDED_BY(mutex){};   // when bytes last came in
  ModemStatus lines GUARDED_BY(mutex);                    // as last seen
  ChannelClock::Millis lastProgress GUARDED_BY(mutex){};  // when a byte last left for the line

  // The worker looks at the modem lines only while something depends on
  // them: while bytes are queued or on their way out, and while the
  // program's thread sets `watchLines` (it waits for DSR or for the drain).
  bool modemLines GUARDED_BY(mutex) = false;  // the port has modem lines; fixed from start()
  bool watchLines GUARDED_BY(mutex) = false;
  ChannelClock::Millis linesReadAt GUARDED_BY(mutex){-1e9};

  // The program's thread sleeps until bytes leave (room in the queue, the
  // drain at close): only then is it told of each byte that goes.
  bool awaitsProgress GUARDED_BY(mutex) = false;
  // Asked by the program's thread before it gives up on a wait: the worker
  // takes what the port holds and reads the modem lines, then counts the
  // look done. A wait is judged only on what the line has now.
  std::uint64_t looksAsked GUARDED_BY(mutex) = 0;
  std::uint64_t looksDone GUARDED_BY(mutex) = 0;

  // With a trace: the running count of bytes queued for the worker at which
  // each line queued ends, so that the worker records it as one line.
  std::deque<std::uint64_t> lineEnds GUARDED_BY(mutex);
  std::uint64_t handedOver GUARDED_BY(mutex) = 0;

  // What crosses the line is recorded by the thread that moved it, under the
  // mutex: bytes sent as they go to the port, bytes received before any
  // receive can take them. Whatever a thread sends in answer to bytes it
  // took is then recorded after them, so the trace keeps the order of the
  // wire whichever thread the processor runs first.
  void traceSent(std::string_view bytes) REQUIRES(mutex);
  void traceReceived(std::string_view bytes) REQUIRES(mutex);
  WireTrace* trace = nullptr;  // none for no trace; fixed before the worker starts
};

class ChannelWorker {
 public:
  ChannelWorker(SerialPort& port, ChannelShared& shared, const ChannelClock& clock,
                const ChannelSettings& settings, PortWriter writer);
  ~ChannelWorker() { stop(); }
  ChannelWorker(const ChannelWorker&) = delete;
  ChannelWorker& operator=(const ChannelWorker&) = delete;

  // Takes the modem lines once, then works in the background until stop().
  // Fails with 7 when the system has no descriptor or thread left for it.
  void start();
  void stop() noexcept;
  // Tells the worker that there are bytes to send, lines to watch or a look
  // to take.
  void wake() noexcept;

  // How often the modem lines are looked at while they matter: well inside
  // the 55 ms that their time-outs may be off by.
  static constexpr ChannelClock::Millis kLinePollInterval{20};

  // True while every line with a time-out is on.
  static bool watchedLinesOn(const ModemStatus& lines, const ChannelSettings& settings);

 private:
  void run();
  bool waitForEvents() EXCLUDES(shared_.mutex);  // false when told to stop
  void reportLook() EXCLUDES(shared_.mutex);
  void takeInput() EXCLUDES(shared_.mutex);
  bool deliver(const std::uint8_t* raw, std::size_t count) EXCLUDES(shared_.mutex);
  void markLost() EXCLUDES(shared_.mutex);
  void followLines() EXCLUDES(shared_.mutex);
  void followFaultCounts() EXCLUDES(shared_.mutex);
  void sendQueued() EXCLUDES(shared_.mutex);
  // False when the port was found gone.
  bool sendPaced() REQUIRES(shared_.mutex);
  void wrote(std::size_t count) REQUIRES(shared_.mutex);
  void traceSent(std::size_t count) REQUIRES(shared_.mutex);
  void flushTracedOutput() REQUIRES(shared_.mutex);
  void settleBusy() REQUIRES(shared_.mutex);
  void reportFaults() REQUIRES(shared_.mutex);
  bool followingLines() const REQUIRES(shared_.mutex);

  // Fixed when the worker is made: read by both threads, written by neither.
  SerialPort& port_;
  ChannelShared& shared_;
  const ChannelClock& clock_;
  ChannelSettings settings_;
  const PortWriter writer_;
  // A run of bytes may be waited for in the port's own read, byte by byte:
  // the worker then has nothing else to time (it paces no bytes, and a port
  // offers such reads only where it has no modem lines to follow).
  const bool readsInWait_;
  ChannelClock::Millis characterTime_;

  // The worker thread's own, under no lock: start() sets the fault counts
  // before the thread runs; nothing else touches these from outside run().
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
  // A receive of a run waits for its last byte while its bytes come in: the
  // next round waits for the next one in the read (readInWait_), not in the
  // poll.
  bool runComesIn_ = false;
  bool readInWait_ = false;
  std::uint64_t looking_ = 0;  // the look asked for that this round does, or 0
  bool notify_ = false;        // shared_ changed in this round
  // The trace's record of bytes written: the part of a line not yet
  // recorded. Touched under the mutex, as the trace is written.
  std::string tracedOut_;
  std::uint64_t written_ = 0;
  std::uint64_t traced_ = 0;

  // The program's thread's: start() makes them before the thread runs and
  // stop() ends them after it has joined. While it runs, the worker reads
  // the wake-up descriptor and wake() writes to it.
  UniqueFd wakeFd_;
  std::thread thread_;
  bool stopping_ GUARDED_BY(shared_.mutex) = false;
};

}  // namespace mkq
