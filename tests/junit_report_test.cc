#include "plan/junit_report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <pugixml.hpp>

namespace mkq {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

PlannedStep plannedAt(int number, std::string setpoint) {
  PlannedStep step;
  step.number = number;
  step.planStep = number;
  step.setpoint = std::move(setpoint);
  step.rules.tolerance = Band{2, false};
  return step;
}

StepRecord recordOf(const PlannedStep& step, Verdict verdict, StepReason reason, std::string reading) {
  StepRecord record;
  record.step = step;
  record.setpoint = step.setpoint;
  record.verdict = verdict;
  record.reason = reason;
  record.toleranceCounts = 2;
  record.durationMs = 1234.5;
  record.acknowledgementReceived = true;
  record.acknowledged = true;
  record.acknowledgement = "\x06";
  record.frames = {{0, true, "\00400pw\002" + step.setpoint + "\003\r"}, {3.5, false, "\x06"}};
  StepReading shown;
  shown.atMs = 1003;
  shown.reading = std::move(reading);
  shown.reply = "\00200" + shown.reading + " Z\003";
  shown.statusLetter = "Z";
  record.readings.push_back(shown);
  return record;
}

// The document a test writes, and what xmllint says of it against the schema.
class JUnitDocument : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(directory); }

  // Empty when xmllint finds the document valid, else its complaint.
  std::string schemaComplaint(const std::string& document) {
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) return "no xmllint";
    const fs::path file = directory / "run.xml";
    std::ofstream(file) << document;
    const std::string out = (directory / "xmllint.out").string();
    const std::string command =
        "xmllint --noout --schema " MKQ_SOURCE_DIR "/doc/junit.xsd " + file.string() + " >" + out + " 2>&1";
    if (std::system(command.c_str()) == 0) return {};
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void skipWithoutXmllint() {
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "xmllint (Debian libxml2-utils) is not installed: the schema check is skipped";
  }

  fs::path directory = [] {
    char path[] = "/tmp/mkq-junitXXXXXX";
    return fs::path(::mkdtemp(path));
  }();
};

