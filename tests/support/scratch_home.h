// The scratch home every test process runs in (support/test_main.cc sets
// it up): the program's data and state directories point into it. The
// harness refuses to start a program without it, so that a test binary
// made without the suite's main cannot write into the user's own
// directories.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mkq::testing {

// Names the scratch home; set by the suite's main alone.
inline constexpr const char* kScratchHomeVariable = "MKQ_TEST_SCRATCH_HOME";

// Throws unless the program's data and state directories are in the
// scratch home.
inline void requireScratchHome() {
  const char* home = std::getenv(kScratchHomeVariable);
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* state = std::getenv("XDG_STATE_HOME");
  const auto inside = [home](const char* dir) {
    return dir != nullptr && std::string_view(dir).starts_with(std::string(home) + "/");
  };
  if (home == nullptr || home[0] != '/' || !inside(data) || !inside(state))
    throw std::logic_error(
        "a test would start the program without a scratch home, and the program would write into the "
        "user's own data directory: link the test with mkq_test_main (tests/support/test_main.cc)");
}

}  // namespace mkq::testing
