/*
 * Turns values into the short texts the report page prints, and writes the table row that stands
 * for rows not shown. signedNumber builds on number, and the counting form of writeLeftOutRow
 * words its text with counted before handing it to the other form.
 */
#include "report/page_text.h"

#include <cmath>
#include <cstdio>

#include "common/cp437.h"
#include "common/page_policy.h"

namespace mkq::report {

std::string number(double value, int decimals) {
  if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0;
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string signedNumber(double value, int decimals) {
  std::string text = number(value, decimals);
  // The sign is judged on the rounded text: 0.04 to one place is "0.0" and gets no plus, while
  // 0.06 is "0.1" and becomes "+0.1".
  if (text.find_first_not_of("0.") != std::string::npos && text.front() != '-') text.insert(0, "+");
  return text;
}

std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string glyphsOf(std::string_view bytes) {
  std::string shown;
  for (unsigned char byte : bytes) shown += cp437Glyph(byte, GlyphEncoding::utf8);
  return shown;
}

void writeLeftOutRow(MarkupWriter& page, std::string_view text, std::size_t columns) {
  page.open("tr", {{"class", "left-out"}});
  page.element("td", {{"colspan", std::to_string(columns)}}, text);
  page.close();
}

void writeLeftOutRow(MarkupWriter& page, std::size_t leftOut, std::string_view noun, std::size_t columns) {
  writeLeftOutRow(page, counted(leftOut, noun) + " left out", columns);
}

Markup policyMeta() {
  MarkupWriter meta;
  meta.voidElement("meta",
                   {{"http-equiv", "Content-Security-Policy"}, {"content", std::string(kPagePolicy)}});
  return meta.take();
}

}  // namespace mkq::report
