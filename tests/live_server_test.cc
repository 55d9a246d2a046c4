// The live page's server as its viewers meet it over the loopback: the page
// with its policy, every event once to every viewer, a reconnect that
// misses nothing, a viewer that stops reading dropped while the publisher
// goes on, and whatever is not a viewer's request of the page refused.
#include "records/live_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/curl_viewer.h"
#include "support/http_peer.h"
#include "support/live_bench_objects.h"

namespace mkq::live {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CurlViewer;
using testing::HttpPeer;
using testing::LiveBench;
using testing::StreamEvent;

// A sanitizer's run-time keeps freed memory back and maps its own: the
// process's resident memory then tells nothing of the server's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif

// Waits for `done` up to `wait`; whether it came.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds wait = 20s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A viewer in a process of its own, so that what it reads does not count
// in this one's memory: the stream's bytes go to a file as they come. The
// child only makes system calls (this process has other threads).
class ForkedViewer {
 public:
  ForkedViewer(std::uint16_t port, const std::string& request, const std::string& file) {
    const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
          write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        _exit(1);
      char buffer[65536];
      for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        if (write(out, buffer, static_cast<std::size_t>(got)) != got) _exit(1);
      _exit(0);
    }
    close(out);
  }
  ~ForkedViewer() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

class LiveServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // A directory of the test's own for what its viewers write.
  const std::string& scratch() {
    if (scratch_.empty()) {
      char dir[] = "/tmp/807qmk-live-XXXXXX";
      if (mkdtemp(dir)) scratch_ = dir;
    }
    return scratch_;
  }

  void startServer(const LiveLimits& limits = {}) {
    server_ = LiveServer::start("127.0.0.1", 0, limits);
    const std::string& url = server_->url();
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  // An event stream opened, its answer's head arrived.
  HttpPeer openStream(const std::string& lastEventId = "", int receiveBuffer = 0) {
    std::optional<HttpPeer> peer = HttpPeer::connectTo(port_, "127.0.0.1", receiveBuffer);
    EXPECT_TRUE(peer);
    std::vector<std::string> more;
    if (!lastEventId.empty()) more.push_back("Last-Event-ID: " + lastEventId);
    peer->send(testing::requestOf("GET", "/events", host_, more));
    EXPECT_TRUE(peer->readUntil("\r\n\r\n", 10s));
    return std::move(*peer);
  }

  static std::vector<StreamEvent> eventsOf(const HttpPeer& peer) {
    return testing::eventsOf(testing::answerOf(peer.received()).body);
  }

  // Reads until the stream holds the event with number `number` (its id
  // after the server's own part).
  static bool readUntilEvent(HttpPeer& peer, std::uint64_t number, std::chrono::milliseconds wait = 20s) {
    const std::string suffix = "-" + std::to_string(number);
    auto arrived = [&] {
      std::vector<StreamEvent> events = eventsOf(peer);
      return std::any_of(events.begin(), events.end(), [&](const StreamEvent& event) {
        return event.id.size() > suffix.size() &&
               event.id.compare(event.id.size() - suffix.size(), suffix.size(), suffix) == 0;
      });
    };
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!arrived()) {
      if (peer.closed() || std::chrono::steady_clock::now() > until) return false;
      peer.readFor(20ms);
    }
    return true;
  }

  std::string scratch_;
  std::unique_ptr<LiveServer> server_;
  std::uint16_t port_ = 0;
  std::string host_;
};

TEST_F(LiveServerTest, ThePageComesWithItsPolicyAndNothingForOtherSites) {
  startServer();
  EXPECT_EQ(server_->url(), "http://" + host_ + "/");
  testing::HttpAnswer page =
      testing::exchange(port_, testing::requestOf("GET", "/", host_, {"Connection: close"}));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  const std::string policy = page.headers["content-security-policy"];
  EXPECT_EQ(policy.rfind("default-src 'none'; style-src 'unsafe-inline'; img-src 'none'; base-uri 'none'; "
                         "form-action 'none'; script-src 'sha256-",
                         0),
            0u)
      << policy;
  EXPECT_NE(policy.find("'; connect-src 'self'"), std::string::npos) << policy;
  std::string escaped = policy;
  for (std::size_t at; (at = escaped.find('\'')) != std::string::npos;) escaped.replace(at, 1, "&#39;");
  EXPECT_NE(page.body.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" + escaped + "\">"),
            std::string::npos)
      << "the page carries the same policy when it is saved";
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");

  testing::HttpAnswer head =
      testing::exchange(port_, testing::requestOf("HEAD", "/", host_, {"Connection: close"}));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-security-policy"], policy);
  EXPECT_EQ(head.body, "");
  testing::HttpAnswer events =
      testing::exchange(port_, testing::requestOf("HEAD", "/events", host_, {"Connection: close"}));
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.headers["content-type"], "text/event-stream");
  EXPECT_EQ(events.body, "");
  EXPECT_EQ(server_->figures().viewersServed, 0u) << "a HEAD is no viewer";
  for (const testing::HttpAnswer* answer : {&page, &head, &events})
    for (const auto& [name, value] : answer->headers)
      EXPECT_NE(name.rfind("access-control-", 0), 0u) << name << ": " << value;
}

