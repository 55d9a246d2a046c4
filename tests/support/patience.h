// How long a test waits for what must come: far beyond what any run needs,
// even on a cold or loaded machine, so that only a fault (a hang, a lost
// byte) ever uses it up. Waits return as soon as what they wait for is
// there, so a passing test never waits it out.
#pragma once

namespace mkq::testing {

inline constexpr int kPatienceMs = 30000;

}  // namespace mkq::testing
