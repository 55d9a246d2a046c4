// The report page: one self-contained HTML document (no scripts, fonts or
// other files; it opens offline and prints on A4) with the summary, a chart
// per run drawn as inline SVG, and the table of cycles. It is written
// through MarkupWriter, so every text that comes from a log is escaped.
#pragma once

#include <string>
#include <string_view>

#include "report/cycle_log_reader.h"
#include "report/log_digest.h"

namespace mkq::report {

// The page of a log as it streamed past.
std::string reportPage(const LogDigest& digest, std::string_view logName);
// The page of a log read whole.
std::string reportPage(const CycleLogContents& contents, std::string_view logName);

}  // namespace mkq::report
