// generate-cycle-log CYCLES FILE: writes a realistic cycle log of CYCLES
// cycles to FILE, for trying 807qmk-report on logs of any length by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cycle_log_generator.h"

int main(int argc, char** argv) {
  int cycles = argc == 3 ? std::atoi(argv[1]) : -1;
  if (cycles < 0) {
    std::fprintf(stderr, "usage: generate-cycle-log CYCLES FILE\n");
    return 2;
  }
  if (!bench::writeCycleLog(argv[2], cycles)) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
