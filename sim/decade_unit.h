// The simulated decade unit's protocol logic, free of any terminal: feed it the
// bytes a client sent, get back the bytes the unit answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace decade_sim {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr char kEot = 0x04;
inline constexpr char kEnq = 0x05;
inline constexpr char kAck = 0x06;
inline constexpr char kNak = 0x15;
inline constexpr char kCr = 0x0D;

// Ways the unit can misbehave, so that a client's error handling can be tried.
struct UnitOptions {
  bool nakSetpoints = false;      // refuse every setpoint
  char status = 'Z';              // status letter in every reply
  std::optional<char> extraByte;  // sent once more after each ACK/NAK
  bool silent = false;            // never answer anything
  bool noEtx = false;             // answer a query with an endless stream
  // How the motor settles, so that a client's limits can be tried.
  int offset = 0;                            // settles this many counts off the setpoint
  int backlash = 0;                          // stops this many counts short, in the direction it moved
  std::chrono::milliseconds motorStep{100};  // one step of the motor
  int hunt = 0;  // never at rest: from where it would rest, a step this many counts up and back
  // The status letter of the replies in given cycles: a cycle begins with
  // a setpoint frame, the first with the first.
  std::map<long, char> statusAt;
};

// The motor's clock; tests replace it to move time by hand.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Called with one short human-readable line per frame seen and per answer.
using Tracer = std::function<void(std::string_view line)>;

class DecadeUnit {
 public:
  explicit DecadeUnit(UnitOptions options = {}, Clock clock = std::chrono::steady_clock::now);

  // Takes bytes as they arrive (any split) and returns what the unit sends back.
  std::string feed(std::string_view bytes);

  // The reading as a query would report it now (the motor is brought up to date).
  int reading();
  // Where the motor comes to rest after the last setpoint (or hunts about,
  // with `hunt`), so that a test knows the final reading before it is shown.
  int restingPoint() const { return target_; }

  // True once a query was answered with the endless stream (--no-etx).
  bool streaming() const { return streaming_; }
  // The next `count` bytes of that stream; it never contains ETX.
  std::string streamBytes(std::size_t count);

  // The client went away: forget a half-received line and stop any stream.
  void clientGone();

  void setTracer(Tracer tracer) { tracer_ = std::move(tracer); }

  // Longest line kept; a client cannot make the unit grow without bound.
  static constexpr std::size_t kMaxLine = 256;
  // The decade's range: six digits.
  static constexpr int kHighest = 999999;

 private:
  std::string answerLine(std::string_view line);
  std::string answerSetpoint(std::string_view digits);
  std::string answerQuery();
  std::string withExtraByte(char answer) const;
  void advanceMotor();
  void trace(const std::string& line);

  UnitOptions options_;
  Clock clock_;
  Tracer tracer_;
  std::string line_;
  bool lineTooLong_ = false;
  int reading_ = 0;
  int target_ = 0;  // where the motor comes to rest
  long cycle_ = 0;  // setpoint frames so far
  std::chrono::steady_clock::time_point motorTime_;
  bool streaming_ = false;
  std::string streamPattern_;
  std::size_t streamPos_ = 0;
};

// Shows control bytes by name (<STX>, <ACK>, ...) and others as hex, for traces.
std::string describeBytes(std::string_view bytes);

}  // namespace decade_sim
