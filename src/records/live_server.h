// LiveServer: serves the live page of a running bench over HTTP, read-only:
// the page, and its events as a stream for each viewer. One thread of its
// own serves every connection; the units' threads only hand it the log's
// objects, which never waits for the server, let alone for a viewer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/live_journal.h"

namespace mkq::live {

struct LiveLimits {
  std::size_t viewers = 16;  // event streams at once; one more is answered 503
  // What a viewer may be behind by; one further behind (it reads too
  // slowly, or not at all) is dropped.
  std::size_t viewerQueueBytes = std::size_t{1} << 20;
  // Objects handed over that the server's thread has not taken yet; past
  // this they are lost to the page (and counted), never waited for.
  std::size_t handedOverBytes = std::size_t{64} << 20;
  // A comment on every stream this often, so that a quiet bench keeps its
  // viewers and a viewer that has stopped reading is noticed.
  std::chrono::milliseconds heartbeat{10'000};
  // A connection with nothing sent or received for this long is closed.
  std::chrono::seconds idleTimeout{30};
  // Connections at once, page requests and those not yet read included;
  // 0 for the viewers and 16 more.
  std::size_t connections = 0;
  JournalLimits journal;
};

// Where to serve: `--serve [ADDRESS:]PORT`. The address is a numeric IPv4
// or IPv6 one ("[::1]:8080"), "localhost", or left out for the loopback.
struct ServeAddress {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
};
std::optional<ServeAddress> parseServeAddress(std::string_view text);

// What the server has done so far, for tests and benchmarks.
struct LiveFigures {
  std::uint64_t published = 0;  // objects that became events
  std::uint64_t refused = 0;    // objects that were no log object of a run
  std::uint64_t lost = 0;       // objects handed over past handedOverBytes
  std::uint64_t viewers = 0;    // event streams now
  std::uint64_t viewersServed = 0;
  std::uint64_t viewersDropped = 0;      // too far behind
  std::uint64_t viewersRefused = 0;      // over the limit: 503
  std::uint64_t requestsRefused = 0;     // another host, method or path
  std::uint64_t connectionsRefused = 0;  // past the limit: closed as soon as accepted
  std::uint64_t connectionsOpen = 0;     // held now, viewers and page requests alike
};

class LiveServer {
 public:
  // Listens on `address` (a numeric address or "localhost") and `port`,
  // and starts the server's thread. Throws std::system_error when the
  // address cannot be served.
  static std::unique_ptr<LiveServer> start(std::string_view address, std::uint16_t port,
                                           const LiveLimits& limits = {});
  ~LiveServer();  // as finish() without lingering
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Hands one log object (a JSON object on one line) to the page. From any
  // thread; never blocks on the server or a viewer.
  void publish(std::string object);
  // The same for an object made on the server's thread by `make`, from
  // what the caller copied into it (`bytes` of memory, counted as an
  // object's size is), so that a unit's thread only copies its record.
  void publish(std::function<std::string()> make, std::size_t bytes);

  // "http://127.0.0.1:8080/": the page, with the port chosen.
  const std::string& url() const;

  // The run is over: every viewer is told so, and the page is served
  // `linger` longer (or until endLinger()); then every stream ends and the
  // server stops. From the thread that started it.
  void finish(std::chrono::milliseconds linger);
  // Only the first part of finish(): every viewer is told the run is over,
  // and the page goes on being served until finish(), for a caller that
  // waits out its linger on its own terms.
  void runEnded();
  // Ends a lingering finish() at once. From any thread; async-signal-safe.
  void endLinger() noexcept;

  LiveFigures figures() const;

  struct Impl;

 private:
  explicit LiveServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mkq::live
