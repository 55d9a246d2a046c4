// Whether the operator's terminal type lets Screen draw on it, asked before
// the terminal is touched.
#pragma once

#include <string>

namespace mkq {

// Why the run cannot draw on the console, for a usage error: standard output
// is the console and terminfo describes its type `term` (TERM) as unable to
// place the cursor, as "dumb" is, or to scroll the rows above the last one
// and keep that one (no scrolling region, no inserting and deleting lines),
// as "vt52" is. Empty when the run can go on: output
// redirected, or a type terminfo does not know, which gets the VT100 forms
// that nearly every terminal understands.
std::string unusableConsoleTerminal(const char* term);

}  // namespace mkq
