// LiveJournal: the live page's events, made from the log's objects. Each
// object becomes an event with the next id; the latest events are kept for
// a viewer that reconnects, and of every run only what a page needs for a
// viewer that comes late: its start, its last steps and its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mkq::live {

// One event as it goes on the wire ("id: ...", "data: ...", an empty
// line), shared by every viewer it is queued for.
using Frame = std::shared_ptr<const std::string>;

struct JournalLimits {
  std::size_t keptBytes = std::size_t{4} << 20;      // of the latest events, for viewers that reconnect
  std::size_t runs = 64;                             // followed at once; objects of one more are refused
  std::size_t chartSteps = 60;                       // of each run, for a late viewer's chart
  std::size_t objectBytes = std::size_t{256} << 10;  // a larger object is refused
};

class LiveJournal {
 public:
  // `instance` begins every event id, so that an id another server gave
  // (an earlier run's page left open) is never taken for one of ours.
  LiveJournal(const JournalLimits& limits, std::string instance);

  // The event of one log object: a JSON object naming its run. Null for
  // anything else, for an object too large and for the objects of a run
  // past the limit; those are counted as refused.
  Frame add(std::string_view object);
  // The event that says the run is over ("finished"); nothing is added after it.
  Frame finish();

  // What a viewer gets first. One that names the id of the last event it
  // had, which the journal still holds every event after, gets those
  // events; any other gets the state so far as one "state" event, unless
  // the events after its id would take more than `replayBytes`.
  std::vector<Frame> catchUp(std::string_view lastEventId, std::size_t replayBytes);

  std::uint64_t lastId() const { return lastId_; }
  std::uint64_t refused() const { return refused_; }
  std::size_t keptBytes() const { return keptBytes_; }
  bool finished() const { return finished_; }

 private:
  // A run as a late viewer gets it: its start, its end, its last steps
  // (trimmed to what the chart needs, the latest to what the page shows)
  // and how the steps before those came out, one count per step (its last
  // attempt).
  struct Run {
    std::string name;
    long long unit = 0;    // its place on the bench, 0 when none was given
    std::size_t seen = 0;  // the order in which the journal first saw it
    nlohmann::ordered_json start;
    nlohmann::ordered_json end;
    std::deque<nlohmann::ordered_json> steps;
    nlohmann::ordered_json latest;
    nlohmann::ordered_json earlier = nlohmann::ordered_json::object();
  };
  struct Kept {
    std::uint64_t id;
    Frame frame;
  };

  Run* runOf(const std::string& name);
  void follow(Run& run, const nlohmann::ordered_json& object);
  void keep(Frame frame);
  Frame stateFrame();
  std::string idText(std::uint64_t id) const;

  const JournalLimits limits_;
  const std::string instance_;
  std::uint64_t lastId_ = 0;
  std::uint64_t refused_ = 0;
  bool finished_ = false;
  std::vector<std::unique_ptr<Run>> runs_;
  std::deque<Kept> kept_;
  std::size_t keptBytes_ = 0;
  Frame state_;  // made for the first late viewer since the last event
};

// An event as it goes on the wire: the id, the type unless it is the
// default one, the data on one line.
std::string eventFrame(std::string_view id, std::string_view type, std::string_view data);

}  // namespace mkq::live
