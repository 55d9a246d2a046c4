/*
 * Checks how a plan written in TOML becomes the list of steps to run, and how a faulty plan is
 * told. A test hands PlanFile a text with a file name, or a path to read, and looks at the result:
 * an empty error with the plan and its expanded steps, or a message and no steps. Good and bad
 * plans run as two tables of cases, each with its own fixture and test body. Separate tests cover
 * reading from disk, the hash of the file and a value built at run time.
 */
#include "plan/plan_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

namespace mkq {
namespace {

const char* const kAcceptance = R"(# acceptance of one decade unit
name = "acceptance"

[defaults]
tolerance = 2
marginal = 1
settle_timeout_ms = 10000
query_interval_ms = 200
status_pass = ["Z"]
on_fail = "continue"

[[step]]
setpoint = 40

[[step]]
sweep = { from = 100, to = 900, step = 200, direction = "both" }
repeat = 2

[[step]]
setpoint = "12x"
expect = "refused"
)";

TEST(PlanFileTest, TheAcceptancePlanReadsAndExpands) {
  PlanFile file = PlanFile::parse(kAcceptance, "acceptance.toml");
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.plan.name, "acceptance");
  // plan.steps holds the step tables as written, file.steps what they expand to. Both sizes are
  // asserted, not just expected, because the lines after them index into the lists.
  ASSERT_EQ(file.plan.steps.size(), 3u);
  EXPECT_EQ(file.plan.steps[1].line, 15);
  // 1 + 2 x (5 up + 4 down) + 1.
  ASSERT_EQ(file.steps.size(), 20u);
  const PlannedStep& first = file.steps[0];
  EXPECT_EQ(first.setpoint, "000040");
  EXPECT_EQ(first.rules.tolerance, (Band{2, false}));
  EXPECT_EQ(first.rules.marginal, (Band{1, false}));
  EXPECT_EQ(first.rules.onFail, OnFail::goOn);
  EXPECT_EQ(first.rules.ack, AckRule::required);
  // The string 12x is padded with zeros to six characters just as the number 40 is. planStep
  // counts the tables from 1, so the last of the 20 steps points to table 3.
  const PlannedStep& last = file.steps.back();
  EXPECT_EQ(last.setpoint, "00012x");
  EXPECT_EQ(last.rules.ack, AckRule::refused);
  EXPECT_EQ(last.planStep, 3);
  // Index 10 opens the second round of the sweep: index 0 is the single setpoint, and 1 to 9 are
  // the first round, 100 up to 900 and back from 700 to 100. The new round starts at 100 going up,
  // and repeat counts from 1.
  EXPECT_EQ(file.steps[10].repeat, 2);
  EXPECT_EQ(file.steps[10].setpoint, "000100");
  EXPECT_EQ(file.steps[10].pass, SweepDirection::up);
  EXPECT_EQ(file.sha256.size(), 64u);
}

TEST(PlanFileTest, TheExamplePlanInTheRepositoryReads) {
  // MKQ_SOURCE_DIR has to be a string literal, as it is joined with the path at compile time.
  PlanFile file = PlanFile::read(MKQ_SOURCE_DIR "/doc/plans/acceptance.toml");
  EXPECT_EQ(file.error, "");
  EXPECT_FALSE(file.steps.empty());
}

// One plan that must read without error. steps is the count after sweeps and repeats are expanded,
// not the number of tables. check may be null where the count says enough; it is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct GoodPlan {
  const char* name;
  const char* text;
  std::size_t steps;
  void (*check)(const PlanFile&);
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoodPlan. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const GoodPlan& plan, std::ostream* out) { *out << plan.name; }

class GoodPlans : public ::testing::TestWithParam<GoodPlan> {};

TEST_P(GoodPlans, Read) {
  PlanFile file = PlanFile::parse(GetParam().text, "test.toml");
  // Stops here on an error: a refused plan has no steps, and the check would index into an empty
  // list.
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.steps.size(), GetParam().steps);
  if (GetParam().check) GetParam().check(file);
}

