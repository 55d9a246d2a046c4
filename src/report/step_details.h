// A plan's step on demand: what its row in the table of steps opens to
// (an HTML details element, which needs no script): the readings while it
// settled as a small chart of their deviations inside the step's bands,
// the readings themselves, the plan's limits and the step's frames.
#pragma once

#include "common/markup_writer.h"
#include "report/cycle_log_reader.h"

namespace mkq::report {

void writeStepDetails(MarkupWriter& page, const LoggedStep& step);

}  // namespace mkq::report
