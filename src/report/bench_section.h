// The report page's sections of the benches: the units a plan ran on
// together, each unit once with its device, its identity and its verdict,
// and their figures per setpoint compared; the benches past the first few
// in a table of their own, a row each.
#pragma once

#include "common/markup_writer.h"

namespace mkq::report {

class LogDigest;

// Nothing when the log holds no plan run on several units.
void writeBenches(MarkupWriter& page, const LogDigest& digest);

}  // namespace mkq::report