// Only a GET or HEAD of the page or its events, under the name served:
// a page of another site whose name points here reads nothing.
TEST_F(LiveServerTest, WhatIsNotAReadOfThePageUnderItsOwnNameIsRefused) {
  startServer();
  const std::string port = std::to_string(port_);
  auto ask = [](std::string_view method, std::string_view path, const std::string& host,
                std::vector<std::string> more = {}) {
    more.push_back("Connection: close");
    return testing::requestOf(method, path, host, more);
  };
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {ask("GET", "/", "localhost:" + port), 200},
      {ask("GET", "/", "LocalHost:" + port), 200},
      {ask("GET", "/", "evil.example:" + port), 400},
      {ask("GET", "/", "evil.example"), 400},
      {ask("GET", "/events", "127.0.0.1.evil.example:" + port), 400},
      {ask("GET", "/", "127.0.0.1"), 400},
      {ask("GET", "/", "127.0.0.1:" + std::to_string(port_ + 1)), 400},
      {ask("GET", "/", "127.0.0.2:" + port), 400},
      {"GET / HTTP/1.0\r\n\r\n", 400},  // no Host at all
      {ask("POST", "/", host_, {"Content-Length: 5"}) + "hello", 405},
      {ask("POST", "/events", host_, {"Content-Length: 0"}), 405},
      {ask("PUT", "/", host_, {"Content-Length: 0"}), 405},
      {ask("DELETE", "/events", host_), 405},
      {ask("OPTIONS", "/events", host_, {"Origin: http://evil.example"}), 405},
      {ask("GET", "/../../etc/passwd", host_), 404},
      {ask("GET", "/index.html", host_), 404},
      {ask("GET", "/events/", host_), 404},
  };
  for (const Case& c : cases) {
    testing::HttpAnswer answer = testing::exchange(port_, c.request);
    EXPECT_EQ(answer.status, c.status) << c.request;
    if (c.status == 405) {
      EXPECT_EQ(answer.headers["allow"], "GET, HEAD") << c.request;
    }
    for (const auto& [name, value] : answer.headers) EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;
  }
  EXPECT_EQ(server_->figures().viewersServed, 0u);
}

// Two viewers, one of them curl, each get the state and then every
// object as an event, in order, once.
TEST_F(LiveServerTest, EveryViewerGetsEveryObjectOnceInOrder) {
  if (!CurlViewer::installed()) GTEST_SKIP() << CurlViewer::kPath << " is not installed";
  startServer();
  const std::string output = scratch() + "/curl.out";
  HttpPeer socketViewer = openStream();
  CurlViewer curl(server_->url() + "events", output);
  ASSERT_TRUE(eventually([&] { return server_->figures().viewers == 2; }));

  LiveBench bench(4, 5);
  std::vector<std::string> published;
  for (int unit = 1; unit <= 4; ++unit)
    published.push_back(bench.start(unit, {{"serial", "SN" + std::to_string(unit)}}));
  for (int step = 1; step <= 5; ++step)
    for (int unit = 1; unit <= 4; ++unit)
      published.push_back(bench.step(unit, step, unit == 3 ? 4 : 0, unit == 3 ? "fail" : "pass"));
  for (int unit = 1; unit <= 4; ++unit) published.push_back(bench.end(unit, unit == 3 ? "fail" : "pass"));
  for (const std::string& object : published) server_->publish(object);
  server_->finish(0ms);
  EXPECT_TRUE(socketViewer.readToEnd(10s)) << "the stream ends with the run";
  EXPECT_EQ(curl.wait(), 0) << "curl saw the stream end properly";

  std::ifstream in(output);
  const std::string curlStream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::vector<StreamEvent>& events : {eventsOf(socketViewer), testing::eventsOf(curlStream)}) {
    ASSERT_EQ(events.size(), published.size() + 2) << "the state, the objects, the finish";
    EXPECT_EQ(events.front().type, "state");
    const std::string instance = events.front().id.substr(0, events.front().id.find('-'));
    for (std::size_t i = 0; i < published.size(); ++i) {
      EXPECT_EQ(events[i + 1].id, instance + "-" + std::to_string(i + 1));
      EXPECT_EQ(events[i + 1].type, "");
      EXPECT_EQ(json::parse(events[i + 1].data), json::parse(published[i]));
    }
    EXPECT_EQ(events.back().type, "finished");
  }
}

