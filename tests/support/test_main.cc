// The suite's main: every test process, and every program a test starts by
// whatever way (the harness, a shell, tmux, decade-sim --run), has a scratch
// home for the program's files, so that no test writes into the user's own
// data or state directory (a plan's results store, the list of logs waiting
// for it). The directory goes with the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "support/scratch_home.h"

int main(int argc, char** argv) {
  char dir[] = "/tmp/807qmk-test-home-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("no scratch home for the tests");
    return 1;
  }
  const std::string home = dir;
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  setenv(mkq::testing::kScratchHomeVariable, home.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
