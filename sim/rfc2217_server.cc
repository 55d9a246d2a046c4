#include "rfc2217_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fatal.h"

namespace decade_sim {
namespace {

using std::chrono::milliseconds;

// Telnet and Com Port Control numbers, as the client uses them.
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t BINARY = 0, SGA = 3, COM_PORT = 44;
constexpr std::uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4, SET_CONTROL = 5,
                       NOTIFY_LINESTATE = 6, NOTIFY_MODEMSTATE = 7, SET_LINESTATE_MASK = 10,
                       SET_MODEMSTATE_MASK = 11, PURGE_DATA = 12;
constexpr std::uint8_t SERVER_OFFSET = 100;
constexpr std::uint8_t MODEM_CD = 128, MODEM_DSR = 32, MODEM_CTS = 16, MODEM_DELTA_DSR = 2;
constexpr std::uint8_t LINE_FRAMING = 8;
// No client's sub-negotiation is longer; a longer one is not kept.
constexpr std::size_t kMaxSub = 64;

std::optional<milliseconds> parseMs(std::string_view text,
                                    const std::function<void(const std::string&)>& usageError,
                                    std::string_view option) {
  if (text.empty() || text.size() > 9) usageError("bad " + std::string(option) + ": " + std::string(text));
  long ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') usageError("bad " + std::string(option) + ": " + std::string(text));
    ms = ms * 10 + (c - '0');
  }
  return milliseconds(ms);
}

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

std::string telnetData(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    out += c;
    if (static_cast<std::uint8_t>(c) == IAC) out += c;
  }
  return out;
}

}  // namespace

const char* const kNetworkUsage =
    "  --rfc2217 PORT      serve the unit over RFC 2217 on 127.0.0.1:PORT instead of\n"
    "                      a pseudo-terminal (0: any free port); prints the URL\n"
    "  --dsr-on-after MS   report DSR on MS after a client connects (default 0)\n"
    "  --no-dsr            never report DSR on\n"
    "  --dsr-drop-at MS    report DSR off MS after a client connects...\n"
    "  --dsr-drop-for MS   ...for MS (default: for good)\n"
    "  --line-fault        notify a framing fault before the first reply to a query\n";

bool parseNetworkOption(std::string_view arg, const std::function<std::string_view()>& value,
                        const std::function<void(const std::string&)>& usageError, NetworkOptions& options) {
  if (arg == "--rfc2217") {
    std::string_view text = value();
    long port = 0;
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text) {
      if (c < '0' || c > '9') digits = false;
      port = port * 10 + (c - '0');
    }
    if (!digits || port > 65535) usageError("bad --rfc2217 port: " + std::string(text));
    options.port = static_cast<int>(port);
  } else if (arg == "--dsr-on-after") {
    options.dsrOnAfter = parseMs(value(), usageError, arg);
  } else if (arg == "--no-dsr") {
    options.dsrOnAfter.reset();
  } else if (arg == "--dsr-drop-at") {
    options.dsrDropAt = parseMs(value(), usageError, arg);
  } else if (arg == "--dsr-drop-for") {
    options.dsrDropFor = parseMs(value(), usageError, arg);
  } else if (arg == "--line-fault") {
    options.lineFault = true;
  } else {
    return false;
  }
  return true;
}

NetworkLine::NetworkLine(const NetworkOptions& options, DecadeUnit& unit, long bytesPerSecond, bool trace,
                         int wakeFd)
    : options_(options), unit_(unit), trace_(trace), wakeFd_(wakeFd), pace_(bytesPerSecond) {
  listenFd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listenFd_) fatal("socket");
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
  url_ = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

void NetworkLine::traceLine(const std::string& text) const {
  if (trace_) std::fprintf(stderr, "decade-sim: %s\n", text.c_str());
}

