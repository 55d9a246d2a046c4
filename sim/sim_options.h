// decade-sim's command line: how the unit misbehaves, the pace of the line,
// the network server's options, how many units and the command to run.
#pragma once

#include <string>
#include <vector>

#include "decade_unit.h"
#include "rfc2217_server.h"

namespace decade_sim {

// 9600 bit/s with start and stop bit: ten bits per byte.
inline constexpr long kDefaultRate = 960;

// At most this many units in one process: with a dozen descriptors each at
// most (a device server's listener, its client and the clients it is turning
// away), they stay within the usual limit of 1024 open files.
inline constexpr int kMaxUnits = 64;

// What one unit is given: how it misbehaves, the pace of its line, its trace
// and its network side.
struct UnitSetup {
  UnitOptions unit;
  long rate = kDefaultRate;  // bytes per second, 0: unpaced
  bool trace = false;
  NetworkOptions network;  // port: this unit's own
};

struct Options {
  // Given without --unit: what every unit starts from.
  UnitOptions unit;
  long rate = kDefaultRate;  // bytes per second, 0: unpaced
  bool trace = false;
  NetworkOptions network;  // port: as given to --rfc2217
  // One per unit (--units, default 1), unit 1 first: the options above with
  // the unit's own --unit options taken over them, and its own port.
  std::vector<UnitSetup> units;
  std::vector<std::string> command;  // empty: serve until a signal
};

// Reads the command line; --help, --version and usage errors end the
// program here (status 0, 1 when the answer could not be written, and 2).
Options parseOptions(int argc, char** argv);

}  // namespace decade_sim
