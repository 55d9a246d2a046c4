// The name the program gives itself in every message, however it was
// started: its lines on standard error, whichever room writes them.
#pragma once

namespace mkq {

inline constexpr const char* kProgramName = "807qmk";

}  // namespace mkq