void NetworkLine::serveOnce() {
  Clock::time_point now = Clock::now();
  followDsr();
  if (unit_.streaming() && data_.size() < 64) data_ += telnetData(unit_.streamBytes(64));
  bool wantOut = blocked_;
  std::vector<pollfd> fds = {
      {listenFd_.get(), POLLIN, 0},
      {clientFd_.get(), static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0},
      {wakeFd_, POLLIN, 0},
  };
  for (const UniqueFd& fd : turnedAway_) fds.push_back({fd.get(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), msUntilNextEvent(now)) < 0) return;  // a signal: the caller looks
  for (std::size_t i = 3; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    char sink[4096];
    ssize_t n = ::recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
    std::erase_if(turnedAway_, [&](const UniqueFd& fd) { return fd.get() == fds[i].fd; });
  }
  if (fds[2].revents) {
    char buffer[64];
    while (::read(wakeFd_, buffer, sizeof buffer) > 0) {
    }
  }
  if (fds[0].revents & POLLIN) accept();
  if (fds[1].revents & POLLOUT) blocked_ = false;
  if (clientFd_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) receive();
  if (clientFd_) sendPaced();
}

void NetworkLine::accept() {
  UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) return;
  if (clientFd_) {
    // As device servers do: the port has one user.
    static constexpr char kInUse[] = "Port already in use\r\n";
    [[maybe_unused]] auto ignored = ::send(fd.get(), kInUse, sizeof kInUse - 1, MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    if (turnedAway_.size() < 8) turnedAway_.push_back(std::move(fd));
    traceLine("second client turned away");
    return;
  }
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  clientFd_ = std::move(fd);
  connectedAt_ = Clock::now();
  dsr_ = false;
  modemMaskSet_ = false;
  faultSent_ = false;
  in_ = In::data;
  sub_.clear();
  control_.clear();
  data_.clear();
  pace_.idle();
  blocked_ = false;
  traceLine("client connected");
}

void NetworkLine::dropClient(const char* why) {
  traceLine(std::string("client left: ") + why);
  clientFd_.reset();
  unit_.clientGone();
  control_.clear();
  data_.clear();
}

void NetworkLine::receive() {
  std::uint8_t buffer[4096];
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
    std::uint8_t byte = bytes[i];
    switch (in_) {
      case In::data:
        if (byte == IAC) {
          in_ = In::command;
        } else {
          data += static_cast<char>(byte);
        }
        break;
      case In::command:
        in_ = In::data;
        if (byte == IAC) {
          data += static_cast<char>(IAC);
        } else if (byte >= WILL && byte <= DONT) {
          verb_ = byte;
          in_ = In::option;
        } else if (byte == SB) {
          sub_.clear();
          in_ = In::sub;
        }
        break;
      case In::option:
        in_ = In::data;
        if (verb_ == WILL) {
          bool take = byte == BINARY || byte == SGA || byte == COM_PORT;
          sendCommand(take ? DO : DONT, byte);
        } else if (verb_ == DO) {
          bool take = byte == BINARY || byte == SGA;
          sendCommand(take ? WILL : WONT, byte);
        }
        break;
      case In::sub:
        if (byte == IAC) {
          in_ = In::subIac;
        } else if (sub_.size() < kMaxSub) {
          sub_ += static_cast<char>(byte);
        }
        break;
      case In::subIac:
        if (byte == SE) {
          takeSubnegotiation();
          in_ = In::data;
        } else {
          if (sub_.size() < kMaxSub) sub_ += static_cast<char>(byte);
          in_ = In::sub;
        }
        break;
    }
  }
  if (data.empty()) return;
  std::string answer = unit_.feed(data);
  if (answer.empty()) return;
  if (options_.lineFault && !faultSent_ && answer.find(kEtx) != std::string::npos) {
    // In the stream just where the line would have spoiled the reply.
    data_ += comPort(SERVER_OFFSET + NOTIFY_LINESTATE, std::string(1, static_cast<char>(LINE_FRAMING)));
    faultSent_ = true;
    traceLine("framing fault notified");
  }
  data_ += telnetData(answer);
}

void NetworkLine::takeSubnegotiation() {
  if (sub_.size() < 2 || static_cast<std::uint8_t>(sub_[0]) != COM_PORT) return;
  answerComPort(static_cast<std::uint8_t>(sub_[1]), std::string_view(sub_).substr(2));
}

