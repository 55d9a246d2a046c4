// Plan mode as CI runs it: `807qmk --plan` against the simulated unit, its
// lines on standard output, its exit status, the JUnit file (checked
// against the project's schema) and the cycle log; Ctrl-C on a terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "plan/unit_identity.h"
#include "support/harness.h"
#include "support/patience.h"
#include "support/plan_scratch.h"
#include "support/text_files.h"
#include "support/tmux_session.h"

namespace e2e {
namespace {

using Json = nlohmann::json;

using mkq::hostName;
using mkq::testing::contentOf;
using mkq::testing::occurrences;

// Runs a plan in a child process and reads back what it left: runPlan() starts the simulator with
// the program under it, and junit() and log() then read the two files from the scratch directory.
// They have something to read only after a run, so a test calls runPlan() first. GoogleTest builds
// a new fixture object for each test, so neither the files' directory object nor output_ is shared
// between tests.
class PlanModeTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }
  std::string writePlan(const std::string& text, const std::string& name = "plan.toml") const {
    return scratch_.writePlan(text, name);
  }
  void expectValidJUnit() const { scratch_.expectValidJUnit(); }

  // The plan against decade-sim with `unit` options; the exit status.
  int runPlan(const std::string& plan, std::vector<std::string> unit = {}) {
    // The unit's options must go in ahead of --run, because what follows --run is the command line
    // of the program under test: an option such as --offset added at the end would reach the
    // program instead of the simulator.
    std::vector<std::string> args = {"--rate", "0", "--motor-ms", "5"};
    args.insert(args.end(), unit.begin(), unit.end());
    // The serial is given through --meta on purpose: the passing test checks that it still ends up
    // under the log's identity and leaves the meta object empty.
    args.insert(args.end(), {"--run", MKQ_PROGRAM, "--plan", plan, "--junit-xml", path("junit.xml"), "--log",
                             path("log.jsonl"), "--meta", "serial=A-17"});
    ProgramRun run(args, MKQ_SIM);
    run.closeInput();
    // Waiting comes before the output is copied, so that output_ holds what was printed up to the
    // end. Tests write `<< output_` after the assertion on this call; GoogleTest evaluates that
    // text after the comparison has failed, so it shows this run and not an earlier state.
    int status = run.wait();
    output_ = run.output();
    return status;
  }

  std::string junit() const { return contentOf(path("junit.xml")); }

  // Every line of the log, parsed.
  std::vector<Json> log() const {
    // Json::parse throws on a line that is not complete JSON, so a record cut short fails the test
    // here, before its fields are looked at. An empty file gives an empty vector, which callers
    // must rule out before they use front() or back().
    std::vector<Json> objects;
    std::istringstream lines(contentOf(path("log.jsonl")));
    for (std::string line; std::getline(lines, line);) objects.push_back(Json::parse(line));
    return objects;
  }

  PlanScratch scratch_;
  std::string output_;
};