// The percentage case is the counterpart of one refused further down: 1% of 400 is 4 counts,
// inside the tolerance of 5. A share is compared by what it amounts to at the setpoint, not by its
// bare figure.
INSTANTIATE_TEST_SUITE_P(
    PlanFileTest, GoodPlans,
    ::testing::Values(
        GoodPlan{"NameFromTheFileWhenNotGiven", "[[step]]\nsetpoint = 7\n", 1,
                 [](const PlanFile& f) {
                   // With no name key the name is that of test.toml without its extension. The
                   // checks that follow pin the built-in defaults, and cases further down lean on
                   // them: the time-out of 10000 ms and the rest of 1000 ms turn up in their
                   // messages.
                   EXPECT_EQ(f.plan.name, "test");
                   EXPECT_EQ(f.steps[0].setpoint, "000007");
                   EXPECT_EQ(f.steps[0].rules.tolerance, (Band{0, false})) << "exact by default";
                   EXPECT_EQ(f.steps[0].rules.settleTimeoutMs, 10000);
                   EXPECT_EQ(f.steps[0].rules.queryIntervalMs, 200);
                   EXPECT_EQ(f.steps[0].rules.stableMs, 1000);
                   EXPECT_EQ(f.steps[0].rules.retry, 0);
                   EXPECT_EQ(f.steps[0].rules.statusPass, "Z");
                   EXPECT_EQ(f.steps[0].rules.onFail, OnFail::stop);
                 }},
        GoodPlan{"RecordRequiresKeysOfEveryUnit",
                 "[record]\nrequire = [\"serial\", \"operator\", \"bay\"]\n[[step]]\nsetpoint = 7\n", 1,
                 [](const PlanFile& f) {
                   EXPECT_EQ(f.requiredKeys, (std::vector<std::string>{"serial", "operator", "bay"}));
                 }},
        GoodPlan{"LongSetpointGoesOutWhole", "[[step]]\nsetpoint = 1234567\n", 1,
                 [](const PlanFile& f) { EXPECT_EQ(f.steps[0].setpoint, "1234567"); }},
        GoodPlan{"StringSetpointIsCodePage437",
                 "[[step]]\nsetpoint = \"\xC3\x9C"
                 "1\"\nexpect = \"refused\"\n",
                 1,
                 [](const PlanFile& f) {
                   // The letter is the two bytes C3 9C in UTF-8 but the single byte 9A in code
                   // page 437. Padding counts converted bytes: four zeros, 9A and the 1 make six.
                   // The literals are split because a hex escape runs on through hex digits and
                   // would swallow the 1.
                   EXPECT_EQ(f.steps[0].setpoint,
                             "0000\x9A"
                             "1");
                 }},
        GoodPlan{"StepOverridesDefaults",
                 "[defaults]\ntolerance = \"0.5%\"\nack = false\n[[step]]\nsetpoint = 1000\ntolerance = 3\n"
                 "status_pass = [\"Z\", \"A\"]\nexpect = \"refused\"\nname = \"edge\"\n",
                 1,
                 [](const PlanFile& f) {
                   EXPECT_EQ(f.steps[0].rules.tolerance, (Band{3, false}));
                   EXPECT_EQ(f.steps[0].rules.statusPass, "ZA");
                   // ack in the defaults and expect in the step set the same rule, so the step's
                   // word replaces the default. Giving both in one table is refused, as a case
                   // below shows.
                   EXPECT_EQ(f.steps[0].rules.ack, AckRule::refused);
                   EXPECT_EQ(f.steps[0].name, "edge");
                 }},
        GoodPlan{"DefaultsTakeEffectWhereverTheyStand",
                 "[[step]]\nsetpoint = 5\n[defaults]\nack = false\nquery_interval_ms = 50\n", 1,
                 [](const PlanFile& f) {
                   // The defaults stand after the step they govern, so its rules can be settled
                   // only once the whole text has been read.
                   EXPECT_EQ(f.steps[0].rules.ack, AckRule::ignored);
                   EXPECT_EQ(f.steps[0].rules.queryIntervalMs, 50);
                 }},
        GoodPlan{"AShortRestFitsAShortTimeOut",
                 "[defaults]\nstable_ms = 400\nretry = 2\n[[step]]\nsetpoint = 1\nsettle_timeout_ms = 1400\n"
                 "query_interval_ms = 399\n",
                 1,
                 [](const PlanFile& f) {
                   EXPECT_EQ(f.steps[0].rules.stableMs, 400);
                   EXPECT_EQ(f.steps[0].rules.retry, 2);
                   // The tightest values that still pass: the pause of 1000 ms before the first
                   // query and the rest of 400 ms make exactly 1400, and the query interval of 399
                   // is just below the rest.
                   EXPECT_EQ(f.steps[0].rules.settleTimeoutMs, 1400);
                 }},
        GoodPlan{"PercentageMarginalInsideCounts",
                 "[defaults]\ntolerance = 5\nmarginal = \"1%\"\n[[step]]\nsetpoint = 400\n", 1, nullptr},
        GoodPlan{"SweepDown", "[[step]]\nsweep = { from = 0, to = 30, step = 10, direction = \"down\" }\n", 4,
                 [](const PlanFile& f) {
                   // from and to stay the low and the high end in a downward sweep; direction
                   // alone turns the order.
                   EXPECT_EQ(f.steps[0].setpoint, "000030");
                   EXPECT_EQ(f.steps[3].setpoint, "000000");
                   EXPECT_EQ(f.steps[3].pass, SweepDirection::down);
                 }},
        GoodPlan{"SweepUpByDefault", "[[step]]\nsweep = { from = 10, to = 20, step = 5 }\nrepeat = 3\n", 9,
                 [](const PlanFile& f) {
                   // Three values in three rounds give nine steps. number runs on through the
                   // rounds and counts from 1, so index 8 has number 9.
                   EXPECT_EQ(f.steps[8].setpoint, "000020");
                   EXPECT_EQ(f.steps[8].repeat, 3);
                   EXPECT_EQ(f.steps[8].number, 9);
                 }},
        GoodPlan{"SweepAsItsOwnTable",
                 "[[step]]\n[step.sweep]\nfrom = 1\nto = 3\nstep = 1\ndirection = \"both\"\n", 5,
                 [](const PlanFile& f) {
                   // The top value is not sent again at the turn, so three values give five steps
                   // and not six.
                   const char* order[] = {"000001", "000002", "000003", "000002", "000001"};
                   for (int i = 0; i < 5; ++i) EXPECT_EQ(f.steps[i].setpoint, order[i]);
                 }}),
    [](const ::testing::TestParamInfo<GoodPlan>& info) { return std::string(info.param.name); });