// A viewer that loses its connection and comes back with the id of the
// last event it had gets every event it missed, and none twice.
TEST_F(LiveServerTest, AViewerThatReconnectsMissesNothingAndGetsNothingTwice) {
  startServer();
  LiveBench bench(2, 30);
  std::vector<std::string> published;
  auto publish = [&](int from, int to) {
    for (int step = from; step <= to; ++step)
      for (int unit = 1; unit <= 2; ++unit) {
        published.push_back(bench.step(unit, step, 0, "pass"));
        server_->publish(published.back());
      }
  };
  HttpPeer viewer = openStream();
  publish(1, 10);
  ASSERT_TRUE(readUntilEvent(viewer, 20)) << viewer.received();
  std::vector<StreamEvent> before = eventsOf(viewer);
  viewer.close();
  publish(11, 20);  // while it is away
  ASSERT_TRUE(eventually([&] { return server_->figures().published == 40; }));
  HttpPeer again = openStream(before.back().id);
  publish(21, 30);
  ASSERT_TRUE(readUntilEvent(again, 60)) << again.received();
  std::vector<StreamEvent> after = eventsOf(again);

  std::vector<StreamEvent> all(before.begin() + 1, before.end());  // the first is the state
  all.insert(all.end(), after.begin(), after.end());
  ASSERT_EQ(all.size(), published.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id.substr(all[i].id.find('-') + 1), std::to_string(i + 1));
    EXPECT_EQ(json::parse(all[i].data), json::parse(published[i])) << i;
  }
}

TEST_F(LiveServerTest, AViewerPastTheLimitIsAnswered503AndOneCanComeWhenAnotherLeaves) {
  LiveLimits limits;
  limits.viewers = 2;
  limits.heartbeat = 100ms;  // a viewer that left is noticed at the next bytes sent
  startServer(limits);
  HttpPeer first = openStream();
  HttpPeer second = openStream();
  testing::HttpAnswer third = testing::exchange(port_, testing::requestOf("GET", "/events", host_));
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(testing::answerOf(first.received()).status, 200);
  EXPECT_EQ(server_->figures().viewersRefused, 1u);
  testing::HttpAnswer page =
      testing::exchange(port_, testing::requestOf("GET", "/", host_, {"Connection: close"}));
  EXPECT_EQ(page.status, 200) << "the page itself is served all the same";

  second.close();
  ASSERT_TRUE(eventually([&] { return server_->figures().viewers == 1; }));
  HttpPeer fourth = openStream();
  EXPECT_EQ(testing::answerOf(fourth.received()).status, 200);
}