// Three step tables make four steps: the setpoint 40, the sweep's 100 and 300, and the refused
// "12x". The last one passes because the plan expects the refusal, which is why the exit status is
// 0 and the count is 4 pass.
TEST_F(PlanModeTest, APlanThatPassesExitsZeroWithAJUnitFileWithoutFailuresAndTheWholeRecord) {
  const std::string plan = writePlan("name = \"acceptance\"\n" + kQuickRules +
                                     "[[step]]\nsetpoint = 40\n"
                                     "[[step]]\nsweep = { from = 100, to = 300, step = 200 }\n"
                                     "[[step]]\nsetpoint = \"12x\"\nexpect = \"refused\"\n");
  ASSERT_EQ(runPlan(plan), 0) << output_;

  // A line per step, as CI tools print a verdict, then the run's.
  EXPECT_NE(output_.find("step 1/4  setpoint 000040  reading 000040  deviation +0"), std::string::npos)
      << output_;
  // The setpoint is shown filled up with zeros to six characters even when it is not a number:
  // "12x" becomes 00012x.
  EXPECT_NE(output_.find("step 4/4  setpoint 00012x"), std::string::npos) << output_;
  EXPECT_NE(output_.find("refused with NAK (0x15), as it had to be"), std::string::npos) << output_;
  // The two spaces matter: they match the verdict column of the step lines but not "verdict PASS",
  // which has one space and would make the count 5.
  EXPECT_EQ(occurrences(output_, "  PASS"), 4u) << output_;
  EXPECT_NE(output_.find("verdict PASS: acceptance, 4 of 4 steps run: 4 pass"), std::string::npos) << output_;
  EXPECT_EQ(output_.find('\r'), std::string::npos) << "redirected output gets plain lines";

  std::string xml = junit();
  // Named by the plan and the unit's serial, which the next run of this
  // unit has too; the station it ran at as the host.
  EXPECT_NE(
      xml.find("<testsuite name=\"acceptance.A-17\" tests=\"4\" failures=\"0\" errors=\"0\" skipped=\"0\""),
      std::string::npos)
      << xml;
  EXPECT_NE(xml.find("hostname=\"" + hostName() + "\" package=\"acceptance\""), std::string::npos) << xml;
  EXPECT_EQ(occurrences(xml, "<testcase "), 4u);
  EXPECT_EQ(xml.find("<failure"), std::string::npos);
  EXPECT_EQ(xml.find("<error"), std::string::npos);
  EXPECT_NE(xml.find("<property name=\"serial\" value=\"A-17\""), std::string::npos) << xml;
  expectValidJUnit();

  std::vector<Json> records = log();
  // One start record, four step records and one end record. The checks below index into the
  // vector, so a wrong size has to stop the test here.
  ASSERT_EQ(records.size(), 6u);
  const Json& start = records.front();
  EXPECT_EQ(start["format"], 3);
  EXPECT_EQ(start["plan"]["name"], "acceptance");
  EXPECT_EQ(start["plan"]["steps"], 4);
  // A serial is the unit's own, whether --meta or --unit gave it.
  EXPECT_EQ(start["identity"], Json({{"station", hostName()}, {"serial", "A-17"}}));
  // The serial was handed over with --meta, so an empty object shows that it was moved to the
  // identity and not copied there.
  EXPECT_EQ(start["meta"], Json::object());
  // seq counts from 1 while the vector counts from 0: the start record has 1 and the end record 6.
  // The run id has to be the same on all of them, since it ties the lines of one run together.
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["seq"], i + 1) << records[i];
    EXPECT_EQ(records[i]["run"], start["run"]) << records[i];
  }
  EXPECT_EQ(start["run"].get<std::string>().size(), 36u) << start["run"];
  // sha256sum prints 64 hexadecimal digits and then the file's name, so the first 64 characters
  // are the digest. An independent tool works it out from the plan's file, which shows that the
  // log names the exact bytes that were run.
  auto [sum, sumStatus] = shell("sha256sum '" + plan + "'");
  EXPECT_EQ(start["plan"]["sha256"].get<std::string>(), sum.substr(0, 64));
  // The start record sits at index 0, so here a record's index is also its step number.
  for (int i = 1; i <= 4; ++i) {
    const Json& step = records[static_cast<std::size_t>(i)];
    EXPECT_EQ(step["record"], "step");
    EXPECT_EQ(step["step"], i);
    EXPECT_EQ(step["verdict"], "pass");
    EXPECT_FALSE(step["readings"].empty());
  }
  // The reading settled when two in a row were the same and within the
  // tolerance: never before the pause, and on the first of them.
  const Json& first = records[1];
  EXPECT_GE(first["readings"].size(), 2u);
  EXPECT_EQ(first["settle_ms"], first["readings"][0]["ms"]);
  EXPECT_GT(first["settle_ms"].get<double>(), 900);
  EXPECT_EQ(records.back()["record"], "end");
  EXPECT_EQ(records.back()["verdict"], "pass");
  EXPECT_EQ(records.back()["steps"], 4);
}

