// Failure locations: every place that raises a failure has its own pair.
#include "common/failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <tuple>

namespace mkq {
namespace {

FailureLocation locationOfFailure(auto&& raise) {
  try {
    raise();
  } catch (const Failure& failure) {
    return failure.location();
  }
  return {};
}

TEST(FailureTest, APlaceGivesTheSamePairEveryTimeAndAnotherPlaceAnother) {
  auto here = [] { failWith(FailureNumber::deviceIoError, Module::serial); };
  auto there = [] { failWith(FailureNumber::deviceIoError, Module::serial); };
  FailureLocation first = locationOfFailure(here);
  EXPECT_EQ(locationOfFailure(here), first);
  EXPECT_NE(locationOfFailure(there), first);
  EXPECT_EQ(first.module & 0xFF, 0x21);
  EXPECT_EQ(first.place, __LINE__ - 6);
}

// Scans the program's sources for every place that raises a failure: no two
// of them may give the same pair, also across files of one module.
TEST(FailureTest, NoTwoPlacesInTheProgramShareAPair) {
  std::filesystem::path sources = std::filesystem::path(__FILE__).parent_path().parent_path() / "src";
  ASSERT_TRUE(std::filesystem::is_directory(sources)) << sources;
  const std::regex raise(R"((failWith|failureAt)\(\s*[^,()]+,\s*Module::(\w+))");
  std::map<std::tuple<std::string, std::uint16_t, unsigned>, std::string> seen;
  int places = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
    if (entry.path().extension() != ".cc" && entry.path().extension() != ".h") continue;
    // The whole file at once: a raise may be wrapped over lines.
    std::ifstream file(entry.path());
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), raise), end; it != end; ++it) {
      auto start = text.begin() + it->position();
      unsigned line = 1 + static_cast<unsigned>(std::count(text.begin(), start, '\n'));
      auto key = std::make_tuple((*it)[2].str(), fileTag(entry.path().string()), line);
      std::string where = entry.path().filename().string() + ":" + std::to_string(line);
      auto [at, fresh] = seen.emplace(key, where);
      EXPECT_TRUE(fresh) << where << " gives the same pair as " << at->second;
      ++places;
    }
  }
  EXPECT_GT(places, 5);
}

}  // namespace
}  // namespace mkq
