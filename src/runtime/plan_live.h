// PlanLive: the live page of a plan's run (--serve): the server started
// before anything of the run is touched, every object of the log handed to
// it as the session records it, and the page kept up after the run as long
// as --serve-linger says.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace mkq {

struct CommandLine;
struct RecordFiles;
class PlanSession;
class LiveFeed;

namespace live {
class LiveServer;
}

class PlanLive {
 public:
  PlanLive();
  ~PlanLive();
  PlanLive(const PlanLive&) = delete;
  PlanLive& operator=(const PlanLive&) = delete;

  // Listens where --serve says, when it is given. An empty text, or why the
  // page cannot be served there, for a usage error: found before any port
  // of a unit is touched.
  std::string open(const CommandLine& line);

  // Says where the page is, on standard error, and has `session` hand it
  // each record as the log's object of it, the runs named as `files`' log
  // names them. Before the session runs.
  void attach(const RecordFiles& files, PlanSession& session);

  // The run is over, with exit status `status`: the page shows its end,
  // stays up for the linger (which Ctrl-C, SIGTERM or SIGHUP ends at once;
  // none after a run such a signal stopped) and stops.
  void finish(int status);

 private:
  std::unique_ptr<live::LiveServer> server_;
  std::unique_ptr<LiveFeed> feed_;
  std::chrono::seconds linger_{0};
};

}  // namespace mkq
