// PlanResults: a plan run's results store, from --results to the line on
// standard error at the end. The store is opened and checked before any
// port is touched (one that is not ours, newer, corrupt, read-only or one
// of the run's other files is a usage error; one that cannot be reached is
// not); each object goes to it once it is in a log on the bench's disk: the
// log the user named, or else one the run keeps for the store's sake; and
// what could not be stored is said, the run's screen and exit status as
// they would be without a store.
#pragma once

#include <memory>
#include <string>

#include "records/cycle_log.h"
#include "records/results_writer.h"

namespace mkq {

struct CommandLine;
struct RecordFiles;
class PlanSession;

class PlanResults {
 public:
  PlanResults() = default;
  ~PlanResults();
  PlanResults(const PlanResults&) = delete;
  PlanResults& operator=(const PlanResults&) = delete;

  // Before the record files are opened: the store --results names (or the
  // default one) opened, waiting a moment at most. The text of a usage
  // error, or an empty one (the store is usable, cannot be reached, or is
  // none).
  std::string open(const CommandLine& line);
  // Once the record files are open and before the run: the objects go to
  // the store as the log (`files`, or one of the store's own) takes them.
  void attach(RecordFiles& files, PlanSession& session);
  // After the run: a line on standard error when not every object is in
  // the store.
  void finish();

  // How long open() waits for the store before the run goes on without
  // knowing (a server that does not answer): its objects are stored once
  // it is open.
  static constexpr int kOpeningPatienceMs = 2000;

 private:
  std::unique_ptr<results::ResultsWriter> writer_;
  std::unique_ptr<CycleLog> ownLog_;  // the store's own log of the run, where the user named none
  std::string shownLog_;              // the log that waits for the store, as the line names it
  std::string trouble_;               // why nothing of the run can reach the store, found here
};

}  // namespace mkq
