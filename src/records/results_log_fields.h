// Every name the results store reads from a plan run's log, in one place:
// those the log's format already has are taken from common/cycle_log_format.h,
// the ones plan runs add in format 3 are named here until that header names
// them too (then each line below becomes an alias of the header's).
#pragma once

#include <string_view>

#include "common/cycle_log_format.h"

namespace mkq::results::log {

// The formats read: a plan's run from format 2 on; format 3 adds the run's
// UUID, the objects' sequence numbers and the unit's identity.
inline constexpr int kPlanFormat = cycle_log::kPlanFormat;
inline constexpr int kIdentityFormat = 3;
inline constexpr int kNewestFormat = 3;

namespace record = cycle_log::record;

namespace field {
using namespace cycle_log::field;  // NOLINT(google-build-using-namespace): the names of the format, all of
                                   // them
// Format 3: every object of a plan's run.
inline constexpr std::string_view seq = "seq";  // 1 for the start, each object the next
// The start record: the unit's own keys, and their exact bytes in "identity_hex".
inline constexpr std::string_view identity = "identity";
inline constexpr std::string_view station = "station";       // in "identity": always there
inline constexpr std::string_view serial = "serial";         // in "identity"
inline constexpr std::string_view operatorKey = "operator";  // in "identity"
// A step record.
inline constexpr std::string_view attempt = "attempt";      // 1 for a step's first run
inline constexpr std::string_view direction = "direction";  // "up", "down" or null: how the motor came
inline constexpr std::string_view stableMs = "stable_ms";
inline constexpr std::string_view readingsOmitted = "readings_omitted";
}  // namespace field

}  // namespace mkq::results::log