// With an offset of 3 the unit shows 103 for 100 and 303 for 300, a deviation of +3 against a
// tolerance of 2. Both steps fail and the run goes on after the first, so the exit status is 1 and
// both are named.
TEST_F(PlanModeTest, AUnitThreeCountsOffFailsAToleranceOfTwoAndNamesEveryFailingStep) {
  const std::string plan =
      writePlan("name = \"offset\"\n" + kQuickRules + "[[step]]\nsetpoint = 100\n[[step]]\nsetpoint = 300\n");
  ASSERT_EQ(runPlan(plan, {"--offset", "3"}), 1) << output_;
  for (const char* setpoint : {"000100", "000300"}) {
    // The last part accepts 100 to 199 ms. A reading has to stay unchanged for the 100 ms of
    // stable_ms in the quick rules, and with a query about each 50 ms the rest is noticed a little
    // after that, so an exact number would make the test depend on timing.
    std::regex line(std::string("step [12]/2  setpoint ") + setpoint +
                    "  reading [0-9]{6}  deviation \\+3 .*  FAIL  "
                    "deviation \\+3 is outside the tolerance 2 at rest \\(unchanged for 1[0-9]{2} ms\\)");
    EXPECT_TRUE(std::regex_search(output_, line)) << setpoint << "\n" << output_;
  }
  EXPECT_NE(output_.find("verdict FAIL: offset, 2 of 2 steps run: 0 pass, 0 marginal, 2 fail"),
            std::string::npos)
      << output_;

  std::string xml = junit();
  EXPECT_EQ(occurrences(xml, "<failure type=\"out-of-tolerance\""), 2u) << xml;
  EXPECT_NE(xml.find("name=\"01: setpoint 000100 (step 1)\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"02: setpoint 000300 (step 2)\""), std::string::npos) << xml;
  expectValidJUnit();
  // At rest three counts off is a verdict: no waiting for the time-out.
  std::vector<Json> records = log();
  ASSERT_EQ(records.size(), 4u);
  // 1200 ms is the settle time-out of the quick rules. A last reading before it shows that the
  // step ended because the unit was at rest, not because the time ran out.
  EXPECT_LT(records[1]["readings"].back()["ms"].get<double>(), 1200);
  EXPECT_EQ(records[1]["reading"], "000103");
  EXPECT_EQ(records.back()["verdict"], "fail");
}

// One way the unit can misbehave and the traces it must leave. stepLine, junit and counts are
// looked for as parts of a longer text, so they can stop before anything that changes from run to
// run; end and verdict are compared whole.
struct UnitFaultCase {
  // GoogleTest adds this to the test's name, so it must be unique in its table and made of
  // letters, digits or underscores. The same holds for the other case tables below.
  const char* name;
  std::vector<std::string> unit;
  int status;
  std::string stepLine;  // what the screen says of the first step
  std::string junit;     // what its testcase carries
  std::string counts;    // the suite's
  std::string end;       // the log's end record: how, and the verdict
  std::string verdict;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one PlanModeTest already has.
class PlanModeFaults : public PlanModeTest, public ::testing::WithParamInterface<UnitFaultCase> {};

// A refusal fails its step and the run goes on; a silent unit is a failure
// of the run (24 after the channel's ten seconds), which ends it with the
// rest skipped.
TEST_P(PlanModeFaults, EndWithTheirVerdictsExitStatusAndJUnitOutcome) {
  const UnitFaultCase& c = GetParam();
  const std::string plan =
      writePlan("name = \"faults\"\n" + kQuickRules + "[[step]]\nsetpoint = 100\n[[step]]\nsetpoint = 200\n");
  // The status is asserted, not just expected, because the files read below may not exist if the
  // run ended in some other way.
  ASSERT_EQ(runPlan(plan, c.unit), c.status) << output_;
  EXPECT_NE(output_.find(c.stepLine), std::string::npos) << output_;
  std::string xml = junit();
  EXPECT_NE(xml.find(c.junit), std::string::npos) << xml;
  EXPECT_NE(xml.find(c.counts), std::string::npos) << xml;
  expectValidJUnit();
  std::vector<Json> records = log();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["end"], c.end);
  EXPECT_EQ(records.back()["verdict"], c.verdict);
}

