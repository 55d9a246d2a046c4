// ModemControl: the two lines the program drives towards the unit.
#pragma once

namespace mkq {

// Written with the lines' names at a call site, e.g. {.dtr = true, .rts = false}.
struct ModemControl {
  bool dtr = false;
  bool rts = false;
};

}  // namespace mkq
