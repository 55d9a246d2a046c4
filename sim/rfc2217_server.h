// The simulated unit behind a device server of its own: one client at a time
// on 127.0.0.1, speaking Telnet with the Com Port Control option as device
// servers do, reporting DSR on a schedule that tests choose.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>

#include "common/unique_fd.h"
#include "decade_unit.h"
#include "line_pace.h"

namespace decade_sim {

using mkq::UniqueFd;

struct NetworkOptions {
  std::optional<int> port;  // set by --rfc2217; 0 picks a free one
  // DSR comes on this long after the client connects (never: no value).
  std::optional<std::chrono::milliseconds> dsrOnAfter = std::chrono::milliseconds(0);
  // DSR goes off this long after the client connects...
  std::optional<std::chrono::milliseconds> dsrDropAt;
  // ...for this long (for good: no value).
  std::optional<std::chrono::milliseconds> dsrDropFor;
  bool lineFault = false;  // a framing fault notified before the first reply to a query
};

class NetworkLine {
 public:
  // Listens on 127.0.0.1; exits with status 1 when it cannot. `tracer`
  // (none: no trace) hears of the client's comings and goings, settings and
  // notices.
  NetworkLine(const NetworkOptions& options, DecadeUnit& unit, long bytesPerSecond, Tracer tracer,
              int wakeFd);
  NetworkLine(const NetworkLine&) = delete;
  NetworkLine& operator=(const NetworkLine&) = delete;

  // rfc2217://127.0.0.1:PORT, for the client.
  const std::string& url() const { return url_; }
  // One round: waits for something to do (or the wake descriptor), does it.
  void serveOnce();

 private:
  using Clock = std::chrono::steady_clock;

  // What the client set on the line. The unit itself only ever runs at
  // 9600 8N1: under any other setting, or during a break, what reaches it
  // is noise it cannot read.
  struct LineSettings {
    std::uint32_t speed = 9600;
    std::uint8_t dataSize = 8;
    std::uint8_t parity = 1;        // 1 none, 2 odd, 3 even, 4 mark, 5 space
    std::uint8_t stopSize = 1;      // 1 one, 2 two, 3 one and a half
    std::uint8_t outboundFlow = 1;  // 1 none, 2 XON/XOFF, 3 hardware, 17 DCD, 19 DSR
    std::uint8_t inboundFlow = 14;  // 14 none, 15 XON/XOFF, 16 hardware, 18 DTR
    bool breakOn = false;
    bool dtr = true;  // as a port comes up when it is opened
    bool rts = true;
  };

  // One side of one Telnet option: in force, or asked for and not answered;
  // and how often it was answered.
  struct OptionSide {
    bool on = false;
    bool asked = false;
    std::uint8_t answers = 0;
  };

  void takeClientEvents(short events, bool hearing);
  void readTurnedAway(const std::vector<pollfd>& fds);
  void accept();
  void dropClient(const char* why);
  void receive();
  void takeClientBytes(const std::uint8_t* bytes, std::size_t count);
  void takeDataByte(std::uint8_t byte, std::string& data);
  void takeCommandByte(std::uint8_t byte, std::string& data);
  void takeSubByte(std::uint8_t byte, std::string& data);
  void takeOption(std::uint8_t verb, std::uint8_t option);
  void answerOption(OptionSide& side, std::uint8_t verb, std::uint8_t option);
  void comPortAgreed();
  void takeSubnegotiation();
  void answerComPort(std::uint8_t command, std::string_view value);
  void answerComPortWith(std::uint8_t command, std::string_view value);
  void setSpeed(std::string_view value);
  void setLineByte(std::uint8_t command, std::uint8_t value);
  void setMask(std::uint8_t command, std::string_view value);
  void purge(std::uint8_t which);
  void answerControl(std::uint8_t value);
  std::optional<std::uint8_t> controlFlow(std::uint8_t value);
  std::optional<std::uint8_t> controlSwitch(std::uint8_t value);
  void deliver(std::string& data);
  bool unitCanHear() const;
  std::string lineText() const;
  void sendCommand(std::uint8_t verb, std::uint8_t option);
  std::uint8_t modemState() const;
  void notifyModemState(std::uint8_t value);
  void followDsr();
  std::string telnetData(std::string_view bytes) const;
  void sendPaced();
  bool dsrWanted(Clock::time_point now) const;
  int msUntilNextEvent(Clock::time_point now) const;
  void traceLine(const std::string& text) const;

  NetworkOptions options_;
  DecadeUnit& unit_;
  Tracer tracer_;
  int wakeFd_;
  UniqueFd listenFd_;
  UniqueFd clientFd_;
  // Clients told the port is in use: read to their end, so that the text
  // is not lost to a reset.
  std::vector<UniqueFd> turnedAway_;
  std::string url_;

  // Everything below describes one client's session and starts afresh with
  // the next (see accept()).
  Clock::time_point connectedAt_;
  bool dsr_ = false;
  bool faultSent_ = false;
  LineSettings line_;
  // Which notices the client wants: every modem line change until it says
  // otherwise, no line state at all.
  std::uint8_t modemMask_ = 255;
  std::uint8_t lineMask_ = 0;
  bool suspended_ = false;  // the client asked for no data until it resumes

  // The client's Telnet, as far as the unit needs it.
  enum class In { data, command, option, sub, subIac };
  In in_ = In::data;
  std::uint8_t verb_ = 0;
  std::string sub_;
  std::array<OptionSide, 256> ours_{};    // what the server does: it says WILL, the client DO
  std::array<OptionSide, 256> theirs_{};  // what the client does: it says WILL, the server DO
  bool afterCr_ = false;                  // the last data byte was a CR sent outside BINARY

  std::string control_;  // Telnet commands for the client, sent at once
  std::string data_;     // the unit's answers, sent at the pace of the line
  LinePace pace_;
  bool blocked_ = false;  // the client's socket took nothing last time
};

}  // namespace decade_sim
