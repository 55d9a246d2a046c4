// decade-sim's command line: how the unit misbehaves, the pace of the line,
// the network server's options and the command to run.
#pragma once

#include <string>
#include <vector>

#include "decade_unit.h"
#include "rfc2217_server.h"

namespace decade_sim {

// 9600 bit/s with start and stop bit: ten bits per byte.
inline constexpr long kDefaultRate = 960;

struct Options {
  UnitOptions unit;
  long rate = kDefaultRate;  // bytes per second, 0: unpaced
  bool trace = false;
  NetworkOptions network;
  std::vector<std::string> command;  // empty: serve until a signal
};

// Reads the command line; --help, --version and usage errors end the
// program here (status 0, 1 when the answer could not be written, and 2).
Options parseOptions(int argc, char** argv);

}  // namespace decade_sim
