// What the screen takes from a terminal's terminfo entry to scroll the rows
// above the last one and to wrap: real entries of the terminal types the
// program meets.
#include "console/terminal_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EntryCase {
  const char* term;
  bool region;         // a scrolling region is set
  bool lines;          // else rows are deleted and inserted
  bool marginsSwitch;  // the wrap at once is switched off for the run
  bool wrapsAtOnce;    // the screen places its cursor anew after a full row
  bool fromTerminfo;   // cup and csr are the entry's, not the VT100 forms
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.term; }

class TerminfoEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(TerminfoEntry, GivesTheWayToScrollAndToWrap) {
  const EntryCase& c = GetParam();
  mkq::TerminfoLoad load = mkq::TerminfoLoad::unknown;
  mkq::TerminalCapabilities caps = mkq::terminalCapabilities(c.term, -1, &load);
  ASSERT_EQ(load, mkq::TerminfoLoad::loaded) << "no terminfo entry " << c.term;
  EXPECT_EQ(!caps.scrollRegion.empty(), c.region);
  EXPECT_EQ(!caps.deleteLine.empty() && !caps.insertLine.empty(), c.lines);
  EXPECT_EQ(mkq::keepsLastRow(caps), c.region || c.lines);
  EXPECT_EQ(!caps.marginsOff.empty() && !caps.marginsOn.empty(), c.marginsSwitch);
  EXPECT_EQ(caps.wrapsAtOnce, c.wrapsAtOnce);
  EXPECT_EQ(caps.fromTerminfo, c.fromTerminfo);
}

INSTANTIATE_TEST_SUITE_P(
    Types, TerminfoEntry,
    ::testing::Values(EntryCase{"screen", true, false, false, false, true},
                      EntryCase{"xterm-256color", true, false, false, false, true},
                      // No region, lines inserted and deleted, a wrap that can be switched off.
                      EntryCase{"wyse60", false, true, true, false, true},
                      // No region, and a wrap at once that cannot be switched off.
                      EntryCase{"ansi", false, true, false, true, true},
                      // Neither: refused as the console; echoing a line typed
                      // there while output is redirected falls back to the VT100 forms.
                      EntryCase{"vt52", true, false, false, false, false}),
    [](const auto& info) {
      std::string name = info.param.term;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

}  // namespace
