#include "sim_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace decade_sim {
namespace {

Options parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "decade-sim");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(SimOptionsTest, TheSettlingOptionsReachTheUnit) {
  Options options = parsed({"--offset", "-3", "--backlash", "2", "--motor-ms", "250", "--status-at", "3=C",
                            "--status-at", "7=A", "--status-at", "3=D"});
  EXPECT_EQ(options.unit.offset, -3);
  EXPECT_EQ(options.unit.backlash, 2);
  EXPECT_EQ(options.unit.motorStep, std::chrono::milliseconds(250));
  EXPECT_EQ(options.unit.statusAt, (std::map<long, char>{{3, 'D'}, {7, 'A'}}))
      << "the last word for a cycle counts";

  Options plain = parsed({});
  EXPECT_EQ(plain.unit.offset, 0);
  EXPECT_EQ(plain.unit.backlash, 0);
  EXPECT_EQ(plain.unit.motorStep, std::chrono::milliseconds(100));
  EXPECT_TRUE(plain.unit.statusAt.empty());
}

TEST(SimOptionsTest, BadSettlingOptionsAreUsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {"--offset", "x"},       {"--offset", "1000000"}, {"--offset"},           {"--backlash", "-1"},
      {"--motor-ms", "0"},     {"--motor-ms", "60001"}, {"--status-at", "3"},   {"--status-at", "0=C"},
      {"--status-at", "3=CD"}, {"--status-at", "x=C"},  {"--status-at", "3= "},
  };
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
  for (const auto& args : alone)
    EXPECT_EXIT(parsed(args), ::testing::ExitedWithCode(2),
                "^decade-sim: option " + args[0] +
                    " needs --rfc2217 PORT \\(it is for the network only\\)\n"
                    "Try 'decade-sim --help'.\n$")
        << args[0];

  Options served = parsed({"--no-dsr", "--line-fault", "--rfc2217", "0"});
  EXPECT_EQ(served.network.port, 0);
  EXPECT_FALSE(served.network.dsrOnAfter.has_value());
  EXPECT_TRUE(served.network.lineFault);
}

}  // namespace
}  // namespace decade_sim
