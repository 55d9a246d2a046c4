// The report page: one self-contained HTML document (no scripts, fonts or
// other files; it opens offline and prints on A4) with the summary, a chart
// per run drawn as inline SVG, and the table of cycles. Every text that
// comes from a log is written as escaped text and nowhere else.
#pragma once

#include <string>
#include <string_view>

#include "report/cycle_log_reader.h"

namespace mkq::report {

// The page's title; the injected text of a hostile log would change it.
inline constexpr std::string_view kPageTitle = "807qmk cycle report";

std::string reportPage(const CycleLogContents& contents, std::string_view logName);

// Code page 437 bytes as the glyphs a PC console shows, escaped for HTML.
std::string glyphsHtml(std::string_view bytes);
// Text in UTF-8 (a device's name), escaped for HTML: bytes that are no
// UTF-8 show as U+FFFD, controls and direction overrides as their code.
std::string utf8Html(std::string_view text);

}  // namespace mkq::report
