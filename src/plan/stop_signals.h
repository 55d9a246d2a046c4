// StopSignals: SIGINT (Ctrl-C), SIGTERM and SIGHUP turned into a stop of a
// plan's run for as long as it goes, so that the run ends cleanly with its
// records; a second one, or any other signal, takes its usual way out.
#pragma once

namespace mkq {

class RunStop;

// Holds the stop signals diverted to `stop` for as long as it lives. The
// first of them asks the run to stop (every unit of it: they share the
// stop); a second takes the way out it took before. A signal ignored from
// the start (nohup, a background job) stays ignored.
class StopSignals {
 public:
  explicit StopSignals(RunStop& stop);
  ~StopSignals() { release(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signals end the process again.
  void release();
};

}  // namespace mkq