void NetworkLine::answerComPort(std::uint8_t command, std::string_view value) {
  auto answer = [&](std::string_view given) { control_ += comPort(SERVER_OFFSET + command, given); };
  std::uint8_t first = value.empty() ? 0 : static_cast<std::uint8_t>(value[0]);
  switch (command) {
    case SET_BAUDRATE:
      traceLine("speed set");
      answer(value);
      break;
    case SET_DATASIZE:
    case SET_PARITY:
    case SET_STOPSIZE:
    case PURGE_DATA:
      answer(value);
      break;
    case SET_CONTROL:
      if (first == 8 || first == 9) traceLine(first == 8 ? "DTR on" : "DTR off");
      if (first == 11 || first == 12) traceLine(first == 11 ? "RTS on" : "RTS off");
      answer(value);
      break;
    case SET_LINESTATE_MASK:
      control_ += comPort(SERVER_OFFSET + NOTIFY_LINESTATE, std::string(1, '\0'));
      break;
    case SET_MODEMSTATE_MASK:
      modemMaskSet_ = true;
      dsr_ = dsrWanted(Clock::now());
      notifyModemState(DsrDelta::unchanged);
      break;
    default:
      break;
  }
}

void NetworkLine::sendCommand(std::uint8_t verb, std::uint8_t option) {
  control_ += static_cast<char>(IAC);
  control_ += static_cast<char>(verb);
  control_ += static_cast<char>(option);
}

void NetworkLine::notifyModemState(DsrDelta delta) {
  std::uint8_t state =
      (dsr_ ? MODEM_DSR : 0) | MODEM_CTS | MODEM_CD | (delta == DsrDelta::changed ? MODEM_DELTA_DSR : 0);
  control_ += comPort(SERVER_OFFSET + NOTIFY_MODEMSTATE, std::string(1, static_cast<char>(state)));
}

bool NetworkLine::dsrWanted(Clock::time_point now) const {
  auto since = now - connectedAt_;
  bool on = options_.dsrOnAfter && since >= *options_.dsrOnAfter;
  if (options_.dsrDropAt && since >= *options_.dsrDropAt &&
      (!options_.dsrDropFor || since < *options_.dsrDropAt + *options_.dsrDropFor))
    on = false;
  return on;
}

void NetworkLine::followDsr() {
  if (!clientFd_ || !modemMaskSet_) return;
  bool wanted = dsrWanted(Clock::now());
  if (wanted == dsr_) return;
  dsr_ = wanted;
  traceLine(dsr_ ? "DSR on" : "DSR off");
  notifyModemState(DsrDelta::changed);
}

// Sleeps no longer than until the next DSR change or the next byte due.
int NetworkLine::msUntilNextEvent(Clock::time_point now) const {
  if (!clientFd_) return -1;
  std::optional<Clock::duration> next;
  auto consider = [&](Clock::duration at) {
    Clock::duration left = connectedAt_ + at - now;
    if (left > Clock::duration::zero() && (!next || left < *next)) next = left;
  };
  if (modemMaskSet_) {
    if (options_.dsrOnAfter) consider(*options_.dsrOnAfter);
    if (options_.dsrDropAt) consider(*options_.dsrDropAt);
    if (options_.dsrDropAt && options_.dsrDropFor) consider(*options_.dsrDropAt + *options_.dsrDropFor);
  }
  if (!data_.empty() && !pace_.unpaced())
    next = next ? std::min(*next, Clock::duration(milliseconds(1))) : milliseconds(1);
  if (!next) return -1;
  return static_cast<int>(std::chrono::ceil<milliseconds>(*next).count());
}

void NetworkLine::sendPaced() {
  while (!control_.empty()) {
    ssize_t n = ::send(clientFd_.get(), control_.data(), control_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
      blocked_ = n < 0 && errno == EAGAIN;
      return;
    }
    control_.erase(0, static_cast<std::size_t>(n));
  }
  if (data_.empty()) {
    pace_.idle();
    return;
  }
  std::size_t count = data_.size();
  if (!pace_.unpaced()) {
    const auto now = std::chrono::duration_cast<LinePace::Time>(Clock::now().time_since_epoch());
    pace_.begin(now);
    const std::uint64_t due = pace_.dueBy(now);
    if (due == 0) return;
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
  data_.erase(0, static_cast<std::size_t>(n));
  pace_.sent(static_cast<std::size_t>(n));
  if (data_.empty()) pace_.idle();
}

}  // namespace decade_sim
