/*
 * Looks up a fixed table of terminfo key names in the entry that is current at the time of the
 * call and pairs each byte sequence found with a one-byte key code. The table alone decides which
 * keys are considered, and the result keeps its order. The entry has to be loaded first, as
 * terminalCapabilities does.
 */
#include "console/terminfo_keys.h"

#include <cstdint>
#include <string>
#include <utility>

#include "common/control_bytes.h"
#include "console/key_codes.h"
#include "console/terminfo.h"

namespace mkq {
namespace {

// Several names may share one code: kcub1 and kLFT both give keycode::left, so an entry that
// defines both yields two sequences for the same key.
struct Capability {
  const char* name;
  std::uint8_t code;
};

// Function keys past F12 are left out: terminals disagree on which shifted
// key kf13 and up stand for. The keypad's Enter is the Enter key's byte.
constexpr Capability kCapabilities[] = {
    {"kcuu1", keycode::up},       {"kcud1", keycode::down},       {"kcub1", keycode::left},
    {"kcuf1", keycode::right},    {"khome", keycode::home},       {"kend", keycode::end},
    {"kich1", keycode::insert},   {"kdch1", keycode::del},        {"kpp", keycode::pageUp},
    {"knp", keycode::pageDown},   {"kcbt", keycode::shiftTab},    {"kb2", keycode::keypadCentre},
    {"kent", control::CR},        {"kf1", keycode::f1},           {"kf2", keycode::f2},
    {"kf3", keycode::f3},         {"kf4", keycode::f4},           {"kf5", keycode::f5},
    {"kf6", keycode::f6},         {"kf7", keycode::f7},           {"kf8", keycode::f8},
    {"kf9", keycode::f9},         {"kf10", keycode::f10},         {"kf11", keycode::f11},
    {"kf12", keycode::f12},       {"kLFT", keycode::left},        {"kRIT", keycode::right},
    {"kHOM", keycode::home},      {"kEND", keycode::end},         {"kIC", keycode::insert},
    {"kDC", keycode::del},        {"kPRV", keycode::pageUp},      {"kNXT", keycode::pageDown},
    {"kLFT5", keycode::ctrlLeft}, {"kRIT5", keycode::ctrlRight},  {"kEND5", keycode::ctrlEnd},
    {"kHOM5", keycode::ctrlHome}, {"kPRV5", keycode::ctrlPageUp}, {"kNXT5", keycode::ctrlPageDown},
    {"kUP5", keycode::ctrlUp},    {"kDN5", keycode::ctrlDown},
};

}  // namespace

std::vector<KeySequence> terminfoKeySequences() {
  std::vector<KeySequence> keys;
  for (const Capability& capability : kCapabilities) {
    // This is a copy, so the list stays valid when another entry becomes current.
    std::string bytes = terminfoString(capability.name);
    // Empty means the entry lacks this key; skipping it keeps zero-length sequences away from the
    // decoder.
    if (!bytes.empty()) keys.push_back({std::move(bytes), capability.code});
  }
  return keys;
}

}  // namespace mkq