// A refused step leaves the run going, so both steps count as failures and the log ends normally
// with status 1. Silence breaks the run at its first step: one error and one skipped step make up
// the two tests, with status 3. The expected message stops after /dev/pts/ because the terminal's
// number differs between runs. The \xC3\xA4 is the UTF-8 form of the umlaut; a hex escape takes in
// all hex digits that follow, so the text after it must not start with one.
INSTANTIATE_TEST_SUITE_P(
    Unit, PlanModeFaults,
    ::testing::Values(UnitFaultCase{"nak",
                                    {"--nak"},
                                    1,
                                    "FAIL  refused with NAK (0x15)",
                                    "<failure type=\"refused\" message=\"refused with NAK (0x15)\"",
                                    "tests=\"2\" failures=\"2\" errors=\"0\" skipped=\"0\"",
                                    "normal",
                                    "fail"},
                      UnitFaultCase{
                          "silent",
                          {"--silent"},
                          3,
                          "ERROR  failure 24: Laufzeitfehler am Ger\xC3\xA4t",
                          "<error type=\"failure-24\" message=\"failure 24 (device timeout): /dev/pts/",
                          "tests=\"2\" failures=\"0\" errors=\"1\" skipped=\"1\"",
                          "failure",
                          "error"}),
    [](const ::testing::TestParamInfo<UnitFaultCase>& info) { return std::string(info.param.name); });

// A command line that must be turned down, and the exact message for it. In `says`, DEV also
// stands for the path of the port. The placeholders are replaced wherever they occur, so a case
// must not use these capitals for anything else.
struct UnusableCase {
  const char* name;
  std::string plan;               // written to plan.toml; empty: none
  std::vector<std::string> args;  // PLAN stands for its path, DIR for the test's directory
  std::string says;               // the whole of standard error
};

class PlanModeUnusable : public PlanModeTest, public ::testing::WithParamInterface<UnusableCase> {};

// Told on standard error with exit status 2, before the port or a file is
// touched.
TEST_P(PlanModeUnusable, EndsWithStatusTwoAndTouchesNothing) {
  const UnusableCase& c = GetParam();
  // A case without a plan text leaves plan.toml unwritten.
  if (!c.plan.empty()) writePlan(c.plan);
  UnitPort unit;
  std::string command = MKQ_PROGRAM;
  // The argument is taken by value, since the case itself is const and its placeholders are
  // replaced in place. Each one is then put in single quotes for the shell, so a case's argument
  // must not contain a single quote.
  for (std::string arg : c.args) {
    arg = std::regex_replace(arg, std::regex("PLAN"), path("plan.toml"));
    arg = std::regex_replace(arg, std::regex("DIR"), scratch_.dir());
    command += " '" + arg + "'";
  }
  // The log is asked for in each case so that its absence can be checked afterwards; it is also
  // the second file in traceAndLogInOneFile. Input from /dev/null leaves no terminal to ask on,
  // which requiredSerialNotGiven relies on. Standard output is merged with standard error, so a
  // stray line on either one breaks the exact comparison below.
  command += " --log '" + path("log.jsonl") + "' " + unit.path() + " 2>&1 </dev/null";
  auto [said, status] = shell(command);
  EXPECT_EQ(status, 2) << said;
  // The placeholders are filled in the same order as in the arguments, with DEV last: "PLAN:4:13:
  // ..." becomes the full path of plan.toml followed by the position.
  EXPECT_EQ(said, std::regex_replace(
                      std::regex_replace(std::regex_replace(c.says, std::regex("PLAN"), path("plan.toml")),
                                         std::regex("DIR"), scratch_.dir()),
                      std::regex("DEV"), unit.path()));
  // The program has ended by now, so anything it had sent to the port would turn up in this read.
  EXPECT_EQ(unit.readQuiet(100), "") << "the port was used";
  EXPECT_NE(access(path("log.jsonl").c_str(), F_OK), 0) << "the log was made";
}

