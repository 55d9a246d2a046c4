// ClientRun: one run of a client of the decade unit (807qmk or the reference
// client) as a benchmark drives it. Its standard input and output are pipes;
// where the benchmark plays the unit, its port is a pseudo-terminal whose far
// end the benchmark holds. One loop takes in whatever arrives on either side
// and stamps each piece on arrival, so that instants on the screen side and
// on the line side are taken the same way.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "process_figures.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// The line's pace: 9600 bit/s at 10 bits a character.
inline constexpr double kBytesPerSecond = 960.0;

// Runs the calling thread (the benchmark's, which only waits and stamps)
// ahead of every ordinary thread, so that no client's wake-up delays its
// stamps; children start without it. Where there are processors enough it
// keeps one of them for itself and the clients run on the others, so that it
// never takes a processor from a client either. False where a real-time
// priority is not allowed.
bool stampAheadOfClients();
// In a process forked to serve the clients (a simulated unit): onto the
// clients' processors.
void moveToClientProcessors();

class ClientRun {
 public:
  enum class Unit { played, elsewhere };
  // Starts `program` with `args`, and with Unit::played the path of the
  // pseudo-terminal after them.
  ClientRun(const std::string& program, std::vector<std::string> args, Unit unit);
  ~ClientRun();  // a client still running is killed
  ClientRun(const ClientRun&) = delete;
  ClientRun& operator=(const ClientRun&) = delete;

  pid_t pid() const { return pid_; }
  // When the client was let go to its exec.
  Clock::time_point startedAt() const { return startedAt_; }
  void type(std::string_view keys);

  // When the next `needle` on standard output arrived (searching on after
  // the last one found), or nothing after `timeout`.
  std::optional<Clock::time_point> awaitOutput(std::string_view needle,
                                               Clock::duration timeout = std::chrono::seconds(5));
  // The next line the client sent to the unit (up to and including its CR)
  // and when its CR arrived; an empty text after `timeout`.
  std::pair<std::string, Clock::time_point> nextLine(Clock::duration timeout = std::chrono::seconds(5));
  // Sends as the unit does on a paced line, one byte each 1/960 s, taking in
  // what arrives meanwhile; the instant the last byte was handed to the line.
  Clock::time_point sendPaced(std::string_view bytes);

  const std::string& output() const { return output_.bytes; }
  // System calls of all the client's threads since its exec; none where
  // the kernel does not count them for us (`why` says why).
  std::optional<std::uint64_t> systemCalls() const;
  // The same by name ("other" for the rest); empty without the counter.
  std::map<std::string, std::uint64_t> systemCallsByName() const;
  const std::string& whyNoSystemCalls() const { return whyNoCounter_; }

  // Closes the client's input and waits for it to end: its exit status
  // (128 + signal), or -1 when it had to be killed after `timeout`.
  int wait(Clock::duration timeout = std::chrono::seconds(10), rusage* usage = nullptr);

 private:
  struct Stream {
    mkq::UniqueFd fd;
    std::string bytes;
    // The end offset of each piece read and when it came.
    std::vector<std::pair<std::size_t, Clock::time_point>> pieces;
    std::size_t searchFrom = 0;
    Clock::time_point arrivalOf(std::size_t end) const;
  };
  // Waits once for input on either side, at most until `until`.
  void takeIn(Clock::time_point until);

  pid_t pid_ = -1;
  Clock::time_point startedAt_;
  Clock::time_point lastActivity_;
  int status_ = -2;
  mkq::UniqueFd input_;
  Stream output_;
  Stream line_;
  mkq::UniqueFd unitSlave_;  // held so the line never hangs up between opens
  std::optional<SystemCallCounter> counter_;
  std::string whyNoCounter_;
};

}  // namespace bench
