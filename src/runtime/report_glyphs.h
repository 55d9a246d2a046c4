// The report's code page 437 bytes as the operator's terminal shows them.
// Redirected output gets the bytes themselves; only the console needs this.
#pragma once

#include <string>
#include <string_view>

namespace mkq {

// UTF-8 for the letters the report's texts use; any other byte above 127
// becomes "?" so that nothing reaches the terminal as a control code.
std::string consoleFormOf(std::string_view cp437);

}  // namespace mkq