// Positions are line:column, counted from 1. In "tolerance = = 2" the second equals sign is at
// column 13. The sweep would go 100, 300, 500, 700, 900 and step over 800; column 40 is where its
// step value begins. query_interval_ms 1000 is measured against a stable_ms that the plan does not
// set. The key's TOML escape stands for a real ESC byte, which has to come out as text and not
// reach the terminal. The JUnit name of 240 bytes would fit by itself, but with 36 more it makes
// 276, above 255.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanModeUnusable,
    ::testing::Values(
        UnusableCase{"syntaxError",
                     "name = \"broken\"\n[[step]]\nsetpoint = 40\ntolerance = = 2\n",
                     {"--plan", "PLAN"},
                     "PLAN:4:13: Error while parsing value: could not determine value type\n"},
        UnusableCase{"impossibleSweep",
                     "name = \"never\"\n\n[[step]]\nsweep = { from = 100, to = 800, step = 200 }\n",
                     {"--plan", "PLAN"},
                     "PLAN:4:40: a sweep from 100 in steps of 200 never reaches its end 800\n"},
        UnusableCase{
            "noTwoQueriesInTheRest",
            "[[step]]\nsetpoint = 40\nquery_interval_ms = 1000\n",
            {"--plan", "PLAN"},
            "PLAN:3:21: query_interval_ms 1000 is not below stable_ms 1000: a reading at rest must be "
            "seen unchanged by two queries at least\n"},
        UnusableCase{
            "controlBytesInAKeyShowEscaped",
            "\"\\u001b[2J\" = 1\n[[step]]\nsetpoint = 1\n",
            {"--plan", "PLAN"},
            "PLAN:1:1: unknown key \"\\u001B[2J\" in the plan (known: name, defaults, record, step)\n"},
        UnusableCase{"missingPlan",
                     "",
                     {"--plan", "DIR/none.toml"},
                     "DIR/none.toml: cannot read the plan: No such file or directory\n"},
        UnusableCase{"junitWithoutPlan",
                     "",
                     {"--junit-xml", "DIR/j.xml"},
                     "807qmk: option --junit-xml needs --plan\nTry '807qmk --help'.\n"},
        UnusableCase{
            "junitWhereNothingCanBeWritten",
            "[[step]]\nsetpoint = 1\n",
            {"--plan", "PLAN", "--junit-xml", "DIR/no/such/dir/j.xml"},
            "807qmk: cannot write the JUnit file DIR/no/such/dir/j.xml: DIR/no/such/dir: No such file or "
            "directory\n"},
        UnusableCase{"junitIsADirectory",
                     "[[step]]\nsetpoint = 1\n",
                     {"--plan", "PLAN", "--junit-xml", "DIR"},
                     "807qmk: cannot write the JUnit file DIR: DIR is a directory\n"},
        UnusableCase{"junitNameTooLongForItsTemporary",
                     "[[step]]\nsetpoint = 1\n",
                     {"--plan", "PLAN", "--junit-xml", "DIR/" + std::string(240, 'j')},
                     "807qmk: cannot write the JUnit file DIR/" + std::string(240, 'j') + ": the name " +
                         std::string(240, 'j') +
                         " is too long: 240 bytes, and the file is written beside it under a name 36 bytes "
                         "longer first; the file system takes 255\n"},
        UnusableCase{"unitBeyondTheDevices",
                     "[[step]]\nsetpoint = 1\n",
                     {"--plan", "PLAN", "--unit", "2:serial=B"},
                     "807qmk: option --unit 2:serial=... names unit 2, but 1 device is given\n"
                     "Try '807qmk --help'.\n"},
        // Without a terminal to ask on, a key the plan requires must be given.
        UnusableCase{"requiredSerialNotGiven",
                     "[record]\nrequire = [\"operator\", \"serial\"]\n[[step]]\nsetpoint = 1\n",
                     {"--plan", "PLAN", "--unit", "1:operator=anna"},
                     "807qmk: unit 1 (DEV) has no serial, which the plan requires: give it with --unit "
                     "1:serial=VALUE, or run on a terminal to be asked\n"},
        // The same refusals of the record files as the dialogue's.
        UnusableCase{
            "traceAndLogInOneFile",
            "[[step]]\nsetpoint = 1\n",
            {"--plan", "PLAN", "--trace", "DIR/log.jsonl"},
            "807qmk: the trace file DIR/log.jsonl and the log file DIR/log.jsonl are one file; name two\n"}),
    [](const ::testing::TestParamInfo<UnusableCase>& info) { return std::string(info.param.name); });

