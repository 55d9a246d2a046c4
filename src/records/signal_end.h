// The cycle log's end objects that a signal writes: a signal that ends the
// process gives every run of the log that has not ended yet the end object
// it would have had, after every object queued before the signal. Made by
// the handler with async-signal-safe calls only, from a record that the
// log's writer sets up while the run is calm.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/line_appender.h"

namespace mkq {

// One run as the record holds it for the handler.
struct SignalEndRun {
  std::string name;        // "run" in its objects: a UUID, or digits and dashes; no escape needed
  std::string unitFields;  // a unit's of several: LogLines::unitFields; empty for a run alone
};

// The record is the process's (a handler has no other way to find it);
// an object of this class owns the memory it points into, so it lives as
// long as the log it is for.
class SignalEnds {
 public:
  // The most runs one log takes at once, as many units as a run may drive.
  static constexpr std::size_t kMostRuns = 64;

  SignalEnds() = default;
  SignalEnds(const SignalEnds&) = delete;
  SignalEnds& operator=(const SignalEnds&) = delete;

  // Publishes the runs of the log whose appender shares `file`, none of
  // them ended and none with a record yet, in place of whatever was
  // published before. `planned`: the plan's steps, whose end names steps
  // and the verdict; none for the dialogue's run, whose end counts cycles.
  // `utcOffsetSeconds`: the offset the end's time is written with.
  void arm(LineAppender::Shared* file, const std::vector<SignalEndRun>& runs,
           std::optional<std::size_t> planned, long utcOffsetSeconds);
  // The log of `file` is no longer the signal path's, if it still was.
  static void disarm(LineAppender::Shared* file);

  // Run `run` has `counted` cycles or steps now (a step run again counted
  // once), in `records` objects after its start (one per cycle or attempt).
  static void count(std::size_t run, int counted, int records);
  // True for the first to take run `run`'s end, whether the log (from here)
  // or a signal: a run gets one end object. A run beyond the record is
  // always the log's.
  static bool takeEnd(std::size_t run);

 private:
  std::vector<std::string> unitFields_;
  std::vector<char> lines_;
};

// Writes the end object of every run that a signal ends to the log of the
// running program, if there is one, for each run that has not ended yet,
// after every object queued before the signal (waiting a second at most
// for them), in one write. Only async-signal-safe calls: for the signal
// handler.
void writeSignalEndNow(int signal) noexcept;

}  // namespace mkq
