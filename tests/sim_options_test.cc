/*
 * Checks how command-line arguments become Options and how wrong ones end the process. The tests
 * go through parsed(), which builds an argv and hands it to parseOptions; accepted input is
 * checked field by field on the result. Refused input runs inside EXPECT_EXIT, in a child process,
 * because the parser exits with status 2 instead of returning; the pattern is then matched against
 * that child's standard error. The later tests cover the units: options.unit holds what was given
 * for every unit, options.units what each one ends up with.
 */
#include "sim_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace decade_sim {
namespace {

// Takes the arguments by value, since it adds the program name and hands out writable pointers
// into the strings. Those strings are gone once it returns, so a pointer kept from argv would
// dangle.
Options parsed(std::vector<std::string> args) {
  // This has to come before the pointers are collected: inserting moves the strings and may
  // reallocate the vector, which would leave earlier pointers invalid.
  args.insert(args.begin(), "decade-sim");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(SimOptionsTest, TheSettlingOptionsReachTheUnit) {
  // Cycle 3 is given twice with cycle 7 in between, so 3=D has to replace 3=C without disturbing
  // 7=A.
  Options options = parsed({"--offset", "-3", "--backlash", "2", "--motor-ms", "250", "--hunt", "4",
                            "--status-at", "3=C", "--status-at", "7=A", "--status-at", "3=D"});
  EXPECT_EQ(options.unit.offset, -3);
  EXPECT_EQ(options.unit.hunt, 4);
  EXPECT_EQ(options.unit.backlash, 2);
  EXPECT_EQ(options.unit.motorStep, std::chrono::milliseconds(250));
  EXPECT_EQ(options.unit.statusAt, (std::map<long, char>{{3, 'D'}, {7, 'A'}}))
      << "the last word for a cycle counts";

  // With no arguments the defaults show; a changed default in the options has to be changed here
  // too.
  Options plain = parsed({});
  EXPECT_EQ(plain.unit.offset, 0);
  EXPECT_EQ(plain.unit.backlash, 0);
  EXPECT_EQ(plain.unit.hunt, 0);
  EXPECT_EQ(plain.unit.motorStep, std::chrono::milliseconds(100));
  EXPECT_TRUE(plain.unit.statusAt.empty());
}

TEST(SimOptionsTest, BadSettlingOptionsAreUsageErrors) {
  // Each entry is a complete argument list with one thing wrong: text that is no number, a value
  // out of range, a missing value, or a cycle entry without exactly one usable character after the
  // equals sign.
  const std::vector<std::vector<std::string>> bad = {
      {"--offset", "x"},       {"--offset", "1000000"}, {"--offset"},           {"--backlash", "-1"},
      {"--motor-ms", "0"},     {"--motor-ms", "60001"}, {"--status-at", "3"},   {"--status-at", "0=C"},
      {"--status-at", "3=CD"}, {"--status-at", "x=C"},  {"--status-at", "3= "}, {"--hunt", "-1"},
  };
  // The pattern is not anchored, so any message with the program's prefix will do. The size check
  // is for the lone --offset, which has no second element to print.
  for (const auto& args : bad)
    EXPECT_EXIT(parsed(args), ::testing::ExitedWithCode(2), "decade-sim: ")
        << args[0] << " " << (args.size() > 1 ? args[1] : "");
}

// The options of the device server mean nothing on a pseudo-terminal.
TEST(SimOptionsTest, NetworkOnlyOptionsWithoutTheNetworkAreUsageErrors) {
  const std::vector<std::vector<std::string>> alone = {
      {"--no-dsr"},
      {"--line-fault"},
      {"--dsr-on-after", "500"},
      {"--dsr-drop-at", "800"},
      {"--dsr-drop-for", "400"},
  };
  // The parentheses are escaped because they would otherwise form a group. The anchors make this
  // the whole of standard error, so an extra line of output fails the test.
  for (const auto& args : alone)
    EXPECT_EXIT(parsed(args), ::testing::ExitedWithCode(2),
                "^decade-sim: option " + args[0] +
                    " needs --rfc2217 PORT \\(it is for the network only\\)\n"
                    "Try 'decade-sim --help'.\n$")
        << args[0];

  // The two switches stand before --rfc2217, so whether they are allowed can be decided only after
  // the whole command line is read. Port 0 counts as given, and --no-dsr shows as an empty
  // dsrOnAfter.
  Options served = parsed({"--no-dsr", "--line-fault", "--rfc2217", "0"});
  EXPECT_EQ(served.network.port, 0);
  EXPECT_FALSE(served.network.dsrOnAfter.has_value());
  EXPECT_TRUE(served.network.lineFault);
}

TEST(SimOptionsTest, WithoutUnitsThereIsOneUnitWithTheOptionsForEveryUnit) {
  Options options = parsed({"--offset", "2", "--status", "C", "--rate", "0", "--trace"});
  // Stops the test on a wrong count, as the lines below index the first element.
  ASSERT_EQ(options.units.size(), 1u);
  EXPECT_EQ(options.units[0].unit.offset, 2);
  EXPECT_EQ(options.units[0].unit.status, 'C');
  EXPECT_EQ(options.units[0].rate, 0);
  EXPECT_TRUE(options.units[0].trace);
  EXPECT_FALSE(options.units[0].network.port.has_value()) << "a pseudo-terminal";
}

// What a unit ends up with: the options for every unit with its own over them.
struct UnitSeen {
  int offset;
  char status;
  bool silent;
  // The merged map: the cycles given for every unit, with the unit's own added or put in their
  // place.
  std::map<long, char> statusAt;
  long rate;
};

TEST(SimOptionsTest, EachUnitTakesItsOwnOptionsOverTheOnesForEveryUnit) {
  // A unit's own option counts, wherever the one for every unit stands; both
  // spellings of a value; --status-at adds to the cycles given for every unit.
  Options options = parsed({"--units",
                            "4",
                            "--unit",
                            "2:--offset",
                            "-3",
                            "--status",
                            "A",
                            "--unit",
                            "4:--status=B",
                            "--status-at",
                            "5=C",
                            "--unit",
                            "3:--silent",
                            "--unit",
                            "3:--status-at=5=D",
                            "--unit",
                            "3:--status-at",
                            "7=E",
                            "--unit",
                            "1:--rate=0",
                            "--unit",
                            "2:--offset=4"});
  // Unit 2 is given offset -3 and later 4, so 4 stays. Unit 3 starts from 5=C for every unit,
  // replaces it with 5=D and adds 7=E. Unit 4 swaps the common status A for B, and unit 1 alone
  // changes the rate.
  const UnitSeen expected[] = {
      {0, 'A', false, {{5, 'C'}}, 0},
      {4, 'A', false, {{5, 'C'}}, kDefaultRate},
      {0, 'A', true, {{5, 'D'}, {7, 'E'}}, kDefaultRate},
      {0, 'B', false, {{5, 'C'}}, kDefaultRate},
  };
  ASSERT_EQ(options.units.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const UnitSetup& unit = options.units[i];
    EXPECT_EQ(unit.unit.offset, expected[i].offset) << "unit " << i + 1 << ": the last word counts";
    EXPECT_EQ(unit.unit.status, expected[i].status) << "unit " << i + 1;
    EXPECT_EQ(unit.unit.silent, expected[i].silent) << "unit " << i + 1;
    EXPECT_EQ(unit.unit.statusAt, expected[i].statusAt) << "unit " << i + 1;
    EXPECT_EQ(unit.rate, expected[i].rate) << "unit " << i + 1;
  }
  // Had a unit's own option been written into the shared set, B or 4 would turn up here.
  EXPECT_EQ(options.unit.status, 'A') << "the options for every unit stay apart";
  EXPECT_EQ(options.unit.offset, 0);
}

TEST(SimOptionsTest, OnTheNetworkTheUnitsTakeThePortsFromTheGivenOneOn) {
  Options fixed =
      parsed({"--units", "3", "--rfc2217", "7000", "--unit", "2:--no-dsr", "--unit", "3:--line-fault"});
  ASSERT_EQ(fixed.units.size(), 3u);
  // Unit 1 gets the given port itself, so three units from 7000 take 7000, 7001 and 7002.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(fixed.units[i].network.port, 7000 + static_cast<int>(i));
  EXPECT_TRUE(fixed.units[0].network.dsrOnAfter.has_value());
  EXPECT_FALSE(fixed.units[1].network.dsrOnAfter.has_value()) << "unit 2 never reports DSR";
  EXPECT_FALSE(fixed.units[1].network.lineFault);
  EXPECT_TRUE(fixed.units[2].network.lineFault);

  // Port 0 is not counted up: 0, 1, 2 would ask for fixed ports from the second unit on.
  Options free = parsed({"--rfc2217", "0", "--units", "3"});
  ASSERT_EQ(free.units.size(), 3u);
  for (const UnitSetup& unit : free.units) EXPECT_EQ(unit.network.port, 0) << "a free port for each";

  // The highest start that fits three units: 65533 + 2 = 65535. Starting at 65534 is refused in
  // the usage cases below.
  Options last = parsed({"--rfc2217", "65533", "--units", "3"});
  EXPECT_EQ(last.units.back().network.port, 65535);
}

// The regular expression that matches `text` and nothing else.
std::string literally(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    // Puts a backslash before each character with a meaning in a regular expression, so
    // "(UNIT:OPTION)" becomes "\(UNIT:OPTION\)" and is matched as plain text.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

struct UsageCase {
  // Names the case in the failure output.
  const char* what;
  // Without the program name, which parsed() puts in front.
  std::vector<std::string> args;
  std::string error;  // standard error, whole, but for the line that points to --help
};

TEST(SimOptionsTest, UnitsAndTheirOwnOptionsAreCheckedAsTheOthers) {
  // A bad value is reported with the unit in front, as in "unit 2: bad --offset: x", while a
  // misplaced option is reported with the --unit argument as typed. In "--unit --nak" the second
  // word is taken as the value of --unit and fails for want of a unit number and colon.
  const UsageCase cases[] = {
      {"no unit 0", {"--units", "0"}, "--units must be from 1 to 64: 0"},
      {"too many units", {"--units", "65"}, "--units must be from 1 to 64: 65"},
      {"a unit past the last",
       {"--units", "4", "--unit", "9:--nak"},
       "--unit 9:--nak: no unit 9 (there are 4 units)"},
      {"a second unit without --units", {"--unit", "2:--nak"}, "--unit 2:--nak: no unit 2 (there is 1 unit)"},
      {"units counted from 1", {"--units", "4", "--unit", "0:--nak"}, "--unit must be from 1 to 64: 0"},
      {"no option", {"--units", "4", "--unit", "2:"}, "bad --unit (UNIT:OPTION): 2:"},
      {"no unit", {"--units", "4", "--unit", "--nak"}, "bad --unit (UNIT:OPTION): --nak"},
      {"no argument", {"--units", "4", "--unit"}, "option --unit needs a value"},
      {"a bad value", {"--units", "4", "--unit", "2:--offset=x"}, "unit 2: bad --offset: x"},
      {"a bad value after it", {"--units", "4", "--unit", "3:--status", "BC"}, "unit 3: bad --status: BC"},
      {"a missing value", {"--units", "4", "--unit", "2:--status"}, "unit 2: option --status needs a value"},
      {"a value for a switch",
       {"--units", "4", "--unit", "2:--silent=yes"},
       "option --silent takes no value: --unit 2:--silent=yes"},
      {"an unknown option",
       {"--units", "4", "--unit", "2:--bogus"},
       "unknown option --bogus in --unit 2:--bogus"},
      {"the port is for every unit",
       {"--units", "4", "--unit", "2:--rfc2217", "7000"},
       "option --rfc2217 is not for one unit alone: --unit 2:--rfc2217"},
      {"so is the number of units",
       {"--units", "4", "--unit", "2:--units=3"},
       "option --units is not for one unit alone: --unit 2:--units=3"},
      {"a network option of one unit off the network",
       {"--units", "4", "--unit", "2:--no-dsr"},
       "option --no-dsr needs --rfc2217 PORT (it is for the network only)"},
      {"ports past the last",
       {"--rfc2217", "65534", "--units", "3"},
       "--rfc2217 65534 with --units 3: the last unit's port would be past 65535"},
  };
  // The expected text is escaped and anchored at both ends, so wording, punctuation and the
  // closing hint must match exactly.
  for (const UsageCase& c : cases)
    EXPECT_EXIT(parsed(c.args), ::testing::ExitedWithCode(2),
                "^" + literally("decade-sim: " + c.error + "\nTry 'decade-sim --help'.\n") + "$")
        << c.what;
}

}  // namespace
}  // namespace decade_sim