// The state a late viewer gets first may be larger than what a viewer may
// fall behind by: it is not held against it.
TEST_F(LiveServerTest, ALateViewersLargeStateIsNotHeldAgainstIt) {
  LiveLimits limits;
  limits.viewerQueueBytes = 128 * 1024;  // a step of every unit, and more
  startServer(limits);
  LiveBench bench(64, 10);
  for (int unit = 1; unit <= 64; ++unit)
    server_->publish(bench.start(unit, {{"serial", "SN"}}, {{"note", std::string(40'000, 'n')}}));
  ASSERT_TRUE(eventually([&] { return server_->figures().published == 64; }));
  // One that takes little at a time, so that its state is still queued
  // when the next events come.
  HttpPeer viewer = openStream("", 4096);
  for (int unit = 1; unit <= 64; ++unit) server_->publish(bench.step(unit, 1, 0, "pass"));
  ASSERT_TRUE(readUntilEvent(viewer, 128));
  std::vector<StreamEvent> events = eventsOf(viewer);
  ASSERT_EQ(events.size(), 65u);
  EXPECT_GT(events[0].data.size(), limits.viewerQueueBytes * 2) << "the state";
  EXPECT_EQ(server_->figures().viewersDropped, 0u);
}

// A viewer that reads nothing (a socket never read, a curl stopped) falls
// behind and is dropped; the publisher never waits for it, the healthy
// viewer gets everything, and the server's memory stays put.
TEST_F(LiveServerTest, AViewerThatStopsReadingIsDroppedAndNeverHoldsUpThePublisher) {
  LiveLimits limits;
  limits.viewerQueueBytes = 256 * 1024;
  limits.journal.keptBytes = 256 * 1024;
  startServer(limits);
  LiveBench bench(64, 1000);
  std::vector<std::string> objects;
  for (int step = 1; objects.size() < 25000; ++step)
    for (int unit = 1; unit <= 64; ++unit) objects.push_back(bench.step(unit, step, step % 3 - 1, "pass"));
  std::size_t total = 0;
  for (const std::string& object : objects) total += object.size();
  ASSERT_GT(total, std::size_t{25} << 20);

  const std::string healthyFile = scratch() + "/healthy.out";
  ForkedViewer healthy(port_, testing::requestOf("GET", "/events", host_), healthyFile);
  ASSERT_TRUE(eventually([&] { return server_->figures().viewers == 1; }));
  // The journal's own memory filled first, so that what grows later is the
  // viewers'.
  std::size_t sent = 0;
  auto publishUpTo = [&](std::size_t count) {
    for (; sent < count; ++sent) {
      server_->publish(objects[sent]);
      // At the units' pace, not faster than the server takes them.
      if (sent % 64 == 63) eventually([&] { return server_->figures().published >= sent; });
    }
  };
  publishUpTo(1000);
  const long before = residentKb();

  std::optional<HttpPeer> stalled = HttpPeer::connectTo(port_);
  ASSERT_TRUE(stalled);
  stalled->send(testing::requestOf("GET", "/events", host_));
  std::optional<CurlViewer> curl;
  if (CurlViewer::installed()) {
    curl.emplace(server_->url() + "events", scratch() + "/curl.out");
    ASSERT_TRUE(eventually([&] { return server_->figures().viewers == 3; }));
    kill(curl->pid(), SIGSTOP);
  }
  ASSERT_TRUE(eventually([&] { return server_->figures().viewers >= 2; }));

  std::atomic<bool> done{false};
  std::thread publisher([&] {
    publishUpTo(objects.size());
    done = true;
  });
  const bool finished = eventually([&] { return done.load(); }, 120s);
  if (!finished) {
    // Let a publisher held up by the viewers go, to fail here.
    if (curl) kill(curl->pid(), SIGKILL);
    stalled->close();
  }
  publisher.join();
  ASSERT_TRUE(finished) << "the publisher was held up";
  const long grown = residentKb() - before;

  LiveFigures figures = server_->figures();
  EXPECT_EQ(figures.viewersDropped, curl ? 2u : 1u);
  EXPECT_EQ(figures.lost, 0u);
  EXPECT_EQ(figures.published, objects.size());
  // Each stopped viewer holds at most its queue, whatever was published.
  if (kResidentMemoryTells) {
    EXPECT_LT(grown, 12 * 1024) << "kB grown while " << (total >> 20) << " MB were published";
  }

  // The stalled socket, read now, ends: the server closed it.
  EXPECT_TRUE(stalled->readToEnd(20s));
  EXPECT_LT(testing::answerOf(stalled->received()).body.size(), total / 4);
  if (curl) {
    kill(curl->pid(), SIGCONT);
    int status = curl->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "curl's stream was cut off";
  }

  server_->finish(0ms);
  EXPECT_EQ(healthy.wait(), 0);
  std::ifstream in(healthyFile, std::ios::binary);
  const std::string stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(testing::eventsOf(testing::answerOf(stream).body).size(), objects.size() + 2)
      << "the healthy viewer missed nothing: the state, every object, the finish";
}

// Requests meant to wear the server down (a request line of 1 MB, a
// thousand connections at once that send nothing) are refused or closed,
// and a viewer already there gets every event meanwhile.
TEST_F(LiveServerTest, HostileConnectionsAreClosedAndPublishingGoesOn) {
  LiveLimits limits;
  limits.idleTimeout = 1s;
  limits.heartbeat = 300ms;
  startServer(limits);
  HttpPeer viewer = openStream();

  HttpPeer longLine = *HttpPeer::connectTo(port_);
  longLine.send("GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  EXPECT_TRUE(longLine.readToEnd(10s));
  testing::HttpAnswer answer = testing::answerOf(longLine.received());
  EXPECT_TRUE(answer.status == 414 || answer.status == 431 || !answer.complete)
      << longLine.received().substr(0, 200);

  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = 1200;
  if (files.rlim_cur < wanted && files.rlim_max >= wanted) {
    files.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<UniqueFd> crowd;
  for (int i = 0; i < 1000; ++i) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) break;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) break;
    crowd.push_back(std::move(fd));
  }
  EXPECT_GE(crowd.size(), 900u) << "descriptors for the crowd";

  LiveBench bench(1, 200);
  for (int step = 1; step <= 200; ++step) {
    server_->publish(bench.step(1, step, 0, "pass"));
    if (step % 20 == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(readUntilEvent(viewer, 200)) << "the viewer there before got every event";
  EXPECT_EQ(eventsOf(viewer).size(), 201u);

  // Those past the limit are closed as soon as they come, the others once
  // they have been idle: the server keeps none for good, only the viewer.
  // (Connections the kernel's listening queue had no room for never reach
  // the server; on a busy machine they are many, so the client's side of
  // them tells nothing of it.)
  EXPECT_TRUE(eventually([&] { return server_->figures().connectionsOpen == 1; }, 30s))
      << server_->figures().connectionsOpen << " connections held";
  auto closedByServer = [](int fd) {
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  const std::uint64_t refused = server_->figures().connectionsRefused;
  // Past the limit at once, not left waiting in the listening queue: at
  // least what the queue held beyond the limit was closed as it came.
  EXPECT_GT(refused, 64u);
  EXPECT_GE(static_cast<std::uint64_t>(std::count_if(
                crowd.begin(), crowd.end(), [&](const UniqueFd& fd) { return closedByServer(fd.get()); })),
            refused)
      << "every connection refused was closed";
  crowd.clear();

  HttpPeer late = openStream();
  ASSERT_TRUE(late.readUntil("event: state", 10s));
  json state = json::parse(eventsOf(late).at(0).data);
  EXPECT_EQ(state["runs"][0]["objects"].back()["step"], 200);
}

// The end of the run: every viewer gets "finished", a viewer that comes
// while the page lingers gets the state with the run finished, and then
// every stream ends. endLinger() cuts the lingering short.
TEST_F(LiveServerTest, TheFinishReachesEveryViewerAndThenTheStreamsEnd) {
  startServer();
  LiveBench bench(1, 1);
  HttpPeer viewer = openStream();
  server_->publish(bench.start(1));
  server_->publish(bench.end(1, "pass"));
  std::atomic<bool> returned{false};
  std::thread finisher([&] {
    server_->finish(60s);
    returned = true;
  });
  ASSERT_TRUE(readUntilEvent(viewer, 3));
  EXPECT_EQ(eventsOf(viewer).back().type, "finished");
  HttpPeer late = openStream();
  ASSERT_TRUE(late.readUntil("event: state", 10s));
  EXPECT_EQ(json::parse(eventsOf(late).at(0).data)["finished"], true);
  EXPECT_FALSE(returned.load()) << "the page lingers";

  server_->endLinger();
  EXPECT_TRUE(eventually([&] { return returned.load(); }, 30s));
  finisher.join();
  EXPECT_TRUE(viewer.readToEnd(5s));
  EXPECT_TRUE(late.readToEnd(5s));
  EXPECT_EQ(
      testing::answerOf(viewer.received()).body.substr(testing::answerOf(viewer.received()).body.size() - 2),
      "\n\n");
  EXPECT_FALSE(HttpPeer::connectTo(port_)) << "the server has stopped";
}

TEST_F(LiveServerTest, APortInUseIsToldByItsError) {
  startServer();
  try {
    LiveServer::start("127.0.0.1", port_);
    FAIL() << "a second server on the same port";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE) << error.what();
  }
  EXPECT_THROW(LiveServer::start("bench-pc.example", 0), std::system_error);
}

TEST(ServeAddress, TheOptionsWordsAreAnAddressAndAPort) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, int>> served;
  };
  const Case cases[] = {
      {"8080", std::pair<std::string, int>{"127.0.0.1", 8080}},
      {"0", std::pair<std::string, int>{"127.0.0.1", 0}},
      {"0.0.0.0:80", std::pair<std::string, int>{"0.0.0.0", 80}},
      {"192.168.1.20:8080", std::pair<std::string, int>{"192.168.1.20", 8080}},
      {"localhost:9000", std::pair<std::string, int>{"localhost", 9000}},
      {"[::1]:8080", std::pair<std::string, int>{"::1", 8080}},
      {"[::]:65535", std::pair<std::string, int>{"::", 65535}},
      {"", std::nullopt},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"80a", std::nullopt},
      {"::1:8080", std::nullopt},
      {"bench-pc:8080", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"[::1]", std::nullopt},
      {"1.2.3:80", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ServeAddress> parsed = parseServeAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.served.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->address, c.served->first) << c.text;
      EXPECT_EQ(parsed->port, c.served->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace mkq::live
