/*
 * Checks how the values of a run are divided among its numbered units. resolveIdentities merges
 * the run's values, the per-unit pairs, the required keys and a station name into one ordered list
 * per unit, what remains for the run, and the gaps. The first test then fills a gap through
 * refused and give; the second covers serials that collide.
 */
#include "plan/unit_identity.h"

#include <gtest/gtest.h>

namespace mkq {
namespace {

TEST(UnitIdentityTest, EachUnitHasItsOwnKeysAndTheRunsForTheRest) {
  const KeyValues meta = {{"line", "3"}, {"operator", "anna"}, {"bay", "7"}};
  // Units count from 1 here, while ids.units is indexed from 0. One unit naming operator or bay is
  // enough to move that key out of the run's values and into every unit.
  const std::vector<UnitPair> given = {
      {2, "operator", "bob"}, {1, "serial", "SN-1"}, {2, "serial", "SN-2"}, {2, "bay", "9"}};
  UnitIdentities ids = resolveIdentities(3, meta, given, {"fixture", "serial"}, "bench-pc");
  EXPECT_EQ(ids.error, "");
  // station first, then serial, operator, the plan's keys, the others as given.
  EXPECT_EQ(ids.units[0],
            (KeyValues{{"station", "bench-pc"}, {"serial", "SN-1"}, {"operator", "anna"}, {"bay", "7"}}));
  EXPECT_EQ(ids.units[1],
            (KeyValues{{"station", "bench-pc"}, {"serial", "SN-2"}, {"operator", "bob"}, {"bay", "9"}}))
      << "a unit's own value before the run's";
  EXPECT_EQ(ids.meta, (KeyValues{{"line", "3"}})) << "a key no unit has stays the run's";
  // Units 1 and 2 lack only fixture; unit 3 lacks serial and fixture, hence 1 + 1 + 2 = 4.
  ASSERT_EQ(ids.missing.size(), 4u);
  EXPECT_EQ(ids.missing[0].unit, 1u);
  EXPECT_EQ(ids.missing[0].key, "fixture");
  EXPECT_EQ(ids.missing[3].unit, 3u);
  EXPECT_EQ(ids.missing[3].key, "fixture");
  EXPECT_EQ(ids.missing[2].key, "serial") << "unit by unit, in the plan's order";

  // What an answer on the terminal may be, and where it goes.
  EXPECT_EQ(ids.refused(3, "serial", "SN-2"), "the serial SN-2 is unit 2's already");
  EXPECT_EQ(ids.refused(3, "serial", ""), "a unit's serial cannot be empty");
  EXPECT_EQ(ids.refused(3, "operator", "bob"), "") << "only a serial is each unit's alone";
  // Fixture is given before serial, yet the list below has serial first: give keeps the key order
  // whatever the order of answers.
  ids.give(3, "fixture", "F-1");
  ids.give(3, "serial", "SN-3");
  EXPECT_EQ(ids.units[2], (KeyValues{{"station", "bench-pc"},
                                     {"serial", "SN-3"},
                                     {"operator", "anna"},
                                     {"fixture", "F-1"},
                                     {"bay", "7"}}));
}

TEST(UnitIdentityTest, TwoUnitsWithOneSerialAreAMixUp) {
  // The run's serial falls to both units, so they collide without any per-unit pair.
  UnitIdentities ids = resolveIdentities(2, {{"serial", "SN-1"}}, {}, {}, "pc");
  EXPECT_EQ(
      ids.error,
      "unit 2: the serial SN-1 is unit 1's already; a serial names one unit: give each its own with --unit "
      "N:serial=...");
  ids = resolveIdentities(2, {}, {{1, "serial", "A"}, {2, "serial", "A"}}, {}, "pc");
  EXPECT_NE(ids.error, "");
  // With one unit the run's serial is unambiguous and fills the required key.
  ids = resolveIdentities(1, {{"serial", "SN-1"}, {"station", "bay-3"}}, {}, {"serial"}, "pc");
  EXPECT_EQ(ids.error, "");
  EXPECT_TRUE(ids.missing.empty());
  EXPECT_EQ(ids.units[0], (KeyValues{{"station", "bay-3"}, {"serial", "SN-1"}})) << "the station, given";
}

}  // namespace
}  // namespace mkq
