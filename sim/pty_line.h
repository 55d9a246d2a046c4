// The sim's end of a pseudo-terminal: reads what the client sends, hands it
// to the unit and sends the answers back at the pace of the line.
#pragma once

#include <string>

#include "client_watch.h"
#include "decade_unit.h"
#include "line_pace.h"

namespace decade_sim {

struct Pty {
  int master = -1;
  int slave = -1;  // held open so the master never sees a hang-up between clients
  std::string path;
};

// A new pseudo-terminal, raw from the start; exits with status 1 when it cannot.
Pty openPty();

class PtyLine {
 public:
  // `wakeFd` is read when it is ready, so that a signal ends the wait.
  // `tracer` (none: no trace) hears when the client leaves.
  PtyLine(Pty& pty, DecadeUnit& unit, long bytesPerSecond, Tracer tracer, int wakeFd);

  // One round: wait for something to do, then do it. Returns after signals.
  void serveOnce();

 private:
  void takeArrivals();
  std::string readAvailable();
  void feed(const std::string& bytes);
  void topUpStream();
  void send();
  void clientGone();

  Pty& pty_;
  DecadeUnit& unit_;
  LinePace pace_;
  ClientWatch watch_;
  Tracer tracer_;
  int wakeFd_;
  std::string pending_;
  bool writeBlocked_ = false;
};

}  // namespace decade_sim
