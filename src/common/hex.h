// Bytes in hexadecimal both ways: the cycle log's exact fields, the report
// page's and the trace's byte columns, the failure location.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mkq {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// "0430FF": two uppercase digits a byte.
std::string hexOf(std::string_view bytes);

// "04 30 FF": the same with a blank between the bytes.
std::string spacedHexOf(std::string_view bytes);

// The bytes of "0430ff" or "0430FF"; none when the text is not an even
// count of hexadecimal digits.
std::optional<std::string> bytesOfHex(std::string_view hex);

}  // namespace mkq
