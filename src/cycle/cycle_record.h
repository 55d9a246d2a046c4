// CycleRecord: what one cycle did, as a test bench keeps it. The cycle loop
// fills one per cycle and hands it on once the reading is shown; it only
// copies and stamps, so keeping records costs the cycle nothing worth naming.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace mkq {

struct CycleRecord {
  int number = 0;                               // 1 for the first cycle of the run
  std::chrono::system_clock::time_point start;  // the setpoint line was accepted
  std::string setpoint;                         // as sent, after the zero fill
  bool acknowledged = false;
  std::string acknowledgement;  // the one byte received after the setpoint
  std::string reply;            // up to and including its ETX
  std::string reading;
  std::string statusLetter;
  std::optional<std::string> statusText;  // none: nothing shown behind the reading
  // Milliseconds: setpoint frame handed over to acknowledgement received,
  // the pause, query frame handed over to the reply's ETX, and the whole
  // cycle from the accepted line to the reading shown.
  double acknowledgementMs = 0;
  double pauseMs = 0;
  double replyMs = 0;
  double cycleMs = 0;
};

// Where the cycle loop hands each record; must not wait on anything slow.
using CycleRecordSink = std::function<void(const CycleRecord&)>;

}  // namespace mkq
