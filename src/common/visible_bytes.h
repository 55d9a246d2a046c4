// Bytes from the unit as text that any screen, log line or document can
// hold and a reader can tell apart: printable ASCII as it is, every other
// byte (and the backslash) escaped.
#pragma once

#include <string>
#include <string_view>

namespace mkq {

// "00004\x03", "a\\b": every byte but 0x20 to 0x7E as \xHH, a backslash doubled.
std::string visibleBytes(std::string_view bytes);

// Text meant as UTF-8 (a name, a --meta value) as a screen or a document
// can hold it: valid UTF-8 stays as it is; a byte that is no UTF-8 becomes
// \xHH, and a character that would act rather than show (C0 controls, DEL,
// C1 controls) or that XML forbids (U+FFFE, U+FFFF) becomes \uHHHH. Tab,
// line feed and carriage return stay where `keepLineEnds` says so.
std::string visibleText(std::string_view utf8, bool keepLineEnds = false);

}  // namespace mkq
