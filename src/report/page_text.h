// Numbers and the unit's bytes as the report page shows them, and the row
// that stands in a table for the rows left out of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/markup_writer.h"

namespace mkq::report {

// A value to `decimals` places; one that rounds to zero is 0, never -0.
std::string number(double value, int decimals = 1);
// "+3", "-2", "0": a deviation in counts.
std::string signedNumber(double value, int decimals = 0);
// A count with its noun, "1 cycle", "12 cycles".
std::string counted(std::size_t count, std::string_view noun);
// Code page 437 bytes as the glyphs a PC console shows them with.
std::string glyphsOf(std::string_view bytes);

// A row across all `columns` of a table that says what is left out of it:
// `text`, or "1234 cycles left out".
void writeLeftOutRow(MarkupWriter& page, std::string_view text, std::size_t columns);
void writeLeftOutRow(MarkupWriter& page, std::size_t leftOut, std::string_view noun, std::size_t columns);

// The page's policy as the meta element a page saved to a file keeps.
Markup policyMeta();

}  // namespace mkq::report