struct BadPlan {
  const char* name;
  const char* text;
  // A wrong value is told at the value, an unknown key at the key, and a step with neither
  // setpoint nor sweep at its header. Columns count from 1: in RequireAKeyOfTheRecords, column 22
  // is the quote that opens the second key.
  const char* error;  // the whole message after "test.toml:"
};

void PrintTo(const BadPlan& plan, std::ostream* out) { *out << plan.name; }

class BadPlans : public ::testing::TestWithParam<BadPlan> {};

// When two settings clash, the position is that of one the plan holds, by preference the step's
// own: a step's tolerance of 2 under a default marginal of 3 is told at the tolerance. A clash
// with a built-in default is told at the written value: stable_ms 9001 needs 1000 + 9001 = 10001
// ms, more than the default 10000.
TEST_P(BadPlans, AreToldWithLineAndColumn) {
  PlanFile file = PlanFile::parse(GetParam().text, "test.toml");
  EXPECT_EQ(file.error, std::string("test.toml:") + GetParam().error);
  // One fault empties the whole list. With a marginal of 1% and a tolerance of 2, the step at 100
  // is in order (1 count) and the one at 900 is not (9 counts), and neither is kept.
  EXPECT_TRUE(file.steps.empty());
}

// A sweep must land on its end: from 100 in steps of 200 come 700 and then 900, never 800. The
// limit of 100000 holds for expanded steps, so one short table is enough to break it: 0 to 999999,
// twice, would be 2000000.
INSTANTIATE_TEST_SUITE_P(
    PlanFileTest, BadPlans,
    ::testing::Values(
        BadPlan{"Syntax", "name = \"x\"\n[[step]\nsetpoint = 1\n",
                "2:8: Error while parsing table header: expected ']', saw '\\n'"},
        BadPlan{"NoSteps", "name = \"x\"\n", "1:1: the plan has no [[step]]"},
        BadPlan{"UnknownTopKey", "nme = \"x\"\n[[step]]\nsetpoint = 1\n",
                "1:1: unknown key \"nme\" in the plan (known: name, defaults, record, step)"},
        BadPlan{"UnknownRecordKey", "[record]\nrequired = [\"serial\"]\n[[step]]\nsetpoint = 1\n",
                "2:1: unknown key \"required\" in [record] (known: require)"},
        BadPlan{"RequireNotAList", "[record]\nrequire = \"serial\"\n[[step]]\nsetpoint = 1\n",
                "2:11: require must be an array of keys, not a string"},
        BadPlan{"RequireAKeyOfTheRecords",
                "[record]\nrequire = [\"serial\", \"device\"]\n[[step]]\nsetpoint = 1\n",
                "2:22: the key device is one the program records itself"},
        BadPlan{"RequireAKeyThatIsNoName", "[record]\nrequire = [\"bay no\"]\n[[step]]\nsetpoint = 1\n",
                "2:12: a unit's key is 1 to 64 letters, digits, '_', '-' or '.', not \"bay no\""},
        BadPlan{"RequireTwice", "[record]\nrequire = [\"serial\", \"serial\"]\n[[step]]\nsetpoint = 1\n",
                "2:22: require names serial twice"},
        BadPlan{
            "UnknownStepKey", "[[step]]\nsetpoint = 1\ntolerence = 2\n",
            "3:1: unknown key \"tolerence\" in [[step]] (known: setpoint, sweep, repeat, name, tolerance, "
            "marginal, settle_timeout_ms, query_interval_ms, stable_ms, retry, status_pass, ack, expect, "
            "on_fail)"},
        BadPlan{"UnknownDefaultsKey", "[defaults]\nrepeat = 2\n[[step]]\nsetpoint = 1\n",
                "2:1: unknown key \"repeat\" in [defaults] (known: tolerance, marginal, settle_timeout_ms, "
                "query_interval_ms, stable_ms, retry, status_pass, ack, expect, on_fail)"},
        BadPlan{"UnknownSweepKey", "[[step]]\nsweep = { from = 1, to = 3, step = 1, way = \"up\" }\n",
                "2:39: unknown key \"way\" in sweep (known: from, to, step, direction)"},
        BadPlan{"FloatTolerance", "[[step]]\nsetpoint = 1\ntolerance = 1.5\n",
                "3:13: tolerance must be a whole number of counts or a percentage like \"0.5%\", not a "
                "floating-point number"},
        BadPlan{"NegativeTolerance", "[[step]]\nsetpoint = 1\ntolerance = -1\n",
                "3:13: tolerance cannot be negative: -1"},
        BadPlan{"NegativePercentage", "[defaults]\ntolerance = \"-1%\"\n[[step]]\nsetpoint = 1\n",
                "2:13: tolerance cannot be negative: \"-1%\""},
        BadPlan{"PercentageWithoutDigits", "[[step]]\nsetpoint = 1\nmarginal = \"%\"\n",
                "3:12: marginal must be a whole number of counts or a percentage like \"0.5%\", not \"%\""},
        BadPlan{"MarginalWiderThanTolerance",
                "[defaults]\ntolerance = 2\n[[step]]\nsetpoint = 1\nmarginal = 3\n",
                "5:12: marginal 3 is wider than the tolerance 2"},
        BadPlan{"MarginalFromDefaultsWiderThanAStepsTolerance",
                "[defaults]\ntolerance = 5\nmarginal = 3\n[[step]]\nsetpoint = 1\ntolerance = 2\n",
                "6:13: marginal 3 is wider than the tolerance 2"},
        BadPlan{"MarginalShareWiderAtOneSetpoint",
                "[defaults]\ntolerance = 2\nmarginal = \"1%\"\n[[step]]\nsetpoint = 100\n[[step]]\nsetpoint "
                "= 900\n",
                "3:12: marginal \"1%\" is wider than the tolerance 2 at setpoint 900"},
        BadPlan{"StepZero", "[[step]]\nsweep = { from = 1, to = 3, step = 0 }\n",
                "2:36: step must be a count from 1 up; the direction says which way, not 0"},
        BadPlan{"SweepNeverReachesItsEnd", "[[step]]\nsweep = { from = 100, to = 800, step = 200 }\n",
                "2:40: a sweep from 100 in steps of 200 never reaches its end 800"},
        BadPlan{
            "SweepTheWrongWayRound",
            "[[step]]\nsweep = { from = 900, to = 100, step = 200, direction = \"down\" }\n",
            "2:18: sweep from 900 must be below to 100: from and to are the low and the high end, direction "
            "says which way"},
        BadPlan{"SweepWithoutStep", "[[step]]\nsweep = { from = 1, to = 3 }\n",
                "2:9: a sweep needs from, to and step"},
        BadPlan{"SweepDirection",
                "[[step]]\nsweep = { from = 1, to = 3, step = 1, direction = \"sideways\" }\n",
                "2:51: direction must be \"up\", \"down\" or \"both\", not \"sideways\""},
        BadPlan{"SetpointAndSweep", "[[step]]\nsetpoint = 1\nsweep = { from = 1, to = 3, step = 1 }\n",
                "3:9: a step is a setpoint or a sweep, not both"},
        BadPlan{"NeitherSetpointNorSweep", "[[step]]\nrepeat = 2\n",
                "1:1: a step needs a setpoint or a sweep"},
        BadPlan{"NegativeSetpoint", "[[step]]\nsetpoint = -5\n",
                "2:12: setpoint -5 is below 0; a string sends other bytes, as typed"},
        BadPlan{"EmptySetpoint", "[[step]]\nsetpoint = \"\"\n",
                "2:12: setpoint cannot be empty: an empty line sends nothing"},
        BadPlan{"ControlCharacterInSetpoint", "[[step]]\nsetpoint = \"1\\r2\"\n",
                "2:12: setpoint holds a control character: a typed line cannot"},
        BadPlan{"NoCodePage437Byte", "[[step]]\nsetpoint = \"\xE2\x82\xAC\"\n",
                "2:12: setpoint holds U+20AC, which code page 437 has no byte for"},
        BadPlan{"BooleanSetpoint", "[[step]]\nsetpoint = true\n",
                "2:12: setpoint must be a count from 0 up or a string of the bytes to send, not a boolean"},
        BadPlan{"RepeatZero", "[[step]]\nsetpoint = 1\nrepeat = 0\n",
                "3:10: repeat must be a count from 1 to 100000, not 0"},
        BadPlan{
            "SettleShorterThanThePause", "[[step]]\nsetpoint = 1\nsettle_timeout_ms = 500\n",
            "3:21: settle_timeout_ms must be a number of milliseconds from 1000 (the pause before the first "
            "query) to a day, not 500"},
        BadPlan{"QueryIntervalZero", "[defaults]\nquery_interval_ms = 0\n[[step]]\nsetpoint = 1\n",
                "2:21: query_interval_ms must be a number of milliseconds from 1 to a day, not 0"},
        BadPlan{"QueryIntervalNotBelowTheRest", "[defaults]\nstable_ms = 200\n[[step]]\nsetpoint = 1\n",
                "2:13: query_interval_ms 200 is not below stable_ms 200: a reading at rest must be seen "
                "unchanged by two queries at least"},
        BadPlan{"AStepsQueryIntervalAgainstTheDefaultRest",
                "[[step]]\nsetpoint = 1\nquery_interval_ms = 1000\n",
                "3:21: query_interval_ms 1000 is not below stable_ms 1000: a reading at rest must be seen "
                "unchanged by two queries at least"},
        BadPlan{"NoRoomForTheRest", "[[step]]\nsetpoint = 1\nsettle_timeout_ms = 1900\n",
                "3:21: settle_timeout_ms 1900 leaves no room for stable_ms 1000 after the pause of 1000 ms: "
                "at least 2000"},
        BadPlan{"ARestLongerThanTheDefaultTimeOut", "[defaults]\nstable_ms = 9001\n[[step]]\nsetpoint = 1\n",
                "2:13: settle_timeout_ms 10000 leaves no room for stable_ms 9001 after the pause of 1000 ms: "
                "at least 10001"},
        BadPlan{"RestOfOne", "[[step]]\nsetpoint = 1\nstable_ms = 1\n",
                "3:13: stable_ms must be a number of milliseconds from 2 to a day, not 1"},
        BadPlan{"RetryTooOften", "[[step]]\nsetpoint = 1\nretry = 101\n",
                "3:9: retry must be a count from 0 to 100, not 101"},
        BadPlan{"NoPassingLetter", "[[step]]\nsetpoint = 1\nstatus_pass = []\n",
                "3:15: status_pass names no letter: every step would fail"},
        BadPlan{"TwoLetters", "[[step]]\nsetpoint = 1\nstatus_pass = [\"ZA\"]\n",
                "3:16: a status letter is one character, not \"ZA\""},
        BadPlan{"Expect", "[[step]]\nsetpoint = 1\nexpect = \"nak\"\n",
                "3:10: expect must be \"acknowledged\" or \"refused\", not \"nak\""},
        BadPlan{"AckAndExpect", "[[step]]\nsetpoint = 1\nack = true\nexpect = \"refused\"\n",
                "4:10: give either ack or expect, not both"},
        BadPlan{"AckNotBoolean", "[[step]]\nsetpoint = 1\nack = \"yes\"\n",
                "3:7: ack must be true or false, not a string"},
        BadPlan{"OnFail", "[[step]]\nsetpoint = 1\non_fail = \"retry\"\n",
                "3:11: on_fail must be \"stop\" or \"continue\", not \"retry\""},
        BadPlan{"StepNotAnArrayOfTables", "step = 5\n",
                "1:8: step must be an array of tables: [[step]], not an integer"},
        BadPlan{"TooManySteps", "[[step]]\nsweep = { from = 0, to = 999999, step = 1 }\nrepeat = 2\n",
                "1:1: the plan has more than 100000 steps"},
        BadPlan{"EmptyName", "name = \"\"\n[[step]]\nsetpoint = 1\n", "1:8: name cannot be empty"}),
    [](const ::testing::TestParamInfo<BadPlan>& info) { return std::string(info.param.name); });