TEST_F(JUnitDocument, EveryVerdictShowsAsCiToolsReadIt) {
  skipWithoutXmllint();
  std::vector<PlannedStep> planned = {plannedAt(1, "000040"), plannedAt(2, "000100"), plannedAt(3, "000300"),
                                      plannedAt(4, "000500"), plannedAt(5, "000700")};
  planned[1].pass = SweepDirection::up;
  RunResult run;
  run.planned = planned.size();
  run.durationMs = 9876.5;
  run.verdict = Verdict::error;
  run.steps.push_back(recordOf(planned[0], Verdict::pass, StepReason::withinTolerance, "000040"));
  run.steps.push_back(recordOf(planned[1], Verdict::marginal, StepReason::withinTolerance, "000098"));
  run.steps.back().marginalCounts = 1;
  run.steps.back().readings.back().deviation = -2;
  run.steps.push_back(recordOf(planned[2], Verdict::fail, StepReason::outOfTolerance, "000303"));
  run.steps.back().readings.back().deviation = 3;
  run.steps.back().unchangedMs = 1000;
  StepRecord silent = recordOf(planned[3], Verdict::error, StepReason::failure, "");
  silent.readings.clear();
  silent.failure = FailureNumber::deviceTimeout;
  silent.failureLocation = {0x3A21, 0x00C8};
  run.steps.push_back(silent);

  std::vector<PlannedStep> other = {plannedAt(1, "000010"), plannedAt(2, "000020"), plannedAt(3, "000030")};
  RunResult stopped;
  stopped.planned = other.size();
  stopped.verdict = Verdict::aborted;
  stopped.signal = SIGINT;
  stopped.steps.push_back(recordOf(other[0], Verdict::fail, StepReason::statusLetter, "000010"));
  stopped.steps.back().statusLetter = "C";
  stopped.steps.push_back(recordOf(other[1], Verdict::aborted, StepReason::aborted, "000012"));
  stopped.steps.back().signal = SIGINT;

  const std::string document = JUnitReport::document(
      "acceptance",
      {JUnitSuite{
           "acceptance", {{"device", "/dev/ttyUSB0"}, {"version", "0.1.0"}, {"bench", "B7"}}, &planned, &run},
       JUnitSuite{"acceptance", {{"device", "rfc2217://127.0.0.1:7217"}}, &other, &stopped}});
  EXPECT_EQ(schemaComplaint(document), "");

  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(document.c_str()));
  auto root = xml.child("testsuites");
  EXPECT_STREQ(root.attribute("tests").value(), "8");
  EXPECT_STREQ(root.attribute("failures").value(), "2");
  EXPECT_STREQ(root.attribute("errors").value(), "2");
  EXPECT_STREQ(root.attribute("skipped").value(), "2");
  auto suite = root.child("testsuite");
  EXPECT_STREQ(suite.attribute("tests").value(), "5");
  EXPECT_STREQ(suite.attribute("failures").value(), "1");
  EXPECT_STREQ(suite.attribute("errors").value(), "1");
  EXPECT_STREQ(suite.attribute("skipped").value(), "1");
  EXPECT_STREQ(suite.attribute("time").value(), "9.877");
  EXPECT_STREQ(suite.child("properties")
                   .find_child_by_attribute("property", "name", "bench")
                   .attribute("value")
                   .value(),
               "B7");
  EXPECT_STREQ(suite.child("properties")
                   .find_child_by_attribute("property", "name", "verdict")
                   .attribute("value")
                   .value(),
               "error");

  std::vector<pugi::xml_node> cases;
  for (auto testcase : suite.children("testcase")) cases.push_back(testcase);
  ASSERT_EQ(cases.size(), 5u);
  EXPECT_STREQ(cases[0].attribute("name").value(), "1: setpoint 000040 (step 1)");
  EXPECT_STREQ(cases[1].attribute("name").value(), "2: setpoint 000100 (step 2, sweep up, repeat 1)");
  EXPECT_STREQ(cases[0].attribute("time").value(), "1.234");
  EXPECT_FALSE(cases[0].child("failure") || cases[0].child("error") || cases[0].child("skipped"));
  EXPECT_FALSE(cases[1].child("failure")) << "marginal is a pass";
  EXPECT_NE(std::string(cases[1].child_value("system-out")).find("verdict marginal"), std::string::npos);
  EXPECT_STREQ(cases[2].child("failure").attribute("type").value(), "out-of-tolerance");
  EXPECT_STREQ(cases[2].child("failure").attribute("message").value(),
               "deviation +3 is outside the tolerance 2 at rest (unchanged for 1000 ms)");
  EXPECT_STREQ(cases[3].child("error").attribute("type").value(), "failure-24");
  EXPECT_EQ(std::string(cases[3].child("error").attribute("message").value()),
            "Laufzeitfehler am Ger\u00e4t");
  EXPECT_EQ(std::string(cases[3].child_value("error")),
            "failure 24: Laufzeitfehler am Ger\u00e4t (at 3A21:00C8)");
  EXPECT_STREQ(cases[4].child("skipped").attribute("message").value(),
               "not run: the run ended at step 4 (error)");
  // The frames in hexadecimal, one a line.
  const std::string out = cases[0].child_value("system-out");
  EXPECT_NE(out.find("> 04 30 30 70 77 02 30 30 30 30 34 30 03 0D\n"), std::string::npos) << out;
  EXPECT_NE(out.find("< 06\n"), std::string::npos) << out;

  auto second = suite.next_sibling("testsuite");
  auto letter = second.child("testcase");
  EXPECT_STREQ(letter.child("failure").attribute("type").value(), "status-letter");
  EXPECT_EQ(std::string(letter.child("failure").attribute("message").value()),
            "status letter 'C' (Fehler beim Motor) does not pass (passing: 'Z')");
  auto aborted = letter.next_sibling("testcase");
  EXPECT_STREQ(aborted.child("error").attribute("type").value(), "aborted");
  EXPECT_STREQ(aborted.child("error").attribute("message").value(), "stopped by signal 2 (SIGINT)");
}

