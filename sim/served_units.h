// Several simulated units served from one process, each on a thread of its
// own, so that no unit's paced sleep, slow client or endless stream holds up
// another's and each keeps the pace of its own line.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decade_unit.h"
#include "sim_options.h"

namespace decade_sim {

class ServedUnits {
 public:
  // Makes every unit and its line, unit 1 first, on the calling thread;
  // exits with status 1 when one cannot be made, before any thread runs.
  explicit ServedUnits(const std::vector<UnitSetup>& setups);
  // Stops the threads and waits for them.
  ~ServedUnits();
  ServedUnits(const ServedUnits&) = delete;
  ServedUnits& operator=(const ServedUnits&) = delete;

  // Where the units are, unit 1 first: terminals' paths or URLs.
  std::vector<std::string> places() const;
  // Starts a thread per unit. The threads take none of the signals the
  // program handles: those stay with the calling thread.
  void start();

 private:
  struct Served;
  void stop();

  std::vector<std::unique_ptr<Served>> units_;
  std::atomic<bool> stopping_{false};
};

// The trace on standard error, one line per call: "decade-sim: TEXT", or
// naming the unit, "decade-sim: unit 3: TEXT".
Tracer stderrTracer(std::optional<int> unit);

}  // namespace decade_sim
