// The running terminal's key sequences from its terminfo entry. Kept apart
// because <term.h> defines macros with common names.
#include <cstdint>
#include <string>
#include <vector>

#include "console/key_decoder.h"

#include <unistd.h>
#include <term.h>

namespace mkq {
namespace {

struct Capability {
  const char* name;
  std::uint8_t code;
};

// Function keys past F12 are left out: terminals disagree on which shifted
// key kf13 and up stand for.
constexpr Capability kCapabilities[] = {
    {"kcuu1", 72}, {"kcud1", 80}, {"kcub1", 75}, {"kcuf1", 77}, {"khome", 71}, {"kend", 79},
    {"kich1", 82}, {"kdch1", 83}, {"kpp", 73},   {"knp", 81},   {"kcbt", 15},  {"kb2", 76},
    {"kent", 13},  {"kf1", 59},   {"kf2", 60},   {"kf3", 61},   {"kf4", 62},   {"kf5", 63},
    {"kf6", 64},   {"kf7", 65},   {"kf8", 66},   {"kf9", 67},   {"kf10", 68},  {"kf11", 133},
    {"kf12", 134}, {"kLFT", 75},  {"kRIT", 77},  {"kHOM", 71},  {"kEND", 79},  {"kIC", 82},
    {"kDC", 83},   {"kPRV", 73},  {"kNXT", 81},  {"kLFT5", 115}, {"kRIT5", 116}, {"kEND5", 117},
    {"kHOM5", 119}, {"kPRV5", 132}, {"kNXT5", 118}, {"kUP5", 141}, {"kDN5", 145},
};

}  // namespace

std::vector<KeySequence> terminfoKeySequences() {
  std::vector<KeySequence> keys;
  // A private terminal entry, so that whatever entry the screen set up stays
  // current and is not freed here.
  TERMINAL* previous = cur_term;
  int status = 0;
  if (setupterm(nullptr, STDOUT_FILENO, &status) != 0) {
    set_curterm(previous);
    return keys;
  }
  TERMINAL* mine = cur_term;
  for (const Capability& capability : kCapabilities) {
    char* value = tigetstr(const_cast<char*>(capability.name));
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) continue;
    keys.push_back({std::string(value), capability.code});
  }
  set_curterm(previous);
  del_curterm(mine);
  return keys;
}

}  // namespace mkq
