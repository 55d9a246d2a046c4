#include "records/live_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <exception>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/unique_fd.h"
#include "records/live_page.h"

namespace mkq::live {
namespace {

using Clock = std::chrono::steady_clock;

// What one connection may take of the server's memory for its request and
// its response's buffer; a request line or headers longer than fit are
// refused by the library (414 or 431).
constexpr std::size_t kConnectionMemory = std::size_t{64} * 1024;
// How much of a viewer's queue goes to the library in one piece.
constexpr std::size_t kStreamBlock = std::size_t{16} * 1024;
constexpr int kListenBacklog = 128;
// How long the last events have to reach the viewers when the server stops.
constexpr auto kLastFlush = std::chrono::milliseconds(1000);

// A stream's first bytes: how soon the browser tries again once the
// connection is lost.
constexpr std::string_view kRetry = "retry: 2000\n\n";
// A comment line: no event, only bytes on the line.
constexpr std::string_view kHeartbeat = ":\n\n";

bool isDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> portOf(std::string_view text) {
  unsigned value = 0;
  if (!isDecimal(text) || text.size() > 5) return std::nullopt;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// A numeric address (IPv6 without its brackets), or "localhost", as a
// socket address.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool ipv6 = false;
  bool loopback = false;
  bool wildcard = false;
  std::string literal;  // as it stands in a URL and a Host header: IPv6 in brackets
};

std::optional<Endpoint> endpointOf(std::string_view address, std::uint16_t port) {
  Endpoint end;
  std::string name = address == "localhost" ? std::string("127.0.0.1") : std::string(address);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&end.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr = v4;
    end.length = sizeof(sockaddr_in);
    end.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    end.wildcard = v4.s_addr == htonl(INADDR_ANY);
    end.literal = name;
  } else if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&end.address);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    in->sin6_addr = v6;
    end.length = sizeof(sockaddr_in6);
    end.ipv6 = true;
    end.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    end.wildcard = IN6_IS_ADDR_UNSPECIFIED(&v6);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    end.literal = "[" + std::string(text) + "]";
  } else {
    return std::nullopt;
  }
  return end;
}

// A Host header's name part that is a numeric address, which no DNS
// answer can have made: what a server on every address accepts.
bool isNumericHost(std::string_view name) {
  in_addr v4{};
  in6_addr v6{};
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    return inet_pton(AF_INET6, std::string(name.substr(1, name.size() - 2)).c_str(), &v6) == 1;
  return inet_pton(AF_INET, std::string(name).c_str(), &v4) == 1;
}

std::string machineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return lowerCase(name);
}

// Eight hexadecimal digits no other server of this machine is likely to
// begin its event ids with.
std::string instanceName() {
  std::random_device random;
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
  return text;
}

UniqueFd eventFd() { return UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void wakeUp(const UniqueFd& fd) noexcept {
  const std::uint64_t one = 1;
  ssize_t written = write(fd.get(), &one, sizeof one);
  (void)written;  // the count only saturates; a wake-up is never lost
}

void drain(const UniqueFd& fd) {
  std::uint64_t count = 0;
  ssize_t got = read(fd.get(), &count, sizeof count);
  (void)got;
}

struct Viewer;

}  // namespace

struct LiveServer::Impl {
  Impl(const LiveLimits& limitsGiven, Endpoint endpointGiven, std::uint16_t portGiven)
      : limits(limitsGiven),
        endpoint(std::move(endpointGiven)),
        port(portGiven),
        page(makeLivePage(limits.viewers, limits.journal.chartSteps)),
        journal(limits.journal, instanceName()) {}

  void serve();
  bool take();
  void fanOut(const Frame& frame);
  void drop(Viewer& viewer);
  void closeAll();
  MHD_Result answer(MHD_Connection* connection, const char* url, const char* method);
  MHD_Result refuse(MHD_Connection* connection, unsigned status, std::string_view words);
  MHD_Result stream(MHD_Connection* connection, bool head);
  bool servesHost(const char* host) const;

  const LiveLimits limits;
  const Endpoint endpoint;
  const std::uint16_t port;
  std::string url;
  std::vector<std::string> hosts;  // the Host headers served, in lower case
  std::string machine;
  const LivePage page;
  UniqueFd listening;  // lent to the library while it runs
  MHD_Daemon* daemon = nullptr;
  MHD_Response* pageResponse = nullptr;
  UniqueFd wake = eventFd();       // objects handed over, the finish or the stop asked for
  UniqueFd lingerEnd = eventFd();  // endLinger()

