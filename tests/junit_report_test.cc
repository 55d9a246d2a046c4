/*
 * Checks the JUnit XML that JUnitReport builds from finished runs, both as text and as a file on
 * disk. Hand-made plan steps and step records go into run results, and suites point at those. The
 * rendered document is then validated by xmllint against two schemas, read back by junitparser
 * through a helper script, or parsed with pugixml. Other tests cover suite naming, the mapping of
 * characters, failing allocations, and replacing a file in place. The fixtures give each test its
 * own temporary directory, and the suites hold plain pointers, so the plans and results must
 * outlive them.
 */
#include "plan/junit_report.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace mkq {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The tolerance of 2 here has to agree with the toleranceCounts that recordOf writes, since the
// expected messages quote it.
PlannedStep plannedAt(int number, std::string setpoint) {
  PlannedStep step;
  step.number = number;
  step.planStep = number;
  step.setpoint = std::move(setpoint);
  step.rules.tolerance = Band{2, false};
  return step;
}

// Builds a record as a completed exchange with one reading. The deviation is reading minus
// setpoint, so 000145 against 000140 gives +5. It is set only when both texts hold a count;
// verdict and reason are the caller's and are not checked against it.
StepRecord recordOf(const PlannedStep& step, Verdict verdict, StepReason reason, std::string reading,
                    int attempt = 1) {
  StepRecord record;
  record.step = step;
  record.attempt = attempt;
  record.setpoint = step.setpoint;
  record.verdict = verdict;
  record.reason = reason;
  record.toleranceCounts = 2;
  record.durationMs = 1234.5;
  record.acknowledgementReceived = true;
  record.acknowledged = true;
  record.acknowledgement = "\x06";
  // An octal escape ends after three digits, so "\00400pw" is the byte 4 followed by the
  // characters 00pw.
  record.frames = {{0, true, "\00400pw\002" + step.setpoint + "\003\r"}, {3.5, false, "\x06"}};
  StepReading shown;
  shown.atMs = 1003;
  shown.reading = std::move(reading);
  // Built from shown.reading, because the parameter has been moved from by now.
  shown.reply = "\00200" + shown.reading + " Z\003";
  shown.statusLetter = "Z";
  if (auto set = countIn(step.setpoint), got = countIn(shown.reading); set && got) {
    shown.deviation = *got - *set;
    record.deviation = shown.deviation;
  }
  // The reading is copied into the record here, so its deviation must be set before this line.
  record.readings.push_back(shown);
  record.settleMs = 1003;
  return record;
}

// A bench of three units with every verdict a CI server has to show: unit
// SN-1 passes, is marginal, passes a step on its second attempt and fails
// one on all three, errs (a silent unit) and has a step skipped; the unit
// without a serial fails a status letter and is stopped by SIGINT; unit 3
// could not even start (no thread for it).
struct Bench {
  // The suites point at these members of the same object. A copied Bench would still refer to the
  // original's plan and results, so the tests use it in place.
  std::vector<PlannedStep> planned;
  RunResult first, second, third;
  std::vector<JUnitSuite> suites;

