#include "rfc2217_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "fatal.h"

namespace decade_sim {
namespace {

using std::chrono::milliseconds;

// Telnet and Com Port Control numbers, as the client uses them.
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t BINARY = 0, SGA = 3, COM_PORT = 44;
constexpr std::uint8_t SIGNATURE = 0, SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                       SET_CONTROL = 5, NOTIFY_LINESTATE = 6, NOTIFY_MODEMSTATE = 7, FLOWCONTROL_SUSPEND = 8,
                       FLOWCONTROL_RESUME = 9, SET_LINESTATE_MASK = 10, SET_MODEMSTATE_MASK = 11,
                       PURGE_DATA = 12;
constexpr std::uint8_t SERVER_OFFSET = 100;
// SET-CONTROL values: a setting, or (the "ask" values) a question about one.
constexpr std::uint8_t ASK_FLOW = 0, FLOW_HARDWARE = 3, ASK_BREAK = 4, BREAK_ON = 5, BREAK_OFF = 6,
                       ASK_DTR = 7, DTR_ON = 8, DTR_OFF = 9, ASK_RTS = 10, RTS_ON = 11, RTS_OFF = 12,
                       ASK_INBOUND_FLOW = 13, INBOUND_HARDWARE = 16, FLOW_DCD = 17, INBOUND_DTR = 18,
                       FLOW_DSR = 19;
// The "ask" value of the other settings.
constexpr std::uint8_t ASK = 0;
constexpr std::uint8_t PURGE_RECEIVED = 1, PURGE_SENT = 2, PURGE_BOTH = 3;
constexpr std::uint8_t MODEM_CD = 128, MODEM_DSR = 32, MODEM_CTS = 16, MODEM_DELTA_DSR = 2;
constexpr std::uint8_t LINE_FRAMING = 8;
constexpr std::uint8_t NUL = 0, CR = 13;
// No client's sub-negotiation is longer; a longer one is not kept.
constexpr std::size_t kMaxSub = 64;
// Each side of an option is answered this often at most (on, then off
// again, say): a client that asks on and on gets no answer past that, so
// no stream of requests is answered without end.
constexpr std::uint8_t kMostAnswers = 2;
// While this much waits for the client, what it sends is not read: a client
// that sends and never reads leaves its bytes in its own socket, not in the
// server's memory. Far more than a client that reads ever leaves waiting.
constexpr std::size_t kMostWaiting = std::size_t{64} * 1024;
constexpr std::string_view kSignature = "decade-sim";

// The only line the unit understands.
constexpr std::uint32_t kUnitSpeed = 9600;
constexpr std::uint8_t kUnitDataSize = 8, kUnitParity = 1, kUnitStopSize = 1;

// Frames one message as IAC SB COM_PORT command value IAC SE. A 255 in the value is doubled so
// that the receiver does not take it for the start of the closing IAC SE. Command 107 with value
// 176 becomes 255 250 44 107 176 255 240.
std::string comPort(std::uint8_t command, std::string_view value) {
  std::string out{static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(COM_PORT),
                  static_cast<char>(command)};
  for (char c : value) {
    out += c;
    if (static_cast<std::uint8_t>(c) == IAC) out += c;
  }
  out += static_cast<char>(IAC);
  out += static_cast<char>(SE);
  return out;
}

// Four bytes, highest first, zeros included: 9600 is 0x2580 and gives 0 0 37 128.
std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// By the numbers the client sets parity with.
const char* parityLetter(std::uint8_t parity) {
  // Parity numbers start at 1, so slot 0 is a filler.
  static constexpr const char* kLetters[] = {"?", "N", "O", "E", "M", "S"};
  return parity < std::size(kLetters) ? kLetters[parity] : "?";
}
const char* stopText(std::uint8_t stopSize) { return stopSize == 3 ? "1.5" : stopSize == 2 ? "2" : "1"; }
const char* parityName(std::uint8_t parity) {
  static constexpr const char* kNames[] = {"?", "none", "odd", "even", "mark", "space"};
  return parity < std::size(kNames) ? kNames[parity] : "?";
}

}  // namespace

// options.port must hold a value, as it is dereferenced here. When the constructor returns, the
// socket is listening and url_ names the real port.
NetworkLine::NetworkLine(const NetworkOptions& options, DecadeUnit& unit, long bytesPerSecond, Tracer tracer,
                         int wakeFd)
    : options_(options), unit_(unit), tracer_(std::move(tracer)), wakeFd_(wakeFd), pace_(bytesPerSecond) {
  // Non-blocking, so that accept() cannot hang when a connection vanishes between poll() and
  // accept4().
  listenFd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listenFd_) fatal("socket");
  // Without SO_REUSEADDR a restart on the same port could fail while old connections linger in
  // TIME_WAIT.
  int on = 1;
  ::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(*options.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never beyond this machine
  if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fatal("bind 127.0.0.1:" + std::to_string(*options.port));
  if (::listen(listenFd_.get(), 4) != 0) fatal("listen");
  socklen_t length = sizeof address;
  ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  // getsockname() has put the bound port into address, which matters when port 0 was asked for.
  url_ = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

void NetworkLine::traceLine(const std::string& text) const {
  if (tracer_) tracer_(text);
}

void NetworkLine::serveOnce() {
  followDsr();
  if (unit_.streaming() && data_.size() < 64) data_ += telnetData(unit_.streamBytes(64));
  // What is due goes out before the wait: a notice made just now must not
  // wait until the client next sends something.
  if (clientFd_) sendPaced();
  const Clock::time_point now = Clock::now();
  const bool hearing = control_.size() + data_.size() < kMostWaiting;
  std::vector<pollfd> fds = {
      {listenFd_.get(), POLLIN, 0},
      {clientFd_.get(), static_cast<short>((hearing ? POLLIN : 0) | (blocked_ ? POLLOUT : 0)), 0},
      {wakeFd_, POLLIN, 0},
  };
  for (const UniqueFd& fd : turnedAway_) fds.push_back({fd.get(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), msUntilNextEvent(now)) < 0) return;  // a signal: the caller looks
  readTurnedAway(std::vector<pollfd>(fds.begin() + 3, fds.end()));
  if (fds[2].revents) {
    char buffer[64];
    while (::read(wakeFd_, buffer, sizeof buffer) > 0) {
    }
  }
  if (fds[0].revents & POLLIN) accept();
  takeClientEvents(fds[1].revents, hearing);
  if (clientFd_) sendPaced();
}

// What the poll found on the client's socket. Not heard, it is not read:
// a client gone meanwhile is let go.
void NetworkLine::takeClientEvents(short events, bool hearing) {
  if (events & POLLOUT) blocked_ = false;
  if (!clientFd_) return;
  if (hearing && (events & (POLLIN | POLLHUP | POLLERR)))
    receive();
  else if (!hearing && (events & (POLLHUP | POLLERR)))
    dropClient("gone unread");
}

// The clients turned away are read to their end, then closed.
void NetworkLine::readTurnedAway(const std::vector<pollfd>& fds) {
  for (const pollfd& polled : fds) {
    if (!polled.revents) continue;
    char sink[4096];
    const ssize_t n = ::recv(polled.fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
    std::erase_if(turnedAway_, [&](const UniqueFd& fd) { return fd.get() == polled.fd; });
  }
}

void NetworkLine::accept() {
  UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) return;
  if (clientFd_) {
    // As device servers do: the port has one user.
    static constexpr char kInUse[] = "Port already in use\r\n";
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE here.
    [[maybe_unused]] auto ignored = ::send(fd.get(), kInUse, sizeof kInUse - 1, MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    // Past eight kept connections, fd closes at once when it goes out of scope.
    if (turnedAway_.size() < 8) turnedAway_.push_back(std::move(fd));
    traceLine("second client turned away");
    return;
  }
  // With Nagle's algorithm on, small paced writes could be held back until earlier ones are
  // acknowledged, and the pace would be lost.
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // From here on all state left by the previous client is reset. dropClient() clears only part of
  // it, so a new per-connection member needs its reset here too.
  clientFd_ = std::move(fd);
  // The DSR schedule counts from this moment.
  connectedAt_ = Clock::now();
  dsr_ = false;
  faultSent_ = false;
  line_ = LineSettings{};
  // Until the client sets its masks, all modem-state bits pass and no line-state bit does.
  modemMask_ = 255;
  lineMask_ = 0;
  suspended_ = false;
  in_ = In::data;
  sub_.clear();
  ours_ = {};
  theirs_ = {};
  afterCr_ = false;
  control_.clear();
  data_.clear();
  pace_.idle();
  blocked_ = false;
  traceLine("client connected");
  // Eight-bit data both ways, as device servers ask for it: without it a
  // CR travels as CR NUL.
  sendCommand(WILL, BINARY);
  // Marks the request as ours, so that takeOption() sees the client's agreement as an answer and
  // does not reply to it.
  ours_[BINARY].asked = true;
  sendCommand(DO, BINARY);
  theirs_[BINARY].asked = true;
}

// After this clientFd_ is empty, so callers must check it before they send or receive again.
// Unsent bytes are discarded.
void NetworkLine::dropClient(const char* why) {
  traceLine(std::string("client left: ") + why);
  clientFd_.reset();
  unit_.clientGone();
  control_.clear();
  data_.clear();
}

void NetworkLine::receive() {
  std::uint8_t buffer[4096];
  // One read per round is enough: poll() reports the socket again while input remains.
  ssize_t got = ::recv(clientFd_.get(), buffer, sizeof buffer, 0);
  if (got > 0) {
    takeClientBytes(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
    dropClient(got == 0 ? "closed" : std::strerror(errno));
  }
}

void NetworkLine::takeClientBytes(const std::uint8_t* bytes, std::size_t count) {
  std::string data;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = bytes[i];
    switch (in_) {
      case In::data:
        takeDataByte(byte, data);
        break;
      case In::command:
        takeCommandByte(byte, data);
        break;
      case In::option:
        in_ = In::data;
        takeOption(verb_, byte);
        break;
      case In::sub:
      case In::subIac:
        takeSubByte(byte, data);
        break;
    }
  }
  deliver(data);
}

void NetworkLine::takeDataByte(std::uint8_t byte, std::string& data) {
  if (byte == IAC) {
    in_ = In::command;
    return;
  }
  const bool afterCr = std::exchange(afterCr_, false);
  if (afterCr && byte == NUL) return;  // outside BINARY, CR NUL is a bare CR
  if (byte == CR && !theirs_[BINARY].on) afterCr_ = true;
  data += static_cast<char>(byte);
}

void NetworkLine::takeCommandByte(std::uint8_t byte, std::string& data) {
  in_ = In::data;
  if (byte == IAC) {
    data += static_cast<char>(IAC);
    afterCr_ = false;
  } else if (byte >= WILL && byte <= DONT) {
    verb_ = byte;
    in_ = In::option;
  } else if (byte == SB) {
    sub_.clear();
    in_ = In::sub;
  }
}

void NetworkLine::takeSubByte(std::uint8_t byte, std::string& data) {
  if (in_ == In::sub && byte == IAC) {
    in_ = In::subIac;
    return;
  }
  if (in_ == In::subIac && byte == SE) {
    // The data before a setting reached the unit under the old one.
    deliver(data);
    takeSubnegotiation();
    in_ = In::data;
    return;
  }
  if (sub_.size() < kMaxSub) sub_ += static_cast<char>(byte);
  in_ = In::sub;
}

// A side of an option changes only on a request that would change it, and
// a request that answers one of ours gets no reply: so the two ends never
// bounce the same request to and fro. Past its answers a side is switched
// on no more (the client would wait for an answer that does not come), but
// off still, as Telnet always lets an option be refused.
void NetworkLine::takeOption(std::uint8_t verb, std::uint8_t option) {
  const bool clientSide = verb == WILL || verb == WONT;
  const bool enable = verb == WILL || verb == DO;
  OptionSide& side = clientSide ? theirs_[option] : ours_[option];
  const bool ours = std::exchange(side.asked, false);
  if (!enable && ours && option == BINARY)
    traceLine(clientSide ? "client sends without BINARY" : "client refused BINARY");
  if (enable == side.on) return;  // nothing new, or a refusal of what we asked for
  const std::uint8_t refusal = clientSide ? DONT : WONT;
  const bool wanted = option == BINARY || option == SGA || (clientSide && option == COM_PORT);
  if (enable && !wanted) {
    answerOption(side, refusal, option);
    return;
  }
  if (enable && !ours && side.answers == kMostAnswers) return;
  side.on = enable;
  if (!ours) answerOption(side, enable ? (clientSide ? DO : WILL) : refusal, option);
  if (enable && clientSide && option == COM_PORT) comPortAgreed();
}

void NetworkLine::answerOption(OptionSide& side, std::uint8_t verb, std::uint8_t option) {
  if (side.answers == kMostAnswers) return;
  ++side.answers;
  sendCommand(verb, option);
}

void NetworkLine::comPortAgreed() {
  // Brings dsr_ up to date for the notice below. The option already counts as on, so a change
  // found here is also notified with its change bit.
  followDsr();
  traceLine("com port option agreed");
  // As device servers do: the lines' state at once, so that a client knows
  // DSR without waiting for it to change.
  const std::uint8_t notice = modemState() & modemMask_;
  if (notice != 0) notifyModemState(notice);
}

void NetworkLine::takeSubnegotiation() {
  // The option and command bytes are required; the value after them may be empty.
  if (sub_.size() < 2 || static_cast<std::uint8_t>(sub_[0]) != COM_PORT) return;
  answerComPort(static_cast<std::uint8_t>(sub_[1]), std::string_view(sub_).substr(2));
}

// True at 9600 8N1 without a break. Flow control, DTR and RTS do not matter here.
bool NetworkLine::unitCanHear() const {
  return !line_.breakOn && line_.speed == kUnitSpeed && line_.dataSize == kUnitDataSize &&
         line_.parity == kUnitParity && line_.stopSize == kUnitStopSize;
}

std::string NetworkLine::lineText() const {
  if (line_.breakOn) return "during a break";
  // For instance "at 19200 7E1" for speed 19200, data size 7, parity 3 and stop size 1.
  return "at " + std::to_string(line_.speed) + " " + std::to_string(line_.dataSize) +
         parityLetter(line_.parity) + stopText(line_.stopSize);
}

// Hands what the client sent to the unit, if the unit can make it out.
void NetworkLine::deliver(std::string& data) {
  if (data.empty()) return;
  if (!unitCanHear()) {
    traceLine("heard " + std::to_string(data.size()) + " bytes " + lineText() +
              ": nothing the unit can read, no answer");
    data.clear();
    return;
  }
  std::string answer = unit_.feed(data);
  data.clear();
  if (answer.empty()) return;
  if (options_.lineFault && !faultSent_ && answer.find(kEtx) != std::string::npos) {
    // Set even if the mask then suppresses the notice, so the fault has one chance per connection.
    faultSent_ = true;
    if (lineMask_ & LINE_FRAMING) {
      // In the stream just where the line would have spoiled the reply.
      data_ += comPort(SERVER_OFFSET + NOTIFY_LINESTATE, std::string(1, static_cast<char>(LINE_FRAMING)));
      traceLine("framing fault notified");
    } else {
      traceLine("framing fault not notified: the client's line-state mask leaves it out");
    }
  }
  // Only the answer is encoded here. The notice above is already framed, and encoding it again
  // would double its IAC bytes.
  data_ += telnetData(answer);
}

// Every setting is answered with the value in force: the one just set, the
// old one when the value asked for cannot be had, the one asked about.
void NetworkLine::answerComPort(std::uint8_t command, std::string_view value) {
  const std::uint8_t first = value.empty() ? ASK : static_cast<std::uint8_t>(value[0]);
  switch (command) {
    case SIGNATURE:
      // An empty one asks for ours; the client's own needs no answer.
      if (value.empty()) answerComPortWith(command, kSignature);
      break;
    case SET_BAUDRATE:
      setSpeed(value);
      break;
    case SET_DATASIZE:
    case SET_PARITY:
    case SET_STOPSIZE:
      setLineByte(command, first);
      break;
    case SET_CONTROL:
      answerControl(first);
      break;
    case NOTIFY_LINESTATE:
      // From the client, a question: the line has nothing to report.
      answerComPortWith(command, std::string(1, '\0'));
      break;
    case NOTIFY_MODEMSTATE:
      // From the client, a question: the whole state, whatever the mask.
      answerComPortWith(command, std::string(1, static_cast<char>(modemState())));
      break;
    case FLOWCONTROL_SUSPEND:
    case FLOWCONTROL_RESUME:
      suspended_ = command == FLOWCONTROL_SUSPEND;
      traceLine(suspended_ ? "client suspends the data" : "client resumes the data");
      break;
    case SET_LINESTATE_MASK:
    case SET_MODEMSTATE_MASK:
      setMask(command, value);
      break;
    case PURGE_DATA:
      purge(first);
      break;
    default:
      traceLine("com port command " + std::to_string(command) + " not understood");
      break;
  }
}

void NetworkLine::answerComPortWith(std::uint8_t command, std::string_view value) {
  control_ += comPort(SERVER_OFFSET + command, value);
}

void NetworkLine::setSpeed(std::string_view value) {
  std::uint32_t speed = 0;
  for (std::size_t i = 0; i < 4 && i < value.size(); ++i)
    speed = (speed << 8) | static_cast<std::uint8_t>(value[i]);
  if (value.size() >= 4 && speed != ASK && speed != line_.speed) {
    line_.speed = speed;
    traceLine("speed " + std::to_string(speed));
  }
  answerComPortWith(SET_BAUDRATE, bigEndian(line_.speed));
}

// The data size, the parity or the stop size: each one byte, of a few
// values, and named in the trace as the client's numbers mean.
void NetworkLine::setLineByte(std::uint8_t command, std::uint8_t value) {
  struct Setting {
    std::uint8_t command;
    std::uint8_t LineSettings::*field;
    std::uint8_t lowest, highest;
    const char* name;
    std::string (*text)(std::uint8_t);
  };
  static constexpr Setting kSettings[] = {
      {SET_DATASIZE, &LineSettings::dataSize, 5, 8, "data size ",
       [](std::uint8_t size) { return std::to_string(size); }},
      {SET_PARITY, &LineSettings::parity, 1, 5, "parity ",
       [](std::uint8_t parity) { return std::string(parityName(parity)); }},
      {SET_STOPSIZE, &LineSettings::stopSize, 1, 3, "stop size ",
       [](std::uint8_t size) { return std::string(stopText(size)); }},
  };
  for (const Setting& setting : kSettings) {
    if (setting.command != command) continue;
    std::uint8_t& inForce = line_.*setting.field;
    if (value >= setting.lowest && value <= setting.highest && value != inForce) {
      inForce = value;
      traceLine(setting.name + setting.text(value));
    }
    answerComPortWith(command, std::string(1, static_cast<char>(inForce)));
  }
}

// The masks of the notices the client wants; as it sets one, the modem
// lines it now watches, as they stand.
void NetworkLine::setMask(std::uint8_t command, std::string_view value) {
  std::uint8_t& mask = command == SET_LINESTATE_MASK ? lineMask_ : modemMask_;
  if (!value.empty()) mask = static_cast<std::uint8_t>(value[0]);
  answerComPortWith(command, std::string(1, static_cast<char>(mask)));
  if (command == SET_MODEMSTATE_MASK && (modemState() & modemMask_) != 0)
    notifyModemState(modemState() & modemMask_);
}

void NetworkLine::purge(std::uint8_t which) {
  if (which < PURGE_RECEIVED || which > PURGE_BOTH) return;
  // The unit's answers not yet sent are the server's received data.
  if (which != PURGE_SENT) data_.clear();
  answerComPortWith(PURGE_DATA, std::string(1, static_cast<char>(which)));
}

// SET-CONTROL: the flow control either way, a break, DTR or RTS set or
// asked about, answered with what is in force.
void NetworkLine::answerControl(std::uint8_t value) {
  std::optional<std::uint8_t> inForce = controlFlow(value);
  if (!inForce) inForce = controlSwitch(value);
  if (!inForce) {
    traceLine("control value " + std::to_string(value) + " not understood");
    return;
  }
  answerComPortWith(SET_CONTROL, std::string(1, static_cast<char>(*inForce)));
}

// The flow control of either way: the one in force after `value`, or
// nothing when `value` is of another kind.
std::optional<std::uint8_t> NetworkLine::controlFlow(std::uint8_t value) {
  if (value <= FLOW_HARDWARE || value == FLOW_DCD || value == FLOW_DSR) {
    if (value != ASK_FLOW) line_.outboundFlow = value;
    return line_.outboundFlow;
  }
  if ((value >= ASK_INBOUND_FLOW && value <= INBOUND_HARDWARE) || value == INBOUND_DTR) {
    if (value != ASK_INBOUND_FLOW) line_.inboundFlow = value;
    return line_.inboundFlow;
  }
  return std::nullopt;
}

// A break, DTR or RTS, asked about or switched on or off: its state after
// `value`, or nothing when `value` is of another kind.
std::optional<std::uint8_t> NetworkLine::controlSwitch(std::uint8_t value) {
  struct Switch {
    std::uint8_t ask, on, off;
    bool LineSettings::*state;
    const char* name;
  };
  static constexpr Switch kSwitches[] = {{ASK_BREAK, BREAK_ON, BREAK_OFF, &LineSettings::breakOn, "break"},
                                         {ASK_DTR, DTR_ON, DTR_OFF, &LineSettings::dtr, "DTR"},
                                         {ASK_RTS, RTS_ON, RTS_OFF, &LineSettings::rts, "RTS"}};
  for (const Switch& line : kSwitches) {
    if (value != line.ask && value != line.on && value != line.off) continue;
    bool& state = line_.*line.state;
    if (value != line.ask) {
      state = value == line.on;
      traceLine(std::string(line.name) + (state ? " on" : " off"));
    }
    return state ? line.on : line.off;
  }
  return std::nullopt;
}

// Only queues the request; the next sendPaced() sends it, in order with the other replies.
void NetworkLine::sendCommand(std::uint8_t verb, std::uint8_t option) {
  control_ += static_cast<char>(IAC);
  control_ += static_cast<char>(verb);
  control_ += static_cast<char>(option);
}

// CTS and carrier detect are wired on; DSR follows the schedule.
std::uint8_t NetworkLine::modemState() const { return (dsr_ ? MODEM_DSR : 0) | MODEM_CTS | MODEM_CD; }

// The caller has already applied the client's mask and left out an empty notice.
void NetworkLine::notifyModemState(std::uint8_t value) {
  control_ += comPort(SERVER_OFFSET + NOTIFY_MODEMSTATE, std::string(1, static_cast<char>(value)));
}

// Depends on the time since connecting alone. With on-after 100, drop-at 500 and drop-for 200, DSR
// is off until 100 ms, on until 500, off until 700 and then on for good.
bool NetworkLine::dsrWanted(Clock::time_point now) const {
  auto since = now - connectedAt_;
  bool on = options_.dsrOnAfter && since >= *options_.dsrOnAfter;
  if (options_.dsrDropAt && since >= *options_.dsrDropAt &&
      (!options_.dsrDropFor || since < *options_.dsrDropAt + *options_.dsrDropFor))
    on = false;
  return on;
}

// A change is notified once the client has agreed to the option, with the
// change bit, as far as the client's mask lets it through.
void NetworkLine::followDsr() {
  if (!clientFd_) return;
  const bool wanted = dsrWanted(Clock::now());
  if (wanted == dsr_) return;
  dsr_ = wanted;
  traceLine(dsr_ ? "DSR on" : "DSR off");
  // dsr_ has been updated all the same, and comPortAgreed() reports it once the option is on.
  if (!theirs_[COM_PORT].on) return;
  // With the full mask, DSR coming on gives 178 and going off 146.
  const std::uint8_t notice = (modemState() | MODEM_DELTA_DSR) & modemMask_;
  if (notice != 0) notifyModemState(notice);
}

// Data for the client: a 255 doubled, and outside BINARY a CR as CR NUL.
std::string NetworkLine::telnetData(std::string_view bytes) const {
  // Our side of BINARY governs what we send, theirs what we receive. Outside BINARY, 13 255
  // becomes 13 0 255 255. Bytes are encoded when queued, so a later option change does not touch
  // those already in data_.
  const bool binary = ours_[BINARY].on;
  std::string out;
  for (char c : bytes) {
    out += c;
    if (static_cast<std::uint8_t>(c) == IAC) out += c;
    if (!binary && static_cast<std::uint8_t>(c) == CR) out += static_cast<char>(NUL);
  }
  return out;
}

// Sleeps no longer than until the next DSR change or the next byte due.
int NetworkLine::msUntilNextEvent(Clock::time_point now) const {
  if (!clientFd_) return -1;
  std::optional<Clock::duration> next;
  auto consider = [&](Clock::duration at) {
    Clock::duration left = connectedAt_ + at - now;
    // Moments already past are left out, or they would make the timeout zero or negative for the
    // rest of the connection.
    if (left > Clock::duration::zero() && (!next || left < *next)) next = left;
  };
  if (options_.dsrOnAfter) consider(*options_.dsrOnAfter);
  if (options_.dsrDropAt) consider(*options_.dsrDropAt);
  if (options_.dsrDropAt && options_.dsrDropFor) consider(*options_.dsrDropAt + *options_.dsrDropFor);
  // Paced data is looked at every millisecond, and sendPaced() then sends all that has become due.
  // While suspended or blocked no timer is needed, since the client's own bytes or POLLOUT end the
  // wait.
  if (!data_.empty() && !pace_.unpaced() && !suspended_ && !blocked_)
    next = next ? std::min(*next, Clock::duration(milliseconds(1))) : milliseconds(1);
  if (!next) return -1;
  // Rounded up: 0.4 ms cut to 0 would make poll() return at once, again and again, until the
  // moment came.
  return static_cast<int>(std::chrono::ceil<milliseconds>(*next).count());
}

void NetworkLine::sendPaced() {
  // Replies must be gone before any data is sent, so a full socket stops both queues.
  while (!control_.empty()) {
    ssize_t n = ::send(clientFd_.get(), control_.data(), control_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
      // Makes serveOnce() wait for POLLOUT, which clears the flag again.
      blocked_ = n < 0 && errno == EAGAIN;
      return;
    }
    control_.erase(0, static_cast<std::size_t>(n));
  }
  if (data_.empty() || suspended_) {
    // Ending the burst here keeps the time spent suspended from counting as bytes overdue on
    // resume.
    pace_.idle();
    return;
  }
  std::size_t count = data_.size();
  if (!pace_.unpaced()) {
    const auto now = std::chrono::duration_cast<LinePace::Time>(Clock::now().time_since_epoch());
    pace_.begin(now);
    const std::uint64_t due = pace_.dueBy(now);
    if (due == 0) return;
    // At 960 bytes per second, 5 ms into a burst, five bytes have fallen due; if two are already
    // sent, three go now.
    count = std::min<std::uint64_t>(count, due);
  }
  ssize_t n = ::send(clientFd_.get(), data_.data(), count, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n <= 0) {
    if (n < 0 && errno == EAGAIN) {
      blocked_ = true;
      pace_.idle();  // a client that stalled gets no burst later
    }
    return;
  }
  // The socket may take fewer bytes than offered. The queue and the pace must both advance by what
  // it took, or later due times would drift.
  data_.erase(0, static_cast<std::size_t>(n));
  pace_.sent(static_cast<std::size_t>(n));
  if (data_.empty()) pace_.idle();
}

}  // namespace decade_sim
