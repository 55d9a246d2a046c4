// `807qmk --plan --serve` against its viewers and against what is not one:
// an address it cannot serve refused before any port is touched; curl as a
// viewer and one that reconnects with Last-Event-ID getting every object of
// the log once; a viewer stopped with SIGSTOP dropped, costing the program
// no more than its queue and the units not a millisecond of their pauses;
// requests from elsewhere, of another kind or for another path, a request
// line of 1 MB and a thousand connections at once refused or closed while
// the run goes on as it would without them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unique_fd.h"
#include "support/curl_viewer.h"
#include "support/http_peer.h"
#include "support/plan_scratch.h"
#include "support/sanitizers.h"
#include "support/served_plan.h"
#include "support/text_files.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using mkq::testing::CurlViewer;
using mkq::testing::HttpPeer;
using mkq::testing::StreamEvent;
using nlohmann::json;

// The one-second pause: it ends at the first hundredth of the time of day
// a second after the acknowledgement's, so within 990 to 1000 ms, and a
// machine busy with other work may wake the unit's thread a few
// milliseconds late. A unit that waited for a viewer would be late by far
// more: a write to a stopped viewer waits for good.
constexpr double kShortestPause = 990;
constexpr double kLongestPause = 1000 + 10;

// The same bench with and without the viewers a test puts before it.
constexpr int kUnits = 16;

std::vector<StreamEvent> eventsIn(const std::string& body) { return mkq::testing::eventsOf(body); }

// The number after the server's own part of an event's id.
std::uint64_t numberOf(const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); }

// A log's object as the page's copy has it: the same, but for the moment
// of a start or an end, which the log and the page each take themselves.
json withoutItsMoment(json object) {
  if (object["record"] != "step") object.erase("time");
  return object;
}

// What one run's viewers got, and how far its program's memory went.
struct Watched {
  std::vector<json> log;
  std::string curlStream;
  long peakKb = 0;
};

class ServedPlanTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }

  std::vector<std::string> planArgs(const std::string& planText, const std::vector<std::string>& devices,
                                    const std::string& tag = "") {
    std::vector<std::string> args = {"--plan",      scratch_.writePlan(planText, "plan" + tag + ".toml"),
                                     "--junit-xml", path("junit" + tag + ".xml"),
                                     "--log",       path("log" + tag + ".jsonl")};
    args.insert(args.end(), devices.begin(), devices.end());
    return args;
  }

  // Every pause of the run's log within the one-second rule.
  void expectPausesKept(const std::vector<json>& log, std::size_t steps) {
    const std::vector<double> pauses = pausesOf(log);
    EXPECT_EQ(pauses.size(), steps);
    if (!mkq::testing::kFiguresTell) return;
    for (double pause : pauses) {
      EXPECT_GE(pause, kShortestPause);
      EXPECT_LE(pause, kLongestPause);
    }
  }

  // A bench of long steps' names, so that its events outgrow what a stopped
  // viewer's sockets hold (the kernel's buffers take megabytes) and then its
  // queue. `watch` runs with the page's URL while the bench runs; the
  // healthy curl viewer reads all of it.
  template <typename Watch>
  Watched watchBench(const std::string& tag, Watch watch) {
    SimulatedUnits units(kUnits, {"--motor-ms", "5"});
    EXPECT_EQ(units.devices().size(), static_cast<std::size_t>(kUnits));
    const std::string name(48 * 1024, 'n');
    std::vector<std::string> args =
        planArgs("name = \"viewers\"\n" + kQuickRules +
                     "[[step]]\nsweep = { from = 100, to = 1200, step = 100 }\nname = \"" + name + "\"\n",
                 units.devices(), tag);
    args.insert(args.begin(), {"--serve-linger", "60"});
    ServedRun run(args);
    EXPECT_FALSE(run.url().empty()) << run.program().output();
    Watched watched;
    if (run.url().empty()) return watched;
    CurlViewer curl(run.url() + "events", path("curl" + tag + ".out"));
    watch(run);
    EXPECT_TRUE(run.program().waitForOutput("the live page stays at", 60'000)) << run.program().output();
    watched.peakKb = residentKb(run.pid(), "VmHWM:");
    kill(run.pid(), SIGINT);
    EXPECT_EQ(run.program().wait(), 0);
    EXPECT_EQ(curl.wait(), 0) << "curl read the stream to its end";
    watched.log = logObjects(path("log" + tag + ".jsonl"));
    watched.curlStream = mkq::testing::contentOf(path("curl" + tag + ".out"));
    return watched;
  }

  PlanScratch scratch_;
};

// A port another run serves, and an address not this machine's: the
// second run says why and exits 2 with its unit's line and its files as
// they were.
TEST_F(ServedPlanTest, AnAddressThatCannotBeServedIsAUsageErrorBeforeAnyPortIsTouched) {
  SimulatedUnits first(1, {"--motor-ms", "5"});
  ASSERT_EQ(first.devices().size(), 1u);
  ServedRun serving({"--serve-linger", "60", "--plan",
                     scratch_.writePlan("name = \"first\"\n" + kQuickRules + "[[step]]\nsetpoint = 1\n"),
                     first.devices()[0]});
  ASSERT_NE(serving.port(), 0) << serving.program().output();

  struct Case {
    std::string serve;
    std::string said;
  };
  const Case cases[] = {
      {std::to_string(serving.port()),
       "807qmk: option --serve: cannot serve the live page on 127.0.0.1 port " +
           std::to_string(serving.port()) + ": Address already in use\n"},
      {"192.0.2.1:8080",
       "807qmk: option --serve: cannot serve the live page on 192.0.2.1 port 8080: Cannot assign requested "
       "address\n"},
  };
  for (const Case& c : cases) {
    UnitPort unit;
    const SeparateStreams second =
        runSeparately({MKQ_PROGRAM, "--plan",
                       scratch_.writePlan("name = \"second\"\n[[step]]\nsetpoint = 1\n", "second.toml"),
                       "--serve", c.serve, "--log", path("second.jsonl"), unit.path()},
                      "");
    EXPECT_EQ(second.status, 2) << c.serve;
    EXPECT_EQ(second.err, c.said);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(unit.readQuiet(300), "") << "the unit's line was touched";
    EXPECT_FALSE(std::filesystem::exists(path("second.jsonl"))) << "the log was made";
  }
  ASSERT_TRUE(serving.program().waitForOutput("the live page stays at")) << serving.program().output();
  kill(serving.pid(), SIGINT);
  EXPECT_EQ(serving.program().wait(), 0) << serving.program().output();
}

// The objects a viewer's events give, state and all, against the log: each
// object of the log once, an event's object as the log wrote it.
void expectTheLogOnce(const std::vector<StreamEvent>& events, const std::vector<json>& log) {
  std::map<std::string, json> logged;
  for (const json& object : log) logged[objectKey(object)] = object;
  std::multiset<std::string> seen;
  for (const StreamEvent& event : events) {
    if (event.type == "state") {
      // A step the state trims to what the page draws names its run only
      // as the state does.
      const json state = json::parse(event.data);
      for (const json& run : state["runs"])
        for (json object : run["objects"]) {
          object["run"] = run["run"];
          seen.insert(objectKey(object));
        }
    } else if (event.type.empty()) {
      const json object = json::parse(event.data);
      seen.insert(objectKey(object));
      auto it = logged.find(objectKey(object));
      ASSERT_NE(it, logged.end()) << event.data.substr(0, 300);
      EXPECT_EQ(withoutItsMoment(object), withoutItsMoment(it->second)) << event.data.substr(0, 300);
    }
  }
  std::multiset<std::string> all;
  for (const auto& [key, object] : logged) all.insert(key);
  EXPECT_EQ(seen, all);
}

TEST_F(ServedPlanTest, ViewersGetEveryObjectOnceAndStoppedOnesAreDroppedWithoutHoldingUpAUnit) {
  if (!CurlViewer::installed()) GTEST_SKIP() << CurlViewer::kPath << " is not installed";
  // A viewer that reads twenty events, goes, and comes back at once with
  // the id of the last one it had.
  std::vector<StreamEvent> before, after;
  const Watched calm = watchBench("-calm", [&](ServedRun& run) {
    std::optional<HttpPeer> viewer = HttpPeer::connectTo(run.port());
    ASSERT_TRUE(viewer);
    viewer->send(mkq::testing::requestOf("GET", "/events", run.host()));
    while (eventsIn(mkq::testing::answerOf(viewer->received()).body).size() < 20 && viewer->readFor(50ms)) {
    }
    before = eventsIn(mkq::testing::answerOf(viewer->received()).body);
    ASSERT_GE(before.size(), 20u);
    viewer->close();
    viewer = HttpPeer::connectTo(run.port());
    viewer->send(
        mkq::testing::requestOf("GET", "/events", run.host(), {"Last-Event-ID: " + before.back().id}));
    EXPECT_TRUE(viewer->readUntil("event: finished", 60s));
    after = eventsIn(mkq::testing::answerOf(viewer->received()).body);
  });
  const std::size_t steps = kUnits * 12;
  ASSERT_EQ(calm.log.size(), steps + 2 * kUnits);

  // curl had every object of the log once, and the reconnecting viewer too.
  const std::vector<StreamEvent> curlEvents = eventsIn(calm.curlStream);
  ASSERT_FALSE(curlEvents.empty());
  EXPECT_EQ(curlEvents.back().type, "finished");
  expectTheLogOnce(curlEvents, calm.log);
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after.front().type, "state") << "the events it missed, not the state";
  EXPECT_EQ(numberOf(after.front().id), numberOf(before.back().id) + 1);
  std::vector<StreamEvent> both = before;
  both.insert(both.end(), after.begin(), after.end());
  for (std::size_t i = 1; i < both.size(); ++i)
    EXPECT_EQ(numberOf(both[i].id), numberOf(both[i - 1].id) + 1) << "none missed, none twice";
  expectTheLogOnce(both, calm.log);

  // The same bench with viewers that are stopped as soon as they are there.
  constexpr int kStopped = 3;
  std::vector<std::unique_ptr<CurlViewer>> stopped;
  const Watched held = watchBench("-held", [&](ServedRun& run) {
    for (int i = 0; i < kStopped; ++i) {
      const std::string out = path("stopped-" + std::to_string(i) + ".out");
      stopped.push_back(std::make_unique<CurlViewer>(run.url() + "events", out));
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (mkq::testing::contentOf(out).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      kill(stopped.back()->pid(), SIGSTOP);
    }
  });
  ASSERT_EQ(stopped.size(), static_cast<std::size_t>(kStopped));
  ASSERT_EQ(held.log.size(), steps + 2 * kUnits);
  expectPausesKept(held.log, steps);
  expectTheLogOnce(eventsIn(held.curlStream), held.log);
  // Let go now, each finds its stream cut off: the server dropped it.
  for (int i = 0; i < kStopped; ++i) {
    kill(stopped[i]->pid(), SIGCONT);
    const int status = stopped[i]->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    const std::string cut = mkq::testing::contentOf(path("stopped-" + std::to_string(i) + ".out"));
    EXPECT_EQ(cut.find("event: finished"), std::string::npos);
    EXPECT_LT(cut.size(), held.curlStream.size() * 3 / 4);
  }
  // Each a queue of its own and its connection, no more.
  if (mkq::testing::kFiguresTell) {
    EXPECT_LE(held.peakKb - calm.peakKb, kStopped * 1024)
        << "kB at the most: " << calm.peakKb << " without, " << held.peakKb << " with";
  }
}

// A viewer is there while requests that are no viewer's come in numbers:
// the run's verdicts, its pauses and that viewer's events are what they
// would be without them.
TEST_F(ServedPlanTest, HostileRequestsAreRefusedOrClosedAndTheRunGoesOnAsWithoutThem) {
  SimulatedUnits units(4, {"--motor-ms", "5", "--unit", "4:--offset=5"});
  ASSERT_EQ(units.devices().size(), 4u);
  ServedRun run(planArgs(
      "name = \"crowded\"\n" + kQuickRules + "[[step]]\nsweep = { from = 100, to = 600, step = 100 }\n",
      units.devices()));
  ASSERT_NE(run.port(), 0) << run.program().output();
  std::optional<HttpPeer> viewer = HttpPeer::connectTo(run.port());
  ASSERT_TRUE(viewer);
  viewer->send(mkq::testing::requestOf("GET", "/events", run.host()));

  struct Refused {
    const char* what;
    std::string request;
    int status;
  };
  const Refused refused[] = {
      {"another site's name",
       mkq::testing::requestOf("GET", "/events", "rebound.example:" + std::to_string(run.port())), 400},
      {"no name", mkq::testing::requestOf("GET", "/", ""), 400},
      {"a POST", mkq::testing::requestOf("POST", "/events", run.host(), {"Content-Length: 2"}) + "{}", 405},
      {"a path outside the page", mkq::testing::requestOf("GET", "/../../etc/passwd", run.host()), 404},
      {"a file beside it", mkq::testing::requestOf("GET", "/log.jsonl", run.host()), 404},
  };
  for (const Refused& r : refused) {
    const mkq::testing::HttpAnswer answer = mkq::testing::exchange(run.port(), r.request);
    EXPECT_EQ(answer.status, r.status) << r.what;
    EXPECT_EQ(answer.body.find("\"run\""), std::string::npos) << r.what << ": " << answer.body;
  }
  std::optional<HttpPeer> longLine = HttpPeer::connectTo(run.port());
  ASSERT_TRUE(longLine);
  longLine->send("GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: " + run.host() + "\r\n\r\n");
  EXPECT_TRUE(longLine->readToEnd(10s)) << "a request line of 1 MB is closed";
  const int status = mkq::testing::answerOf(longLine->received()).status;
  EXPECT_TRUE(status == 414 || status == 431 || status == 0) << status;

  // A thousand connections at once that say nothing.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
    files.rlim_cur = 1200;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<mkq::UniqueFd> crowd;
  for (int i = 0; i < 1000; ++i) {
    mkq::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(run.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS))
      break;
    crowd.push_back(std::move(fd));
  }
  EXPECT_GE(crowd.size(), 900u) << "descriptors for the crowd";

  EXPECT_TRUE(viewer->readUntil("event: finished", 60s)) << "the viewer there before had all of it";
  EXPECT_EQ(run.program().wait(), 1) << run.program().output();
  const std::vector<json> log = logObjects(path("log.jsonl"));
  ASSERT_EQ(log.size(), 4u * 6 + 8);
  expectPausesKept(log, 4 * 6);
  EXPECT_EQ(junitVerdicts(path("junit.xml")),
            (std::map<int, std::string>{{1, "pass"}, {2, "pass"}, {3, "pass"}, {4, "fail"}}));
  expectTheLogOnce(eventsIn(mkq::testing::answerOf(viewer->received()).body), log);
  // None of the crowd is kept for good. Those whose handshake the kernel
  // dropped while the listening queue had no room (many, on a busy machine)
  // never reached the server and hear of it only once they speak: a byte
  // from each, and a connection nobody holds is reset.
  for (const mkq::UniqueFd& fd : crowd) (void)send(fd.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  auto closedByServer = [](int fd) {
    char byte;
    const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  auto allClosed = [&] {
    return std::all_of(crowd.begin(), crowd.end(),
                       [&](const mkq::UniqueFd& fd) { return closedByServer(fd.get()); });
  };
  while (!allClosed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(allClosed());
}

}  // namespace
}  // namespace e2e