TEST_F(JUnitDocument, NoByteFromTheUnitOrTheCommandLineBreaksTheDocument) {
  skipWithoutXmllint();
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  std::vector<PlannedStep> planned = {plannedAt(1, "000040"), plannedAt(2, every)};
  planned[0].name = every;
  RunResult run;
  run.planned = 2;
  run.verdict = Verdict::fail;
  StepRecord hostile = recordOf(planned[0], Verdict::fail, StepReason::outOfTolerance, every);
  hostile.readings.back().reply = every;
  hostile.readings.back().statusLetter = every.substr(0, 1);
  hostile.acknowledgement = every.substr(0x15, 1);
  hostile.frames.push_back({5, false, every});
  run.steps.push_back(hostile);
  StepRecord letter = recordOf(planned[1], Verdict::fail, StepReason::statusLetter, every.substr(250));
  letter.statusLetter = "\x1B";
  run.steps.push_back(letter);

  const std::string document = JUnitReport::document(
      every,
      {JUnitSuite{every, {{every, every}, {"operator", "Pr\u00fcfstand J\u00fcrgen"}}, &planned, &run}});
  EXPECT_EQ(schemaComplaint(document), "");
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(document.c_str()));
  // Visibly mapped, not dropped: a reader sees which bytes came.
  auto properties = xml.child("testsuites").child("testsuite").child("properties");
  const std::string name = properties.first_child().attribute("name").value();
  EXPECT_EQ(name.substr(0, 12), "\\u0000\\u0001");
  EXPECT_NE(name.find("\\x80"), std::string::npos) << "a byte that is no UTF-8";
  EXPECT_STREQ(properties.find_child_by_attribute("property", "name", "operator").attribute("value").value(),
               "Pr\u00fcfstand J\u00fcrgen")
      << "UTF-8 stays as it is";
  const std::string message = xml.child("testsuites")
                                  .child("testsuite")
                                  .child("testcase")
                                  .child("failure")
                                  .attribute("message")
                                  .value();
  EXPECT_NE(message.find("\\x00\\x01\\x02"), std::string::npos) << message;
}

TEST(JUnitReportTest, XmlSafeKeepsWhatXmlAllowsAndShowsTheRest) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
      {"\x01\x1F\x7F", "\\u0001\\u001F\\u007F"},
      {"\xC2\x85", "\\u0085"},  // C1 next line
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\\uFFFE\\uFFFF"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\xA7", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\xA7"},
      {"\xC0\xAF", "\\xC0\\xAF"},           // overlong slash
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate
      {"\xE2\x82", "\\xE2\\x82"},           // cut short
      {"\xFF", "\\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(JUnitReport::xmlSafe(c.in), c.out) << c.in;
}

TEST_F(JUnitDocument, TheFileIsReplacedWholeOrNotAtAll) {
  std::vector<PlannedStep> planned = {plannedAt(1, "000040")};
  RunResult run;
  run.planned = 1;
  run.steps.push_back(recordOf(planned[0], Verdict::pass, StepReason::withinTolerance, "000040"));
  const std::vector<JUnitSuite> suites = {JUnitSuite{"p", {}, &planned, &run}};
  const fs::path file = directory / "result.xml";
  std::ofstream(file) << "old";

  EXPECT_EQ(JUnitReport::write(file.string(), "p", suites), "");
  std::ifstream in(file);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), JUnitReport::document("p", suites));
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1)
      << "no file left behind";

  // A link keeps pointing at its file, which gets the content.
  const fs::path link = directory / "link.xml";
  fs::create_symlink(file, link);
  std::ofstream(file) << "old";
  EXPECT_EQ(JUnitReport::write(link.string(), "p", suites), "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::file_size(file), written.str().size());

  const std::string missing = (directory / "no" / "such.xml").string();
  EXPECT_NE(JUnitReport::write(missing, "p", suites).find("No such file or directory"), std::string::npos);
  const fs::path taken = directory / "taken";
  fs::create_directory(taken);
  EXPECT_NE(JUnitReport::write(taken.string(), "p", suites), "");
  EXPECT_TRUE(fs::is_directory(taken));
}

}  // namespace
}  // namespace mkq
