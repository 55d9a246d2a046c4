// The report page: one self-contained HTML document (no scripts, fonts or
// other files; it opens offline and prints on A4) with the summary, a chart
// per run drawn as inline SVG, and the table of cycles. It is written
// through MarkupWriter, so every text that comes from a log is escaped.
#pragma once

#include <string>
#include <string_view>

#include "report/cycle_log_reader.h"

namespace mkq::report {

std::string reportPage(const CycleLogContents& contents, std::string_view logName);

}  // namespace mkq::report