  Bench() {
    // Setpoints run from 000110 for step 1 to 000200 for step 10, always six digits.
    for (int i = 1; i <= 10; ++i) planned.push_back(plannedAt(i, "000" + std::to_string(100 + i * 10)));
    // The sweep direction shows up in the case's name, as "sweep up, repeat 1".
    planned[1].pass = SweepDirection::up;
    planned[0].name = "near zero";

    // Five of the ten planned steps get records below, so steps 6 to 10 have to come out as
    // skipped.
    first.planned = planned.size();
    first.durationMs = 9876.5;
    first.verdict = Verdict::error;
    first.steps.push_back(recordOf(planned[0], Verdict::pass, StepReason::withinTolerance, "000110"));
    // 118 against 120 is -2: inside the tolerance of 2 but outside the marginal band of 1 set on
    // the next line.
    first.steps.push_back(recordOf(planned[1], Verdict::marginal, StepReason::withinTolerance, "000118"));
    first.steps.back().marginalCounts = 1;
    // Two records for the same planned step are two attempts: +3 fails, then the exact value
    // passes.
    first.steps.push_back(recordOf(planned[2], Verdict::fail, StepReason::outOfTolerance, "000133"));
    first.steps.push_back(recordOf(planned[2], Verdict::pass, StepReason::withinTolerance, "000130", 2));
    for (int attempt = 1; attempt <= 3; ++attempt)
      first.steps.push_back(
          recordOf(planned[3], Verdict::fail, StepReason::outOfTolerance, "000145", attempt));
    // A silent unit gives no reading, so the reading, deviation and settling time that recordOf
    // filled in are taken out again.
    StepRecord silent = recordOf(planned[4], Verdict::error, StepReason::failure, "");
    silent.readings.clear();
    silent.deviation.reset();
    silent.settleMs.reset();
    silent.failure = FailureNumber::deviceTimeout;
    silent.failureLocation = {0x3A21, 0x00C8};
    first.steps.push_back(silent);
    // The step's record carries just the number and location; the reason text is in the run's
    // failure. The message expected for step 5 needs both.
    first.failure = Failure(FailureNumber::deviceTimeout, silent.failureLocation,
                            {.reason = "the unit sent nothing for 10 seconds"});

    second.planned = planned.size();
    second.verdict = Verdict::aborted;
    second.signal = SIGINT;
    // The reading equals the setpoint, so the status letter alone makes this step fail.
    second.steps.push_back(recordOf(planned[0], Verdict::fail, StepReason::statusLetter, "000110"));
    second.steps.back().statusLetter = "C";
    second.steps.push_back(recordOf(planned[1], Verdict::aborted, StepReason::aborted, "000112"));
    second.steps.back().signal = SIGINT;

    // No step records at all: the report has to put the run's failure on the first planned step
    // and skip the other nine.
    third.planned = planned.size();
    third.verdict = Verdict::error;
    third.failure = Failure(FailureNumber::outOfMemory, {0x1141, 0x0050},
                            {.systemError = EAGAIN, .reason = "no thread for it"});

    suites = {
        JUnitSuite{"acceptance",
                   "SN-1",
                   "bay-7",
                   "/dev/ttyUSB0",
                   {{"device", "/dev/ttyUSB0"}, {"serial", "SN-1"}},
                   &planned,
                   &first},
        JUnitSuite{"acceptance",
                   "unit 2",
                   "bay-7",
                   "rfc2217://127.0.0.1:7217",
                   {{"device", "rfc2217://127.0.0.1:7217"}},
                   &planned,
                   &second},
        JUnitSuite{"acceptance", "unit 3", "bay-7", "/dev/pts/9", {}, &planned, &third},
    };
  }
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string contentOf(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The documents a test writes, what xmllint says of them against a schema
// and what junitparser reads back from them.
class JUnitDocument : public ::testing::Test {
 protected:
  // Removes links as links, without following them, so the tests may leave some in the directory.
  void TearDown() override { fs::remove_all(directory); }

  // An existing file of that name is overwritten. The stream is a temporary, so the file is closed
  // and complete before its path is handed to another program.
  fs::path save(const std::string& document, const std::string& name = "run.xml") {
    fs::path file = directory / name;
    std::ofstream(file) << document;
    return file;
  }

  // Empty when xmllint finds the document valid against `schema`, else its complaint.
  std::string schemaComplaint(const std::string& document, const std::string& schema) {
    const fs::path file = save(document);
    const std::string out = (directory / "xmllint.out").string();
    // Standard error is sent after standard output into the same file, so the complaint returned
    // holds both.
    const std::string command =
        "xmllint --noout --schema " + schema + " " + file.string() + " >" + out + " 2>&1";
    if (std::system(command.c_str()) == 0) return {};
    return contentOf(out);
  }
  std::string projectSchemaComplaint(const std::string& document) {
    return schemaComplaint(document, MKQ_SOURCE_DIR "/doc/junit.xsd");
  }
  // The rules of the schema most CI servers check JUnit files by.
  std::string ciSchemaComplaint(const std::string& document) {
    return schemaComplaint(document, MKQ_SOURCE_DIR "/tests/data/ci_junit_rules.xsd");
  }

  void skipWithoutXmllint() {
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "xmllint (Debian libxml2-utils) is not installed: the schema check is skipped";
  }

  // What Debian's python3-junitparser reads from the document; null when
  // it is not installed.
  Json readBack(const std::string& document) {
    // Has a name of its own, apart from the run.xml that the schema checks overwrite each time.
    const fs::path file = save(document, "read.xml");
    const std::string out = (directory / "read.json").string();
    const std::string command = "/usr/bin/python3 " MKQ_SOURCE_DIR "/tests/support/junit_read_back.py " +
                                file.string() + " >" + out + " 2>&1";
    const int status = std::system(command.c_str());
    // system() returns an encoded wait status, so the exit code may be taken from it only once
    // WIFEXITED holds. Exit code 77 is the script's word for a missing junitparser; another
    // nonzero status fails the test and shows the output.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return nullptr;
    EXPECT_EQ(status, 0) << contentOf(out);
    return Json::parse(contentOf(out));
  }

  // A new directory for each test, as the fixture object is made anew. mkdtemp writes the final
  // name over the X's, so the template must be a writable array; the path copies it before the
  // array goes.
  fs::path directory = [] {
    char path[] = "/tmp/mkq-junitXXXXXX";
    return fs::path(::mkdtemp(path));
  }();
};

// Finds the first case whose name starts with the prefix, such as "04:". The pointer leads into
// the suite's own JSON and lasts only as long as that does; it is null when no case matches.
const Json* caseNamed(const Json& suite, const std::string& prefix) {
  for (const Json& testcase : suite["cases"])
    if (testcase["name"].get<std::string>().starts_with(prefix)) return &testcase;
  return nullptr;
}

TEST_F(JUnitDocument, ABenchWithEveryVerdictReadsAlikeInEveryConsumer) {
  skipWithoutXmllint();
  Bench bench;
  const std::string document = JUnitReport::document("acceptance", bench.suites);
  EXPECT_EQ(projectSchemaComplaint(document), "");
  EXPECT_EQ(ciSchemaComplaint(document), "");

  const Json read = readBack(document);
  if (read.is_null()) GTEST_SKIP() << "python3-junitparser is not installed: the read-back is skipped";
  // 30 steps: 2 failures (SN-1 step 4, the status letter), 3 errors (the
  // silent unit, the stop, the unit that could not start).
  EXPECT_EQ(read["root"], Json::parse(R"(["30", "2", "3", null])")) << "no skipped on the root";
  // An assertion that stops the test, since the suites are indexed right below.
  ASSERT_EQ(read["suites"].size(), 3u);
  const Json& first = read["suites"][0];
  const Json& second = read["suites"][1];
  const Json& third = read["suites"][2];
  EXPECT_EQ(first["name"], "acceptance.SN-1");
  EXPECT_EQ(second["name"], "acceptance.unit 2");
  EXPECT_EQ(third["name"], "acceptance.unit 3");
  for (const Json& suite : read["suites"]) {
    EXPECT_EQ(suite["counts"], suite["counted"]) << "the counts are the cases' " << suite["name"];
    EXPECT_EQ(suite["hostname"], "bay-7");
    EXPECT_FALSE(suite["timestamp"].is_null());
    for (const Json& testcase : suite["cases"]) EXPECT_EQ(testcase["classname"], suite["name"]);
  }
  // The order is tests, failures, errors, skipped: step 4 fails, step 5 is the error, steps 6 to
  // 10 did not run. Step 3 adds no failure, because its last attempt passed.
  EXPECT_EQ(first["counts"], Json::parse("[10, 1, 1, 5]"));
  // Step 1 fails on its letter, the interrupted step 2 counts as an error, and steps 3 to 10 are
  // skipped.
  EXPECT_EQ(second["counts"], Json::parse("[10, 1, 1, 8]"));
  EXPECT_EQ(third["counts"], Json::parse("[10, 0, 1, 9]")) << "a unit that could not start is an error";

  // Names that sort, step 10 after step 9.
  EXPECT_EQ(first["cases"][0]["name"], "01: near zero, setpoint 000110 (step 1)");
  EXPECT_EQ(first["cases"][9]["name"], "10: setpoint 000200 (step 10)");

  const Json* marginal = caseNamed(first, "02:");
  ASSERT_NE(marginal, nullptr);
  EXPECT_EQ((*marginal)["outcome"], "pass") << "marginal is a pass unless asked otherwise";
  EXPECT_NE((*marginal)["system_out"].get<std::string>().find("verdict marginal"), std::string::npos);
  // The property keeps the real verdict, so a marginal step can still be told from a clean pass.
  EXPECT_EQ(first["properties"]["step 02 verdict"], "marginal");

  const Json* flaky = caseNamed(first, "03:");
  ASSERT_NE(flaky, nullptr);
  EXPECT_EQ((*flaky)["outcome"], "pass");
  // An earlier failed attempt of a step that passed in the end is a flakyFailure.
  EXPECT_EQ((*flaky)["attempts"], Json::parse(R"(["flakyFailure"])"));
  EXPECT_EQ(first["properties"]["step 03 attempts"], "2");
  const Json* rerun = caseNamed(first, "04:");
  ASSERT_NE(rerun, nullptr);
  EXPECT_EQ((*rerun)["outcome"], "failure");
  EXPECT_EQ((*rerun)["type"], "out-of-tolerance");
  // Three failed attempts give two of these: one attempt is the case's failure itself, and only
  // the others are listed as reruns.
  EXPECT_EQ((*rerun)["attempts"], Json::parse(R"(["rerunFailure", "rerunFailure"])"));
  // The failure's body: the reason and the readings.
  const std::string body = (*rerun)["text"];
  EXPECT_NE(body.find("deviation +5 is outside the tolerance 2"), std::string::npos) << body;
  EXPECT_NE(body.find("reading 000145 status Z deviation +5 at 1003 ms"), std::string::npos) << body;

  // An error says in English what standard error says; the German report below.
  const Json* silent = caseNamed(first, "05:");
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ((*silent)["outcome"], "error");
  EXPECT_EQ((*silent)["type"], "failure-24");
  // Put together from three places: the failure's number, the suite's device and the reason kept
  // in the run's failure.
  EXPECT_EQ((*silent)["message"],
            "failure 24 (device timeout): /dev/ttyUSB0: the unit sent nothing for 10 seconds");
  // The address is the failureLocation pair from the bench, 0x3A21 and 0x00C8, as four hexadecimal
  // digits each.
  EXPECT_EQ((*silent)["text"], "Laufzeitfehler am Ger\u00e4t in Modul 807QMK   an Adresse 3A21:00C8");
  EXPECT_EQ(caseNamed(first, "06:")->at("outcome"), "skipped");

  // The measured values where consumers trend them: suite properties by step.
  for (const char* name :
       {"setpoint", "reading", "deviation", "tolerance", "settle_ms", "attempts", "verdict"})
    EXPECT_TRUE(first["properties"].contains("step 04 "s + name)) << name;
  EXPECT_EQ(first["properties"]["step 04 deviation"], "5");
  EXPECT_EQ(first["properties"]["step 04 attempts"], "3");
  EXPECT_EQ(first["properties"]["serial"], "SN-1");
  EXPECT_FALSE(first["properties"].contains("step 06 verdict")) << "a step not run has no values";

  EXPECT_EQ(caseNamed(second, "01:")->at("type"), "status-letter");
  EXPECT_EQ(caseNamed(second, "02:")->at("type"), "aborted");
  EXPECT_EQ(caseNamed(second, "02:")->at("message"), "stopped by signal 2 (SIGINT)");

  const Json* notStarted = caseNamed(third, "01:");
  ASSERT_NE(notStarted, nullptr);
  EXPECT_EQ((*notStarted)["outcome"], "error");
  EXPECT_EQ((*notStarted)["type"], "failure-7");
  // After the reason comes the system's own text for the EAGAIN stored in the failure.
  EXPECT_EQ((*notStarted)["message"],
            "failure 7 (out of memory): /dev/pts/9: the unit's run could not start: no thread for it: "
            "Resource temporarily unavailable");
  EXPECT_EQ(caseNamed(third, "02:")->at("message"), "not run: the unit's run could not start");
}

TEST_F(JUnitDocument, MarginalFailsAndTheXunit1FamilyChangeOnlyWhatTheyAreFor) {
  skipWithoutXmllint();
  Bench bench;
  // The second option turns marginal steps into failures; the family stays the same as in the test
  // above.
  const std::string gated =
      JUnitReport::document("acceptance", bench.suites, JUnitOptions{JUnitFamily::xunit2, true});
  EXPECT_EQ(ciSchemaComplaint(gated), "");
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(gated.c_str()));
  pugi::xml_node suite = xml.child("testsuites").child("testsuite");
  // Step 4, which fails anyway, and now the marginal step 2. With the option off this suite counts
  // 1.
  EXPECT_STREQ(suite.attribute("failures").value(), "2");
  // If the name is not found, pugixml gives an empty node whose attributes read as empty text, so
  // the checks below fail without a crash.
  pugi::xml_node marginal =
      suite.find_child_by_attribute("testcase", "name", "02: setpoint 000120 (step 2, sweep up, repeat 1)");
  EXPECT_STREQ(marginal.child("failure").attribute("type").value(), "marginal");
  EXPECT_STREQ(marginal.child("failure").attribute("message").value(),
               "deviation -2 is outside the marginal band 1 (tolerance 2)");

  // xunit1: each step's values in its own testcase, as pytest's
  // record_property writes them; the suite keeps only the run's.
  const std::string xunit1 =
      JUnitReport::document("acceptance", bench.suites, JUnitOptions{JUnitFamily::xunit1, false});
  EXPECT_EQ(projectSchemaComplaint(xunit1), "");
  EXPECT_NE(ciSchemaComplaint(xunit1), "") << "that schema has no properties in a testcase";
  const Json read = readBack(xunit1);
  if (read.is_null()) GTEST_SKIP() << "python3-junitparser is not installed: the read-back is skipped";
  const Json& first = read["suites"][0];
  // The step's values have moved into its case and must not stay in the suite as well.
  EXPECT_FALSE(first["properties"].contains("step 01 verdict"));
  EXPECT_EQ(caseNamed(first, "04:")->at("properties")["deviation"], "5");
  EXPECT_EQ(caseNamed(first, "04:")->at("properties")["attempts"], "3");
  EXPECT_TRUE(caseNamed(first, "06:")->at("properties").is_null()) << "a step not run has no values";
  // The same counts as in the other family: where the values are written does not change an
  // outcome.
  EXPECT_EQ(first["counts"], Json::parse("[10, 1, 1, 5]"));
}

TEST(JUnitReportTest, SuiteNamesSplitAtTheirLastDotBetweenPlanAndUnit) {
  EXPECT_EQ(JUnitReport::suiteName("acceptance", "SN-4711"), "acceptance.SN-4711");
  EXPECT_EQ(JUnitReport::suiteName("line 2.1", "A.17.3"), "line 2.1.A_17_3");
  EXPECT_EQ(JUnitReport::suiteName("acceptance", "unit 3"), "acceptance.unit 3");
}

// Puts all 256 byte values into the names, device, properties, setpoint, reading, reply and
// frames, then requires a document that still parses and meets both schemas.
TEST_F(JUnitDocument, NoByteFromTheUnitOrTheCommandLineBreaksTheDocument) {
  skipWithoutXmllint();
  std::string every;
  // Appended byte by byte, so the leading 0 is part of the string, and the byte at index n has the
  // value n; the substr calls below rely on that.
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  std::vector<PlannedStep> planned = {plannedAt(1, "000040"), plannedAt(2, every)};
  planned[0].name = every;
  RunResult run;
  run.planned = 2;
  run.verdict = Verdict::fail;
  StepRecord hostile = recordOf(planned[0], Verdict::fail, StepReason::outOfTolerance, every);
  // Replaces the framed reply that recordOf built, so the raw bytes stand there without STX and
  // ETX around them.
  hostile.readings.back().reply = every;
  hostile.readings.back().statusLetter = every.substr(0, 1);
  hostile.acknowledgement = every.substr(0x15, 1);
  hostile.frames.push_back({5, false, every});
  run.steps.push_back(hostile);
  // The reading is the bytes 250 to 255, none of which can occur in UTF-8; the setpoint of this
  // step is the full set.
  StepRecord letter = recordOf(planned[1], Verdict::fail, StepReason::statusLetter, every.substr(250));
  letter.statusLetter = "\x1B";
  run.steps.push_back(letter);

  const std::string document =
      JUnitReport::document(every, {JUnitSuite{every,
                                               every,
                                               every,
                                               every,
                                               {{every, every}, {"operator", "Pr\u00fcfstand J\u00fcrgen"}},
                                               &planned,
                                               &run}});
  EXPECT_EQ(projectSchemaComplaint(document), "");
  EXPECT_EQ(ciSchemaComplaint(document), "");
  pugi::xml_document xml;
  // load_string stops at the first 0 byte, so a raw one in the document would cut it short and
  // fail the parse.
  ASSERT_TRUE(xml.load_string(document.c_str()));
  // Visibly mapped, not dropped: a reader sees which bytes came.
  auto properties = xml.child("testsuites").child("testsuite").child("properties");
  const std::string name = properties.first_child().attribute("name").value();
  // Each mapped character takes six places, so twelve cover the first two.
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

// pugixml's allocations, made to fail from the nth on: a shortage anywhere
// in building the document.
int allocationsLeft = -1;
// A count of -1 means no limit. A positive count goes down with each call, and once it is 0 all
// further requests fail until the test sets it again. Memory comes from malloc, so std::free suits
// it throughout.
void* failingAllocate(std::size_t size) {
  if (allocationsLeft == 0) return nullptr;
  if (allocationsLeft > 0) --allocationsLeft;
  return std::malloc(size);
}

TEST(JUnitReportTest, AShortageOfMemoryAnywhereIsSaidNeverAPartOfTheDocument) {
  Bench bench;
  // Made before the allocator is swapped, as the reference for the run that gets enough memory.
  const std::string whole = JUnitReport::document("acceptance", bench.suites);
  pugi::set_memory_management_functions(failingAllocate, std::free);
  int shortages = 0;
  // Allows one more allocation each round. If the document needs n of them, rounds 0 to n-1 must
  // each throw bad_alloc, and round n must give the full text and end the loop; a document with
  // something left out fails the comparison.
  for (int allowed = 0;; ++allowed) {
    allocationsLeft = allowed;
    try {
      const std::string document = JUnitReport::document("acceptance", bench.suites);
      EXPECT_EQ(document, whole) << "after " << allowed << " allocations";
      break;
    } catch (const std::bad_alloc&) {
      ++shortages;
    }
  }
  allocationsLeft = -1;
  // The setting holds for the whole process, so it has to be put back for the tests that follow.
  pugi::set_memory_management_functions(std::malloc, std::free);
  // Without at least one shortage the loop would have proved nothing, for instance if the hook
  // were not in use.
  EXPECT_GT(shortages, 0);
}

class JUnitFile : public JUnitDocument {
 protected:
  // The order of these members matters: run's initializer reads planned, and suites takes the
  // addresses of both.
  std::vector<PlannedStep> planned = {plannedAt(1, "000040")};
  RunResult run = [this] {
    RunResult result;
    result.planned = 1;
    result.steps.push_back(recordOf(planned[0], Verdict::pass, StepReason::withinTolerance, "000040"));
    return result;
  }();
  std::vector<JUnitSuite> suites = {JUnitSuite{"p", "unit 1", "here", "/dev/pts/1", {}, &planned, &run}};

  // Counts the direct entries, links and subdirectories included, which shows up a temporary left
  // next to the target.
  std::size_t filesIn(const fs::path& where) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(where), fs::directory_iterator()));
  }
};

