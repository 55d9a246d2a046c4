// 807qmk-results: plan runs' results kept in a store, and the questions a
// factory asks of them.
#include <string>
#include <vector>

#include "report/results_program.h"

int main(int argc, char** argv) {
  return mkq::report::runResultsProgram(std::vector<std::string>(argv + (argc > 0), argv + argc));
}
