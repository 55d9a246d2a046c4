/*
 * Drives a remote serial line over one non-blocking TCP socket. Data, line commands and the
 * decoder's replies are all appended to out_, and flushLocked() sends what the socket takes; the
 * rest stays in order for the next call that flushes. In the other direction read() passes raw
 * bytes through decoder_ into decoded_ and hands them out from there. A loss is noted separately
 * for each direction: gone_ by read(), broken_ by a failed send. open() has to connect before
 * anything else can move bytes, and close() flushes and drains before it lets the descriptor go.
 */
#include "serial/rfc2217_port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "common/failure.h"
#include "serial/shortage.h"
#include "serial/wire_trace.h"

namespace mkq {
namespace {

using Clock = std::chrono::steady_clock;

// The time left as a poll() time-out, rounded down to whole milliseconds. A deadline already past
// gives 0, so poll() looks once without sleeping; a negative value would make it wait without end.
// The cap keeps the value within an int.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

std::uint8_t parityCode(Parity parity) {
  switch (parity) {
    case Parity::none:
      return telnet::PARITY_NONE;
    case Parity::odd:
      return telnet::PARITY_ODD;
    case Parity::even:
      return telnet::PARITY_EVEN;
    case Parity::mark:
      return telnet::PARITY_MARK;
    case Parity::space:
      return telnet::PARITY_SPACE;
  }
  // Reached only by a value that is none of the enumerators.
  return telnet::PARITY_NONE;
}

// Owns the list getaddrinfo() allocates. A destructor frees it because connectTo() can leave by an
// exception as well as by its return.
struct AddressList {
  addrinfo* first = nullptr;
  ~AddressList() {
    if (first) ::freeaddrinfo(first);
  }
};

}  // namespace

// A URL's scheme is case-insensitive: RFC2217:// is the same.
bool isRfc2217Url(std::string_view device) {
  // Keeps device[i] below within the text.
  if (device.size() < kRfc2217Scheme.size()) return false;
  for (std::size_t i = 0; i < kRfc2217Scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(device[i])) != kRfc2217Scheme[i]) return false;
  return true;
}

std::optional<NetworkAddress> parseRfc2217Url(std::string_view url, std::string& error) {
  // The scheme is skipped by length, not checked: isRfc2217Url() does that. A text shorter than
  // the scheme leaves nothing and ends as "no host".
  std::string_view rest = url.substr(std::min(url.size(), kRfc2217Scheme.size()));
  NetworkAddress address;
  std::size_t colon;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    // close == 1 is "[]", brackets with nothing between them.
    if (close == std::string_view::npos || close == 1) {
      error = "bad IPv6 address in " + std::string(url);
      return std::nullopt;
    }
    address.host = rest.substr(1, close - 1);
    colon = close + 1;
    // For "[::1]" colon is 5, the size of the text: that passes here and is reported below as a
    // missing port.
    if (colon < rest.size() && rest[colon] != ':') {
      error = "bad address " + std::string(url) + ": expected :PORT after the bracket";
      return std::nullopt;
    }
  } else {
    colon = rest.find(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos) {
      error = "bad address " + std::string(url) + ": an IPv6 address goes in brackets";
      return std::nullopt;
    }
  }
  if (address.host.empty()) {
    error = "no host in " + std::string(url);
    return std::nullopt;
  }
  // Covers both ways of having no port: npos from a plain host, and a bracket that ends the text.
  if (colon >= rest.size()) {
    error = "no port number in " + std::string(url);
    return std::nullopt;
  }
  std::string_view port = rest.substr(colon + 1);
  long number = 0;
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') digits = false;
    number = number * 10 + (c - '0');
  }
  if (!digits || number < 1 || number > 65535) {
    error = "bad port number in " + std::string(url);
    return std::nullopt;
  }
  // Written anew from the number, so leading zeros go: "00080" becomes "80".
  address.port = std::to_string(number);
  return address;
}

// A failed connect throws before anything is queued. dtr_ and rts_ are recorded here so that a
// setModemLines() asking for the same state sends nothing. A send that fails here does not throw;
// it sets broken_, and the next write() reports it.
void Rfc2217Port::open(const ChannelSettings& settings) {
  connectTo();
  LineSetup setup;
  setup.speed = static_cast<std::uint32_t>(settings.speed);
  setup.dataBits = static_cast<std::uint8_t>(settings.dataBits);
  setup.parity = parityCode(settings.parity);
  setup.stopBits = static_cast<std::uint8_t>(settings.stopBits);
  setup.rts = settings.rtsAsserted;
  MutexLock lock(outLock_);
  out_ = openingCommands(setup);
  dtr_ = true;
  rts_ = settings.rtsAsserted;
  flushLocked();
}

