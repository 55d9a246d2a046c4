// The command line: `807qmk [OPTIONS] [DEVICE]`. Read before anything touches
// the terminal or a port, so that a usage error leaves both alone.
#pragma once

#include <string>
#include <vector>

namespace mkq {

struct CommandLine {
  std::string device;     // stands for the first serial port; empty: the default
  std::string traceFile;  // where the wire trace goes; empty: no trace
  std::string logFile;    // where the cycle log goes; empty: no log
  bool help = false;
  bool version = false;
  std::string error;  // set when the command line cannot be used
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

// The text --help prints, with the program's name as invoked.
std::string usageText(const std::string& programName);

}  // namespace mkq
