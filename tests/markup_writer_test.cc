// What a log's text becomes in the page's markup: everything shows as text
// and nothing acts, whatever bytes the log holds.
#include "common/markup_writer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace mkq {
namespace {

using namespace std::string_literals;

// The name becomes the test's name, for which GoogleTest wants letters, digits and underscores and
// no duplicates. The text is a std::string because one case holds a NUL byte, at which a C string
// would end.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

class MarkupEscaping : public ::testing::TestWithParam<EscapeCase> {};

// The same rule holds for a text and for an attribute's value.
TEST_P(MarkupEscaping, ShowsTheTextAndNothingElse) {
  const EscapeCase& c = GetParam();
  MarkupWriter page;
  // One text takes both paths, attribute and content, and must come out the same. So quotes are
  // escaped in content too, where HTML does not need it.
  page.element("p", {{"title", c.text}}, c.text);
  EXPECT_EQ(page.take().text(), "<p title=\"" + c.shown + "\">" + c.shown + "</p>");
}

// Expected once for each faulty piece. A sequence that began well and broke off is one piece: E2
// 82 at the end gives one mark. In ED A0 80 the lead byte does not admit A0, so the three bytes
// give three marks.
const std::string kFffd = "\uFFFD";

// Control and direction characters are spelled out as code points in angle brackets, and the
// brackets are escaped in turn. Line ends count among them, so CR LF gives two names and no break.
// The s suffix in the Nul case keeps all three bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkupEscaping,
    ::testing::Values(
        EscapeCase{"MarkupInText", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        EscapeCase{"QuotesAndAmpersands", "a\"b'c&amp;", "a&quot;b&#39;c&amp;amp;"},
        EscapeCase{"AttributeBreakout", "x\" onmouseover=\"y", "x&quot; onmouseover=&quot;y"},
        EscapeCase{"LettersAndGlyphsStay", "\u00DCberlauf \u2500\u263A \U0001F600",
                   "\u00DCberlauf \u2500\u263A \U0001F600"},
        EscapeCase{"OverlongSlash", "\xC0\xAF", kFffd + kFffd},
        EscapeCase{"OverlongThreeBytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        EscapeCase{"CutOffAtTheEnd", "ab\xE2\x82", "ab" + kFffd},
        EscapeCase{"CutOffBeforeMarkup", "\xF0\x9F\x98<", kFffd + "&lt;"},
        EscapeCase{"SurrogateInUtf8", "\xED\xA0\x80\xED\xB0\x80",
                   kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
        EscapeCase{"PastTheLastCodePoint", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        EscapeCase{"StrayBytes", "\x80\xFF", kFffd + kFffd},
        EscapeCase{"RightToLeftOverride", "ab\u202Ecd", "ab&lt;U+202E&gt;cd"},
        EscapeCase{"IsolatesAndMarks", "\u2066\u2069\u200F\u061C",
                   "&lt;U+2066&gt;&lt;U+2069&gt;&lt;U+200F&gt;&lt;U+061C&gt;"},
        EscapeCase{"Nul", "a\0b"s, "a&lt;U+0000&gt;b"},
        EscapeCase{"TerminalEscape", "\x1B[2J\x07", "&lt;U+001B&gt;[2J&lt;U+0007&gt;"},
        EscapeCase{"LineEnds", "a\r\nb", "a&lt;U+000D&gt;&lt;U+000A&gt;b"},
        EscapeCase{"DeleteAndC1", "\x7F\xC2\x85\xC2\x9B", "&lt;U+007F&gt;&lt;U+0085&gt;&lt;U+009B&gt;"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(MarkupWriter, WritesElementsInTheirForms) {
  MarkupWriter page;
  page.voidElement("meta", {{"charset", "utf-8"}});
  page.open("svg", {{"viewBox", "0 0 10 10"}});
  page.emptyElement("line", {{"x1", "1.0"}, {"x2", "2.0"}});
  page.open("text");
  page.element("tspan", {{"fill", "#555"}}, "a");
  page.text("  ");
  page.element("tspan", "b");
  // A close takes no name and ends the element opened last: first text, then svg.
  page.close();
  page.close();
  page.trusted("<!-- fixed -->");
  EXPECT_EQ(page.take().text(),
            "<meta charset=\"utf-8\"><svg viewBox=\"0 0 10 10\"><line x1=\"1.0\" x2=\"2.0\"/>"
            "<text><tspan fill=\"#555\">a</tspan>  <tspan>b</tspan></text></svg><!-- fixed -->");
}

TEST(MarkupWriter, AnElementLeftOpenOrClosedTwiceIsAFaultOfThePage) {
  MarkupWriter open;
  open.open("table");
  EXPECT_THROW(open.take(), std::logic_error);
  MarkupWriter closed;
  EXPECT_THROW(closed.close(), std::logic_error);
}

TEST(MarkupWriter, HolesAreFilledFromTheSkeletonAloneAndEachOnce) {
  MarkupWriter name;
  name.text("{{body}}<b>");  // a log named like a hole stays its name
  MarkupWriter body;
  body.element("p", "x");
  // The name's value still looks like a hole. Filling must not search its own output, or the body
  // would land in the heading too.
  EXPECT_EQ(fillHoles("<h1>{{name}}</h1>{{body}}", {{"name", name.take()}, {"body", body.take()}}),
            "<h1>{{body}}&lt;b&gt;</h1><p>x</p>");

  MarkupWriter any;
  Markup some = any.take();
  // A hole without a value throws, and so does a value without a hole.
  EXPECT_THROW(fillHoles("{{name}}{{body}}", {{"name", some}}), std::logic_error);
  EXPECT_THROW(fillHoles("{{name}}", {{"name", some}, {"body", some}}), std::logic_error);
}

}  // namespace
}  // namespace mkq