  // Handed over from any thread: an object, or what makes one.
  struct HandedOver {
    std::string object;
    std::function<std::string()> make;
  };
  void handOver(HandedOver given, std::size_t bytes);

  Mutex lock;
  std::vector<HandedOver> handedOver GUARDED_BY(lock);
  std::size_t handedOverBytes GUARDED_BY(lock) = 0;
  bool finishAsked GUARDED_BY(lock) = false;
  bool stopAsked GUARDED_BY(lock) = false;

  // The server's thread alone.
  LiveJournal journal;
  std::unordered_set<Viewer*> viewers;
  std::size_t connectionLimit = 0;
  // Touched on the server's thread; read by figures() from any other.
  std::atomic<std::size_t> connectionsOpen{0};
  bool closing = false;
  Clock::time_point nextHeartbeat = Clock::now() + limits.heartbeat;
  const Frame heartbeat = std::make_shared<const std::string>(kHeartbeat);

  // The thread that started the server alone.
  std::thread thread;
  bool finished = false;

  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> served{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> viewersRefused{0};
  std::atomic<std::uint64_t> requestsRefused{0};
  std::atomic<std::uint64_t> connectionsRefused{0};
};

namespace {

// One event stream: the events queued for it that the library has not
// taken yet. Made when the stream is asked for, deleted when the library
// lets go of its response.
struct Viewer {
  LiveServer::Impl* server = nullptr;
  MHD_Connection* connection = nullptr;
  std::deque<Frame> queue;
  std::size_t offset = 0;  // into the first frame
  std::size_t bytes = 0;   // queued and not yet taken
  // What it was sent first (the state can be large) and not yet taken, and
  // how far behind that it may fall.
  std::size_t first = 0;
  std::size_t lag = 0;
  bool suspended = false;
  bool dropped = false;