// Names the one record that goes to /dev/full, a Linux device that opens normally and fails each
// write with "No space left on device". That way the loss shows up while writing and not when the
// command line is checked.
struct LostRecordCase {
  const char* name;
  std::string option, file;  // the record written to a full device
  std::string says;          // on standard error
};

class PlanModeLostRecords : public PlanModeTest, public ::testing::WithParamInterface<LostRecordCase> {};

// A lost result is never a pass: a record that could not be written whole
// turns the passing run into an error.
TEST_P(PlanModeLostRecords, TurnAPassIntoAnError) {
  const LostRecordCase& c = GetParam();
  const std::string plan = writePlan("name = \"lost\"\n" + kQuickRules + "[[step]]\nsetpoint = 10\n");
  // runPlan() is not used because it puts both records in the scratch directory, while here a
  // single record is wanted, on the full device. The shell merges the two outputs, so the step
  // lines, the verdict and the complaint can all be searched in one text.
  auto [said, status] = shell(std::string(MKQ_SIM) + " --rate 0 --motor-ms 5 --run " + MKQ_PROGRAM +
                              " --plan " + plan + " " + c.option + " " + c.file + " 2>&1 </dev/null");
  EXPECT_EQ(status, 3) << said;
  // The step itself still passes and is counted as 1 pass; it is the run's verdict and exit status
  // that turn into an error.
  EXPECT_NE(said.find("  PASS"), std::string::npos) << said;
  EXPECT_NE(
      said.find("verdict ERROR: lost, 1 of 1 steps run: 1 pass, 0 marginal, 0 fail, 0 error; the records "
                "are not complete\n"),
      std::string::npos)
      << said;
  EXPECT_NE(said.find(c.says), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Full, PlanModeLostRecords,
    ::testing::Values(LostRecordCase{"log", "--log", "/dev/full",
                                     "807qmk: the log file /dev/full was given up: No space left on device"},
                      LostRecordCase{
                          "junit", "--junit-xml", "/dev/full",
                          "807qmk: the JUnit file /dev/full could not be written: cannot write /dev/full: "
                          "No space left on device"}),
    [](const ::testing::TestParamInfo<LostRecordCase>& info) { return std::string(info.param.name); });

TEST_F(PlanModeTest, SigtermStopsTheRunWithItsRecordsWhole) {
  const std::string plan =
      writePlan("name = \"stopped\"\n" + kQuickRules +
                "[[step]]\nsetpoint = 100\n[[step]]\nsetpoint = 200\n[[step]]\nsetpoint = 300\n");
  // Started by hand and not through runPlan(), which returns after the program has ended: the
  // signal has to be sent while it runs.
  ProgramRun run({"--rate", "0", "--motor-ms", "5", "--run", MKQ_PROGRAM, "--plan", plan, "--junit-xml",
                  path("junit.xml"), "--log", path("log.jsonl")},
                 MKQ_SIM);
  run.closeInput();
  // Makes sure the run is under way before the signal goes out. Which step it then hits is a
  // matter of timing, so the checks below avoid fixed counts.
  ASSERT_TRUE(run.waitForOutput("step 1/3")) << run.output();
  kill(run.pid(), SIGTERM);  // decade-sim hands it on to the program
  // The shell's convention for an end by signal: 128 + 15 = 143.
  EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.output();
  EXPECT_NE(run.output().find("verdict ABORTED: stopped, "), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("stopped by signal 15 (SIGTERM)"), std::string::npos) << run.output();
  std::string xml = junit();
  EXPECT_NE(xml.find("<property name=\"verdict\" value=\"aborted\""), std::string::npos) << xml;
  // A step that was run has a <system-out> and one that was not has a <skipped>, so together they
  // make three. If the signal stops the run in its first step, one was run and two are skipped.
  EXPECT_EQ(occurrences(xml, "<skipped "), 3u - occurrences(xml, "<system-out>")) << xml;
  expectValidJUnit();
  std::vector<Json> records = log();
  // At least the start record, one step and the end record; how many steps there are depends on
  // when the signal arrived.
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records.back()["end"], "signal");
  EXPECT_EQ(records.back()["signal"], SIGTERM);
  EXPECT_EQ(records.back()["verdict"], "aborted");
}

