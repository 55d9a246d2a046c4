// The running terminal's own key sequences, from its terminfo entry, for the
// key decoder to take on top of the forms it knows.
#pragma once

#include <vector>

#include "console/key_decoder.h"

namespace mkq {

// The key sequences of the terminfo entry loaded for the screen
// (terminalCapabilities), or none when none is loaded.
std::vector<KeySequence> terminfoKeySequences();

}  // namespace mkq
