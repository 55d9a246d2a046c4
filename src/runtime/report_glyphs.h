// The report's code page 437 bytes as the operator's terminal shows them.
// Redirected output gets the bytes themselves; only the console needs this.
#pragma once

#include <string>
#include <string_view>

namespace mkq {

// Letters and symbols above 127 as the terminal's character set shows them;
// the report's own control bytes (its CR LF line ends) stay as they are.
std::string consoleFormOf(std::string_view cp437);

}  // namespace mkq