TEST_F(JUnitFile, IsReplacedWholeKeepingItsModeAndItsLinks) {
  const fs::path file = directory / "result.xml";
  std::ofstream(file) << "old";
  // The --meta pairs it holds may be for few eyes: the mode the user gave it stays.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  // An empty result means the file was written; otherwise it is the reason as text.
  EXPECT_EQ(JUnitReport::write(file.string(), "p", suites), "");
  // Comparing with a second rendering requires that the same suites give the same text each time,
  // the timestamp included.
  EXPECT_EQ(contentOf(file), JUnitReport::document("p", suites));
  EXPECT_EQ(filesIn(directory), 1u) << "no file left behind";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A link keeps pointing at its file, which gets the content; so does a
  // dangling one, whose target is made.
  const fs::path link = directory / "link.xml";
  fs::create_symlink(file, link);
  // Put back to old content, so that the check below can only pass if the write through the link
  // reached the file.
  std::ofstream(file) << "old";
  EXPECT_EQ(JUnitReport::write(link.string(), "p", suites), "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contentOf(file), JUnitReport::document("p", suites));
  const fs::path dangling = directory / "dangling.xml";
  // A relative target counts from the link's own directory, not from the working directory. Its
  // folder is made next, but the target itself does not exist until the write.
  fs::create_symlink("sub/target.xml", dangling);
  fs::create_directory(directory / "sub");
  EXPECT_EQ(JUnitReport::write(dangling.string(), "p", suites), "");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(contentOf(directory / "sub" / "target.xml"), JUnitReport::document("p", suites));

  const std::string missing = (directory / "no" / "such.xml").string();
  EXPECT_NE(JUnitReport::write(missing, "p", suites).find("No such file or directory"), std::string::npos);
  // A directory in the file's place must give an error and still be a directory afterwards.
  const fs::path taken = directory / "taken";
  fs::create_directory(taken);
  EXPECT_NE(JUnitReport::write(taken.string(), "p", suites), "");
  EXPECT_TRUE(fs::is_directory(taken));
}

TEST_F(JUnitFile, BeyondTheFileSizeLimitTheWriteFailsAndLeavesNothing) {
  const fs::path file = directory / "result.xml";
  std::ofstream(file) << "old";
  // In a child of its own: the limit and its signal are the process's.
  const pid_t child = fork();
  if (child == 0) {
    // With the limit at 1024 bytes, a write past it raises SIGXFSZ, which ends a process by
    // default. The reason can be returned only if that signal does not kill the child.
    rlimit small{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &small);
    const std::string why = JUnitReport::write(file.string(), "p", suites);
    // _exit leaves at once, so the child runs neither the fixture's TearDown, which would delete
    // the parent's directory, nor the test framework's own exit work. The result travels back in
    // the exit code.
    _exit(why.find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child killed by the signal from one that reported a wrong reason, which exits with 1.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write says EFBIG";
  EXPECT_EQ(contentOf(file), "old") << "the old file is left as it was";
  EXPECT_EQ(filesIn(directory), 1u) << "no temporary left behind";
}

}  // namespace
}  // namespace mkq