// Ctrl-C on the terminal the plan runs in: the terminal's own interrupt,
// which stops the run cleanly; the terminal as it was before.
TEST_F(PlanModeTest, CtrlCOnTheTerminalAbortsTheStepUnderWayAndGivesTheTerminalBack) {
  const std::string plan = writePlan("name = \"interrupted\"\n" + kQuickRules +
                                     "[[step]]\nsetpoint = 100\n[[step]]\nsetpoint = 200\n"
                                     "[[step]]\nsetpoint = 300\n[[step]]\nsetpoint = 400\n");
  // Ctrl-C reaches the whole foreground process group, including the shell around the command. The
  // trap with the empty command ":" keeps that shell alive to record the status and the terminal's
  // state. A caught signal goes back to its default in the programs a shell starts, whereas an
  // ignored one would stay ignored, so the trap must not be written as an empty string.
  TmuxSession pane(recording(std::string(MKQ_SIM) + " --rate 0 --motor-ms 5 --run " + MKQ_PROGRAM +
                                 " --plan " + plan + " --junit-xml " + path("junit.xml"),
                             "trap : INT"),
                   160, 20, "screen");
  // The progress line of the step under way, rewritten in place: step 2
  // is in its pause once it says so.
  ASSERT_GT(pane.waitForRow("step 2/4  setpoint 000200  acknowledged"), 0) << pane.capture().shown();
  // Because the row above was waited for, the interrupt lands in step 2, and unlike in the SIGTERM
  // test the counts below can be exact.
  pane.press("C-c");
  // The recorded status, 128 + 2 = 130, is there once the command has ended, so it is fetched
  // before the screen is captured.
  EXPECT_EQ(recordedStatus(pane), 128 + SIGINT);
  PaneCapture shown = pane.capture();
  EXPECT_GT(shown.rowWith("step 1/4  setpoint 000100  reading 000100"), 0) << shown.shown();
  // The dash stands in place of a reading, as the step was stopped before one was taken as its
  // result.
  int aborted = shown.rowWith("step 2/4  setpoint 000200  reading -");
  ASSERT_GT(aborted, 0) << shown.shown();
  EXPECT_NE(shown.row(aborted).find("ABORTED  stopped by signal 2 (SIGINT)"), std::string::npos)
      << shown.shown();
  // rfind with position 0 tests whether the row starts with this text. It must be the row right
  // below the aborted step, so nothing may be left between them. The aborted step counts as run: 2
  // of 4, with 1 pass.
  EXPECT_EQ(shown.row(aborted + 1).rfind("verdict ABORTED: interrupted, 2 of 4 steps run: 1 pass", 0), 0u)
      << shown.shown();
  // Neither the progress line nor the echoed ^C is left standing.
  EXPECT_EQ(shown.rowWith("acknowledged"), 0) << shown.shown();
  EXPECT_EQ(shown.rowWith("^C"), 0) << shown.shown();
  // Checked for being non-empty first, as otherwise two missing recordings would compare equal and
  // the terminal would seem to be restored.
  std::string before = pane.waitForFile("before");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(pane.waitForFile("after"), before);
  EXPECT_EQ(pane.waitForFile("leftover"), "");

  std::string xml = junit();
  // Step 1 passed, step 2 carries the one error, and steps 3 and 4 are the two skipped ones.
  EXPECT_EQ(occurrences(xml, "<error type=\"aborted\" message=\"stopped by signal 2 (SIGINT)\""), 1u) << xml;
  EXPECT_EQ(occurrences(xml, "<skipped message=\"not run: the run ended at step 2 (aborted)\""), 2u) << xml;
  expectValidJUnit();
}

}  // namespace
}  // namespace e2e