  void push(Frame frame) {
    bytes += frame->size();
    queue.push_back(std::move(frame));
    if (suspended) {
      suspended = false;
      MHD_resume_connection(connection);
    }
  }
};

ssize_t readEvents(void* context, std::uint64_t, char* buffer, std::size_t most) {
  Viewer& viewer = *static_cast<Viewer*>(context);
  if (viewer.dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
  std::size_t filled = 0;
  while (filled < most && !viewer.queue.empty()) {
    const std::string& frame = *viewer.queue.front();
    const std::size_t piece = std::min(most - filled, frame.size() - viewer.offset);
    frame.copy(buffer + filled, piece, viewer.offset);
    filled += piece;
    viewer.offset += piece;
    viewer.bytes -= piece;
    viewer.first -= std::min(viewer.first, piece);
    if (viewer.offset == frame.size()) {
      viewer.queue.pop_front();
      viewer.offset = 0;
    }
  }
  if (filled > 0) return static_cast<ssize_t>(filled);
  if (viewer.server->closing) return MHD_CONTENT_READER_END_OF_STREAM;
  // Nothing to send: out of the library's loop until an event comes.
  viewer.suspended = true;
  MHD_suspend_connection(viewer.connection);
  return 0;
}

void forgetViewer(void* context) {
  auto* viewer = static_cast<Viewer*>(context);
  viewer->server->viewers.erase(viewer);
  if (!viewer->dropped) viewer->server->active.fetch_sub(1);
  delete viewer;
}

void addHeaders(MHD_Response* response, std::initializer_list<std::pair<const char*, const char*>> headers) {
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name, value);
}

// Every answer: nothing sniffed, nothing told to another site, nothing kept.
void addCommonHeaders(MHD_Response* response) {
  addHeaders(response, {{"X-Content-Type-Options", "nosniff"},
                        {"Referrer-Policy", "no-referrer"},
                        {MHD_HTTP_HEADER_CACHE_CONTROL, "no-store"}});
}

// A connection past the limit is closed as soon as it is accepted, rather
// than left waiting in the listening queue until others end.
MHD_Result onAccept(void* context, const sockaddr*, socklen_t) {
  auto& server = *static_cast<LiveServer::Impl*>(context);
  if (server.connectionsOpen < server.connectionLimit) return MHD_YES;
  server.connectionsRefused.fetch_add(1);
  return MHD_NO;
}

void onConnection(void* context, MHD_Connection*, void**, MHD_ConnectionNotificationCode change) {
  auto& server = *static_cast<LiveServer::Impl*>(context);
  if (change == MHD_CONNECTION_NOTIFY_STARTED)
    server.connectionsOpen.fetch_add(1);
  else if (server.connectionsOpen.load() > 0)
    server.connectionsOpen.fetch_sub(1);
}

MHD_Result onRequest(void* context, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* /*upload*/, std::size_t* /*uploadSize*/,
                     void** /*requestState*/) {
  return static_cast<LiveServer::Impl*>(context)->answer(connection, url, method);
}

}  // namespace

bool LiveServer::Impl::servesHost(const char* host) const {
  if (!host) return false;
  const std::string given = lowerCase(host);
  if (std::find(hosts.begin(), hosts.end(), given) != hosts.end()) return true;
  if (!endpoint.wildcard) return false;
  // On every address: any numeric one with the port served.
  const std::string suffix = ":" + std::to_string(port);
  if (given.size() <= suffix.size() ||
      given.compare(given.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  return isNumericHost(std::string_view(given).substr(0, given.size() - suffix.size()));
}

MHD_Result LiveServer::Impl::refuse(MHD_Connection* connection, unsigned status, std::string_view words) {
  requestsRefused.fetch_add(1);
  MHD_Response* response =
      MHD_create_response_from_buffer(words.size(), const_cast<char*>(words.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  addCommonHeaders(response);
  addHeaders(response, {{MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8"}});
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) addHeaders(response, {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
  MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result LiveServer::Impl::answer(MHD_Connection* connection, const char* url, const char* method) {
  // The name the browser asked for must be ours, so that a page of another
  // site whose name was made to point here (DNS rebinding) reads nothing.
  if (!servesHost(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)))
    return refuse(connection, MHD_HTTP_BAD_REQUEST, "This server answers only for the address it serves.\n");
  const std::string_view verb = method;
  const bool head = verb == MHD_HTTP_METHOD_HEAD;
  if (verb != MHD_HTTP_METHOD_GET && !head)
    return refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "The page is read-only: GET and HEAD only.\n");
  const std::string_view path = url;
  if (path == "/") return MHD_queue_response(connection, MHD_HTTP_OK, pageResponse);
  if (path == kEventsPath) return stream(connection, head);
  return refuse(connection, MHD_HTTP_NOT_FOUND, "Not found: this server has the page (/) and its events.\n");
}

MHD_Result LiveServer::Impl::stream(MHD_Connection* connection, bool head) {
  if (!head && active.load() >= limits.viewers) {
    viewersRefused.fetch_add(1);
    return refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Too many viewers: try again later.\n");
  }
  MHD_Response* response = nullptr;
  Viewer* viewer = nullptr;
  if (head) {
    response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else {
    viewer = new Viewer;
    viewer->server = this;
    viewer->connection = connection;
    viewer->push(std::make_shared<const std::string>(kRetry));
    const char* lastEventId = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Last-Event-ID");
    for (Frame& frame : journal.catchUp(lastEventId ? lastEventId : "", limits.viewerQueueBytes / 2))
      viewer->push(std::move(frame));
    viewer->first = viewer->bytes;
    viewer->lag = limits.viewerQueueBytes;
    viewers.insert(viewer);
    active.fetch_add(1);
    served.fetch_add(1);
    response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, readEvents, viewer, forgetViewer);
    if (!response) forgetViewer(viewer);
  }
  if (!response) return MHD_NO;
  addCommonHeaders(response);
  addHeaders(response, {{MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream"}});
  MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

void LiveServer::Impl::drop(Viewer& viewer) {
  viewer.dropped = true;
  viewer.queue.clear();
  viewer.bytes = 0;
  active.fetch_sub(1);
  dropped.fetch_add(1);
  if (viewer.suspended) {
    viewer.suspended = false;
    MHD_resume_connection(viewer.connection);
  }
  // The library closes a connection only from within its own loop, which
  // waits for room to write that a viewer that reads nothing never makes:
  // a socket shut down is closed there at once.
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(viewer.connection, MHD_CONNECTION_INFO_CONNECTION_FD))
    shutdown(info->connect_fd, SHUT_RDWR);
}

void LiveServer::Impl::fanOut(const Frame& frame) {
  for (Viewer* viewer : viewers) {
    if (viewer->dropped) continue;
    if (viewer->bytes + frame->size() > viewer->first + viewer->lag)
      drop(*viewer);
    else
      viewer->push(frame);
  }
}

// What the other threads handed over: the objects, then the finish.
// Whether the stop was asked for too, by the time they were taken, so that
// nothing handed over before it is left behind.
bool LiveServer::Impl::take() {
  std::vector<HandedOver> objects;
  bool finish = false;
  bool stop = false;
  {
    MutexLock hold(lock);
    objects.swap(handedOver);
    handedOverBytes = 0;
    finish = finishAsked;
    stop = stopAsked;
  }
  for (HandedOver& given : objects) {
    if (given.make) {
      try {
        given.object = given.make();
      } catch (const std::exception&) {
        lost.fetch_add(1);  // no memory to make it: lost to the page, as one past the bound
        continue;
      }
    }
    if (Frame frame = journal.add(given.object)) {
      published.fetch_add(1);
      fanOut(frame);
    } else {
      refused.fetch_add(1);
    }
  }
  if (finish && !journal.finished()) fanOut(journal.finish());
  return stop;
}

void LiveServer::Impl::serve() {
  const int epoll = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
  while (!take()) {
    const Clock::time_point now = Clock::now();
    if (now >= nextHeartbeat) {
      fanOut(heartbeat);
      nextHeartbeat = now + limits.heartbeat;
    }
    MHD_run(daemon);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextHeartbeat - Clock::now()).count();
    MHD_UNSIGNED_LONG_LONG libraryWait = 0;
    if (MHD_get_timeout(daemon, &libraryWait) == MHD_YES)
      wait = std::min<long long>(wait, static_cast<long long>(libraryWait));
    pollfd watched[] = {{epoll, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    poll(watched, 2, static_cast<int>(std::clamp<long long>(wait, 0, 60'000)));
    if (watched[1].revents & POLLIN) drain(wake);
  }
  closeAll();
}

// Every stream ends after its last events; those that do not take them in
// time are cut off. The library must have no suspended connection when it
// stops.
void LiveServer::Impl::closeAll() {
  // No one new: the library gives the listening socket back.
  MHD_quiesce_daemon(daemon);
  closing = true;
  for (Viewer* viewer : viewers)
    if (viewer->suspended) {
      viewer->suspended = false;
      MHD_resume_connection(viewer->connection);
    }
  const int epoll = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
  const Clock::time_point deadline = Clock::now() + kLastFlush;
  while (!viewers.empty() && Clock::now() < deadline) {
    MHD_run(daemon);
    pollfd watched{epoll, POLLIN, 0};
    poll(&watched, 1, 20);
  }
  std::vector<Viewer*> left(viewers.begin(), viewers.end());
  for (Viewer* viewer : left)
    if (!viewer->dropped) drop(*viewer);
  MHD_run(daemon);
  MHD_stop_daemon(daemon);
  daemon = nullptr;
  listening.reset();
}

std::optional<ServeAddress> parseServeAddress(std::string_view text) {
  ServeAddress serve;
  std::string_view port = text;
  if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
      address = address.substr(1, address.size() - 2);
    else if (address.find(':') != std::string_view::npos)
      return std::nullopt;  // an IPv6 address needs its brackets before the port
    if (!endpointOf(address, 0)) return std::nullopt;
    serve.address = std::string(address);
  }
  std::optional<std::uint16_t> number = portOf(port);
  if (!number) return std::nullopt;
  serve.port = *number;
  return serve;
}

LiveServer::LiveServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<LiveServer> LiveServer::start(std::string_view address, std::uint16_t port,
                                              const LiveLimits& limits) {
  const std::string where = std::string(address) + " port " + std::to_string(port);
  std::optional<Endpoint> endpoint = endpointOf(address, port);
  if (!endpoint) throw std::system_error(EINVAL, std::generic_category(), "not a numeric address: " + where);
  // The listening socket is made here, so that a port in use or an
  // address not this machine's is told by its own error.
  UniqueFd listening(
      socket(endpoint->ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listening)
    throw std::system_error(errno, std::generic_category(), "cannot serve the live page on " + where);
  const int on = 1;
  setsockopt(listening.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (endpoint->ipv6) setsockopt(listening.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(listening.get(), reinterpret_cast<const sockaddr*>(&endpoint->address), endpoint->length) != 0 ||
      listen(listening.get(), kListenBacklog) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot serve the live page on " + where);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listening.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const std::uint16_t chosen = ntohs(endpoint->ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  auto impl = std::make_unique<Impl>(limits, *endpoint, chosen);
  Impl& server = *impl;
  server.listening = std::move(listening);
  if (!server.wake || !server.lingerEnd)
    throw std::system_error(errno, std::generic_category(), "cannot serve the live page on " + where);
  const std::string portText = std::to_string(chosen);
  server.machine = machineName();
  server.hosts.push_back(endpoint->literal + ":" + portText);
  if (endpoint->loopback || endpoint->wildcard) server.hosts.push_back("localhost:" + portText);
  if (!endpoint->loopback && !server.machine.empty()) server.hosts.push_back(server.machine + ":" + portText);
  if (chosen == 80) {
    const std::size_t named = server.hosts.size();
    for (std::size_t i = 0; i < named; ++i)
      server.hosts.push_back(server.hosts[i].substr(0, server.hosts[i].size() - 3));
  }
  const std::string shown =
      endpoint->wildcard && !server.machine.empty() ? server.machine : endpoint->literal;
  server.url = "http://" + shown + ":" + portText + "/";

  server.pageResponse = MHD_create_response_from_buffer(
      server.page.html.size(), const_cast<char*>(server.page.html.data()), MHD_RESPMEM_PERSISTENT);
  if (!server.pageResponse)
    throw std::system_error(ENOMEM, std::generic_category(), "cannot serve the live page on " + where);
  addCommonHeaders(server.pageResponse);
  addHeaders(server.pageResponse, {{MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8"},
                                   {"Content-Security-Policy", server.page.policy.c_str()}});

  server.connectionLimit = limits.connections ? limits.connections : limits.viewers + 16;
  // The library's own limit only backs ours up: at it, it stops accepting.
  const unsigned hardLimit = static_cast<unsigned>(server.connectionLimit + 64);
  server.daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (endpoint->ipv6 ? MHD_USE_IPv6 : 0), chosen, onAccept,
      &server, onRequest, &server, MHD_OPTION_LISTEN_SOCKET, server.listening.get(),
      MHD_OPTION_CONNECTION_LIMIT, hardLimit, MHD_OPTION_NOTIFY_CONNECTION, onConnection, &server,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idleTimeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
  if (!server.daemon) {
    MHD_destroy_response(server.pageResponse);
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "cannot serve the live page on " + where);
  }

  // The server's thread takes no signal from outside: they are handled on
  // the program's thread, as for the units' threads.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    server.thread = std::thread([&server] { server.serve(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    MHD_quiesce_daemon(server.daemon);
    MHD_stop_daemon(server.daemon);
    MHD_destroy_response(server.pageResponse);
    throw std::system_error(EAGAIN, std::generic_category(), "cannot serve the live page on " + where);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return std::unique_ptr<LiveServer>(new LiveServer(std::move(impl)));
}

LiveServer::~LiveServer() {
  finish(std::chrono::milliseconds(0));
  MHD_destroy_response(impl_->pageResponse);
}

void LiveServer::Impl::handOver(HandedOver given, std::size_t bytes) {
  bool first = false;
  {
    MutexLock hold(lock);
    if (stopAsked || handedOverBytes + bytes > limits.handedOverBytes) {
      lost.fetch_add(1);
      return;
    }
    first = handedOver.empty();
    handedOverBytes += bytes;
    handedOver.push_back(std::move(given));
  }
  // The server's thread takes everything handed over each time it wakes,
  // so only the first object since it last did needs to wake it.
  if (first) wakeUp(wake);
}

void LiveServer::publish(std::string object) {
  const std::size_t bytes = object.size();
  impl_->handOver({std::move(object), {}}, bytes);
}

void LiveServer::publish(std::function<std::string()> make, std::size_t bytes) {
  impl_->handOver({{}, std::move(make)}, bytes);
}

const std::string& LiveServer::url() const { return impl_->url; }

void LiveServer::runEnded() {
  Impl& server = *impl_;
  {
    MutexLock hold(server.lock);
    if (server.finishAsked) return;
    server.finishAsked = true;
  }
  wakeUp(server.wake);
}

void LiveServer::finish(std::chrono::milliseconds linger) {
  Impl& server = *impl_;
  if (server.finished) return;
  server.finished = true;
  runEnded();
  const Clock::time_point until = Clock::now() + linger;
  for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
    pollfd watched{server.lingerEnd.get(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (poll(&watched, 1, static_cast<int>(std::min<long long>(left, 60'000))) > 0) break;
  }
  {
    MutexLock hold(server.lock);
    server.stopAsked = true;
  }
  wakeUp(server.wake);
  server.thread.join();
}

void LiveServer::endLinger() noexcept { wakeUp(impl_->lingerEnd); }

LiveFigures LiveServer::figures() const {
  const Impl& server = *impl_;
  LiveFigures figures;
  figures.published = server.published.load();
  figures.refused = server.refused.load();
  figures.lost = server.lost.load();
  figures.viewers = server.active.load();
  figures.viewersServed = server.served.load();
  figures.viewersDropped = server.dropped.load();
  figures.viewersRefused = server.viewersRefused.load();
  figures.requestsRefused = server.requestsRefused.load();
  figures.connectionsRefused = server.connectionsRefused.load();
  figures.connectionsOpen = server.connectionsOpen.load();
  return figures;
}

}  // namespace mkq::live
