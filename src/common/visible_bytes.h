// Bytes from the unit as text that any screen, log line or document can
// hold and a reader can tell apart: printable ASCII as it is, every other
// byte (and the backslash) escaped; and bytes as hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace mkq {

// "00004\x03", "a\\b": every byte but 0x20 to 0x7E as \xHH, a backslash doubled.
std::string visibleBytes(std::string_view bytes);

// "04 30 30 70 72 05 0D": two uppercase digits a byte, a blank between.
std::string hexBytes(std::string_view bytes);

}  // namespace mkq
