/*
 * Parses a table of argument lists with parseReportCommandLine and compares the log, page, flags
 * and error text of each with what is expected.
 */
#include "report/report_command_line.h"

#include <gtest/gtest.h>

namespace mkq::report {
namespace {

struct Case {
  std::vector<std::string> args;
  std::string log;
  std::string page;
  bool help;
  bool version;
  std::string error;  // empty: the line can be used
};

TEST(ReportCommandLineTest, ReadsTheLogAndThePageOrSaysWhatIsWrong) {
  // After -- an argument is a file name even with a leading dash; otherwise -odd.jsonl would be
  // read as -o with the file dd.jsonl. Help and version need no log, while a line with only a page
  // does. An empty value counts as missing in each spelling of the option, and the message names
  // the option as it was typed.
  const Case cases[] = {
      {{"run.jsonl"}, "run.jsonl", "", false, false, ""},
      {{"run.jsonl", "-o", "run.html"}, "run.jsonl", "run.html", false, false, ""},
      {{"-o", "run.html", "run.jsonl"}, "run.jsonl", "run.html", false, false, ""},
      {{"run.jsonl", "-orun.html"}, "run.jsonl", "run.html", false, false, ""},
      {{"run.jsonl", "--output", "run.html"}, "run.jsonl", "run.html", false, false, ""},
      {{"run.jsonl", "--output=run.html"}, "run.jsonl", "run.html", false, false, ""},
      {{"--", "-odd.jsonl"}, "-odd.jsonl", "", false, false, ""},
      {{"--help"}, "", "", true, false, ""},
      {{"-h", "run.jsonl"}, "run.jsonl", "", true, false, ""},
      {{"--version"}, "", "", false, true, ""},
      {{"-V"}, "", "", false, true, ""},
      {{}, "", "", false, false, "which log? Name its file"},
      {{"-o", "run.html"}, "", "", false, false, "which log? Name its file"},
      {{"run.jsonl", "-o"}, "", "", false, false, "option -o needs a file"},
      {{"run.jsonl", "-o", ""}, "", "", false, false, "option -o needs a file"},
      {{"run.jsonl", "--output="}, "", "", false, false, "option --output needs a file"},
      {{"run.jsonl", "--output"}, "", "", false, false, "option --output needs a file"},
      {{"run.jsonl", "--frobnicate"}, "", "", false, false, "unknown option --frobnicate"},
      {{"-x"}, "", "", false, false, "unknown option -x"},
      {{"a.jsonl", "b.jsonl"}, "", "", false, false, "only one log can be given, not also b.jsonl"},
      {{""}, "", "", false, false, "the log's name is empty"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The brackets keep an empty argument visible in a failure message: -o followed by nothing
    // shows as [-o][].
    for (const auto& a : c.args) shown += "[" + a + "]";
    ReportCommandLine line = parseReportCommandLine(c.args);
    EXPECT_EQ(line.error, c.error) << shown;
    // With an error the remaining fields are not compared, so the blanks in those rows of the
    // table say nothing about what the parser leaves in them.
    if (!c.error.empty()) continue;
    EXPECT_EQ(line.logPath, c.log) << shown;
    EXPECT_EQ(line.pagePath, c.page) << shown;
    EXPECT_EQ(line.help, c.help) << shown;
    EXPECT_EQ(line.version, c.version) << shown;
  }
}

}  // namespace
}  // namespace mkq::report
