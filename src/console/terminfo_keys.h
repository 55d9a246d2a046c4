// The running terminal's own key sequences, from its terminfo entry, for the
// key decoder to take on top of the forms it knows.
#pragma once

#include <vector>

#include "console/key_decoder.h"

namespace mkq {

// The key sequences of the terminal that TERM names, or none when terminfo
// has no entry for it. Reads nothing but the terminfo database.
std::vector<KeySequence> terminfoKeySequences();

}  // namespace mkq