// A share with more digits than a number can hold would be infinite: a
// setpoint of 0 would be judged against no number at all.
TEST(PlanFileTest, AShareTooLargeForANumberIsOutOfRange) {
  // 400 nines are far past the largest double, about 1.8e308. The quotes belong to the string
  // because it serves both as the TOML value and as the end of the message, which repeats the
  // value as written.
  const std::string share = "\"" + std::string(400, '9') + "%\"";
  for (const char* key : {"tolerance", "marginal"}) {
    SCOPED_TRACE(key);
    PlanFile file =
        PlanFile::parse("[[step]]\nsetpoint = 0\n" + std::string(key) + " = " + share + "\n", "test.toml");
    // The value begins after the key, the equals sign and two spaces, hence the size plus 4:
    // column 13 for tolerance, 12 for marginal.
    EXPECT_EQ(file.error, "test.toml:3:" + std::to_string(std::string(key).size() + 4) + ": " + key +
                              " is out of range: " + share);
    EXPECT_TRUE(file.steps.empty());
  }
}

TEST(PlanFileTest, AFileThatCannotBeReadIsAPlanErrorNamingIt) {
  PlanFile file = PlanFile::read("/nonexistent/plan.toml");
  // No line or column, as there was no text to point into; the reason is the system's own wording
  // for a missing file.
  EXPECT_EQ(file.error, "/nonexistent/plan.toml: cannot read the plan: No such file or directory");
}

TEST(PlanFileTest, TheHashIsTheFilesSha256) {
  // An array and not a pointer to a literal, since mkstemp writes the random characters over the
  // six X in place.
  char path[] = "/tmp/mkq-planXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "[[step]]\nsetpoint = 1\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  PlanFile file = PlanFile::read(path);
  // The hash is held against that of a separate program, so the test needs sha256sum in the PATH.
  std::string command = std::string("sha256sum ") + path;
  FILE* pipe = ::popen(command.c_str(), "r");
  // One byte more than the 64 hex digits, zeroed, so that the digest ends as a C string. The file
  // name that sha256sum prints after them is not read.
  char digest[65] = {};
  ASSERT_EQ(std::fread(digest, 1, 64, pipe), 64u);
  ::pclose(pipe);
  ::unlink(path);
  EXPECT_EQ(file.sha256, digest);
  EXPECT_EQ(PlanFile::parse("", "empty.toml").sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace mkq
