// PlanSession: one run of a plan on its units, one or several at once, from
// the records' writers to the exit status. One unit runs on the calling
// thread and shows a line per step; several run each on a thread of its own
// and show a line per unit, then a table. Everything else is the same for
// one as for many: every record goes to the log and to the listeners, and
// once the units are done come the JUnit file, the records' fate in each
// verdict, the verdict line, the lines on standard error and the status.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/verdict.h"
#include "cycle/plan_run.h"
#include "cycle/step_record.h"
#include "plan/bench_screen.h"
#include "plan/junit_report.h"
#include "plan/plan_file.h"
#include "plan/plan_output.h"
#include "records/plan_listener.h"
#include "records/record_files.h"

namespace mkq {

class RunStop;

// What the command line says of a plan's run beyond its devices and files.
struct PlanSettings {
  std::string planFile;   // as given, for the records
  std::string junitFile;  // empty: no JUnit file
  KeyValues meta;         // the run's --meta pairs, in order
  // Each unit's own keys, one entry per device (station first); a unit
  // without an entry has only the host name as its station.
  std::vector<KeyValues> identities = {};
  JUnitOptions junit = {};  // the JUnit file's family; whether marginal fails
};

class PlanSession {
 public:
  // `plan` has been read and checked; `files` are open (or not named);
  // `devices` (one or more) have been checked, and the program's signal
  // exits installed.
  PlanSession(PlanSettings settings, const PlanFile& plan, RecordFiles& files,
              std::vector<std::string> devices);
  PlanSession(const PlanSession&) = delete;
  PlanSession& operator=(const PlanSession&) = delete;

  // Before run(): one more who hears every record the log gets.
  void addListener(PlanListener listener) { listeners_.push_back(std::move(listener)); }

  // Runs the plan on every unit and returns the exit status: 0 pass, 1
  // fail, 3 error (also a record lost), 128 + n after signal n stopped the
  // run; of several units, the worst's.
  int run();

 private:
  // What became of the records, once every unit is done.
  struct Kept {
    std::string junitLost;          // why the JUnit file was lost; empty: written (or not asked for)
    std::string logLost;            // why the log was given up; empty: complete
    std::vector<Verdict> verdicts;  // each unit's, with the records' fate
  };

  bool alone() const { return devices_.size() == 1; }
  // A run's verdict as the exit status and the screen count it: marginal
  // is a failure where the command line says so.
  Verdict gated(Verdict verdict) const;
  int runAndKeep();
  PlanStart planStart() const;
  std::size_t planned() const { return plan_.steps.size(); }

  // The writers' threads; the failure when one cannot be had.
  std::optional<Failure> beginRecords();
  int endUnbegun(const Failure& failure);
  std::vector<RunResult> runUnits();
  RunResult runAlone(RunStop& stop);
  std::vector<RunResult> runBench(RunStop& stop);
  Kept keepRecords(const std::vector<RunResult>& results);
  std::string writeJUnit(const std::vector<RunResult>& results) const;
  std::vector<std::string> endLines(std::vector<RunResult>& results, const Kept& kept) const;
  void showEnd(const std::vector<std::string>& lines);
  void tellStandardError(const std::vector<RunResult>& results, const Kept& kept);

  // What the listeners could not keep, for the end records.
  std::string listenersTrouble() const;
  // Every record to the log and to the listeners.
  void recordStep(std::size_t unit, const StepRecord& record);
  void recordEnd(std::size_t unit, const PlanEnd& end);

  const PlanSettings settings_;
  const PlanFile& plan_;
  RecordFiles& files_;
  const std::vector<std::string> devices_;
  std::vector<PlanUnit> units_;  // each unit's run id and identity
  std::string bench_;            // the bench's id; empty for one unit alone
  std::vector<PlanListener> listeners_;
  // The screen while the units run: one unit's step lines, or the bench's.
  std::optional<PlanOutput> stepLines_;
  std::optional<BenchScreen> benchScreen_;
};

}  // namespace mkq
