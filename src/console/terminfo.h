// The thin seam to terminfo (libtinfo), kept apart because its header
// defines a macro for every capability name.
#pragma once

#include <string>

namespace mkq {

// Loads the entry of `term` for the terminal on `fd`; false when there is none.
bool loadTerminfo(const char* term, int fd);
// A string capability of the loaded entry, or empty when it has none.
std::string terminfoString(const char* name);
// A parameterised terminfo string with two parameters.
std::string terminfoExpand(const std::string& cap, int first, int second);

}  // namespace mkq