namespace {

// The addresses of `address`; a name that cannot be resolved is 68.
void resolve(const NetworkAddress& address, AddressList& addresses) {
  addrinfo hints{};
  // IPv4 and IPv6 addresses alike; connectTo() tries them in the order given.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  int error = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &addresses.first);
  if (error == 0) return;
  if (error == EAI_MEMORY) failWith(FailureNumber::outOfMemory, Module::serial, {.systemError = ENOMEM});
  // Only with EAI_SYSTEM does errno hold the cause.
  if (error == EAI_SYSTEM && isShortage(errno))
    failWith(FailureNumber::outOfMemory, Module::serial, {.systemError = errno});
  failWith(FailureNumber::deviceUnavailable, Module::serial,
           {.reason = ::gai_strerror(error)});  // no such host
}

// Waits for a connect under way to complete; its error, 0 when it did. A
// server that does not answer by `deadline` is 24.
int connectOutcome(int fd, Clock::time_point deadline) {
  pollfd done{fd, POLLOUT, 0};
  int ready;
  // The time-out is worked out again after each signal, so interruptions do not lengthen the wait.
  while ((ready = ::poll(&done, 1, msUntil(deadline))) < 0 && errno == EINTR) {
  }
  if (ready == 0)
    failWith(FailureNumber::deviceTimeout, Module::serial, {.reason = "the device server did not answer"});
  // A socket becomes writable when its connect fails too, so the outcome is read from SO_ERROR.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// A connection to one address, or none with `error` saying why; no
// descriptor left for it is 7.
UniqueFd connectOne(const addrinfo& at, Clock::time_point deadline, int& error) {
  // Non-blocking from the start, so that connect() returns at once and the deadline governs the
  // wait; read() relies on it as well.
  UniqueFd fd(::socket(at.ai_family, at.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at.ai_protocol));
  if (!fd) {
    error = errno;
    if (isShortage(error)) failWith(FailureNumber::outOfMemory, Module::serial, {.systemError = error});
    return UniqueFd();
  }
  if (::connect(fd.get(), at.ai_addr, at.ai_addrlen) != 0) {
    error = errno;
    if (error != EINPROGRESS) return UniqueFd();  // refused at once, or unreachable
    error = connectOutcome(fd.get(), deadline);
    if (error != 0) return UniqueFd();
  }
  return fd;
}

}  // namespace

void Rfc2217Port::connectTo() {
  AddressList addresses;
  resolve(address_, addresses);
  // One deadline for all addresses, started after the name is resolved. With 10 s, a first address
  // refused after 4 s leaves 6 s for the others; one that never answers uses up the rest and fails
  // with 24, with no further address tried.
  Clock::time_point deadline = Clock::now() + connectTimeout_;
  int lastError = 0;  // why the last address failed
  for (addrinfo* at = addresses.first; at; at = at->ai_next) {
    UniqueFd fd = connectOne(*at, deadline, lastError);
    if (!fd) continue;
    // Every frame byte goes out as soon as the line would start it: no
    // holding back of small segments.
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fd_ = std::move(fd);
    return;
  }
  // Refused or unreachable on every address.
  failWith(isShortage(lastError) ? FailureNumber::outOfMemory : FailureNumber::deviceUnavailable,
           Module::serial, {.systemError = lastError});
}

void Rfc2217Port::close() noexcept {
  // Makes a second close() harmless, such as the destructor's after an explicit one.
  if (!fd_) return;
  {
    MutexLock lock(outLock_);
    if (!broken_ && (dtr_ || rts_)) out_ += modemLineCommands({.dtr = false, .rts = false});
    dtr_ = rts_ = false;
  }
  // Graceful: what is queued goes, then our side ends; what the server still
  // sends is read and dropped, so that the close does not turn into a reset.
  flushFor(std::chrono::milliseconds(500));
  ::shutdown(fd_.get(), SHUT_WR);
  // A second 500 ms, apart from the flush's, so the two waits together last about a second at
  // most.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
  std::uint8_t sink[4096];
  for (;;) {
    pollfd in{fd_.get(), POLLIN, 0};
    if (::poll(&in, 1, msUntil(deadline)) <= 0) break;
    ssize_t n = ::recv(fd_.get(), sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  passOnNotes();
  fd_.reset();
  MutexLock lock(outLock_);
  out_.clear();
}

// The socket is read only once decoded_ is empty, so bytes already decoded are delivered before a
// loss is reported. With 300 bytes decoded and room for 100, three calls empty it; what remains
// there does not make pollFd() readable.
ReadOutcome Rfc2217Port::read(std::uint8_t* into, std::size_t room, std::size_t& got) {
  got = 0;
  if (decoded_.empty()) {
    if (gone_) return ReadOutcome::lost;
    std::uint8_t raw[4096];
    ssize_t n = ::recv(fd_.get(), raw, sizeof raw, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ReadOutcome::nothing;
    if (n <= 0) {
      // A server that turns a client away says so as text and hangs up,
      // before it has said anything about the modem lines.
      gone_ = true;
      refused_ = sawData_ && !decoder_.modemLines();
      passOnNotes();
      return ReadOutcome::lost;
    }
    std::string replies;
    decoder_.feed(raw, static_cast<std::size_t>(n), decoded_, replies);
    if (!decoded_.empty()) sawData_ = true;
    if (!replies.empty()) {
      MutexLock lock(outLock_);
      out_ += replies;
      flushLocked();
    }
    passOnNotes();
    if (decoder_.broken()) {
      gone_ = true;
      // After a broken stream even the bytes decoded in this same call are dropped.
      decoded_.clear();
      return ReadOutcome::lost;
    }
  }
  got = std::min(room, decoded_.size());
  std::copy_n(decoded_.begin(), got, into);
  decoded_.erase(0, got);
  // Input made up of commands alone decodes to no data, which is no loss.
  return got > 0 ? ReadOutcome::bytes : ReadOutcome::nothing;
}

// Returns nullopt when the connection is gone and 0 when there is no room. Otherwise it is the
// count accepted, which may still wait in out_: with 4000 bytes unsent and 200 offered, 96 are
// taken and the caller keeps 104.
std::optional<std::size_t> Rfc2217Port::write(const std::uint8_t* bytes, std::size_t count) {
  MutexLock lock(outLock_);
  if (!flushLocked()) return std::nullopt;
  if (out_.size() >= kMaxUnsent) return 0;
  std::size_t taken = std::min(count, kMaxUnsent - out_.size());
  appendData(out_, bytes, taken);
  if (!flushLocked()) return std::nullopt;
  return taken;
}

// Only what the socket has not taken: the server's own buffer and line are
// beyond what a client can see.
std::size_t Rfc2217Port::outputPending() {
  MutexLock lock(outLock_);
  flushLocked();
  return broken_ ? 0 : out_.size();
}

void Rfc2217Port::waitUntilSent() { flushFor(std::chrono::milliseconds(1000)); }

void Rfc2217Port::setModemLines(ModemControl lines) {
  MutexLock lock(outLock_);
  // Unchanged lines send nothing, so lines dropped just before close() are not dropped again
  // there.
  if (!fd_ || broken_ || (lines.dtr == dtr_ && lines.rts == rts_)) return;
  out_ += modemLineCommands(lines);
  dtr_ = lines.dtr;
  rts_ = lines.rts;
  flushLocked();
}

// Asks the server nothing: the answer changes only as read() feeds the decoder.
ModemStatus Rfc2217Port::modemStatus() {
  std::optional<ModemLines> lines = decoder_.modemLines();
  if (!lines) return ModemStatus{false, false, false};
  return ModemStatus{lines->dsr, lines->cts, lines->carrier};
}

// True means the connection holds, not that out_ is empty. A partial send removes just the bytes
// taken, so a command cut in two continues where it stopped. Once set, broken_ stops further
// sends.
bool Rfc2217Port::flushLocked() {
  while (!out_.empty() && !broken_) {
    // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      broken_ = true;
    }
  }
  return !broken_;
}

// The lock is let go before poll(), so the other thread can queue bytes meanwhile; those are then
// waited for too. False covers a lost connection, a time-out and an interrupted poll() alike.
bool Rfc2217Port::flushFor(std::chrono::milliseconds patience) {
  Clock::time_point deadline = Clock::now() + patience;
  for (;;) {
    {
      MutexLock lock(outLock_);
      if (!flushLocked()) return false;
      if (out_.empty()) return true;
    }
    pollfd out{fd_.get(), POLLOUT, 0};
    if (::poll(&out, 1, msUntil(deadline)) <= 0) return false;
  }
}

// Notes are taken from the decoder even without a trace, and are then dropped.
void Rfc2217Port::passOnNotes() {
  std::vector<std::string> notes = decoder_.takeNotes();
  if (!trace_) return;
  for (const std::string& text : notes) trace_->note(text);
}

}  // namespace mkq
