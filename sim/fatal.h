// How decade-sim gives up on a failed system call: the call's name and the
// error on stderr, exit status 1.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace decade_sim {

[[noreturn]] inline void fatal(const std::string& what) {
  std::fprintf(stderr, "decade-sim: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

}  // namespace decade_sim
