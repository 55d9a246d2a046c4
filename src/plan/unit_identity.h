// UnitIdentity: who each unit of a plan's run is. Every unit has its own
// keys beside the run's --meta pairs: `station` (the host name unless
// given), a `serial` unique among the units, an `operator`, and whatever
// --unit N:KEY=VALUE gives it; a plan may require some of them. Worked out
// from the command line and the plan before anything is opened, so that a
// missing key can still be asked for or refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/log_lines.h"

namespace mkq {

// A --unit pair: unit `unit` (its place on the command line, from 1) has
// `value` as `key`.
struct UnitPair {
  std::size_t unit = 0;
  std::string key;
  std::string value;
};

// A key the plan requires that unit `unit` (from 1) has not been given.
struct MissingKey {
  std::size_t unit = 0;
  std::string key;
};

struct UnitIdentities {
  // Each unit's own keys, station first, then in one order for all units:
  // serial, operator, the plan's required keys, the rest as first given.
  std::vector<KeyValues> units;
  KeyValues meta;                   // the --meta pairs that stay the run's, in order
  std::vector<MissingKey> missing;  // unit by unit, in the order above
  std::string error;                // a usage error: two units with one serial

  // Why `value` cannot be unit `unit`'s `key`, or an empty text.
  std::string refused(std::size_t unit, std::string_view key, std::string_view value) const;
  // Gives unit `unit` its `key`, in its place among the unit's keys.
  void give(std::size_t unit, const std::string& key, const std::string& value);
  // The unit's value of `key`; empty when it has none.
  std::string valueOf(std::size_t unit, std::string_view key) const;

  std::vector<std::string> order;  // every key a unit may have, in the order they stand
};

// The keys that every unit has a value of its own for, whatever the
// command line says: a --meta pair with one of these keys is every unit's
// value of it, and --unit N:KEY gives unit N its own.
inline constexpr std::string_view kStationKey = "station";
inline constexpr std::string_view kSerialKey = "serial";
inline constexpr std::string_view kOperatorKey = "operator";

// Why `key` cannot name a unit's property (not 1 to 64 letters, digits,
// '_', '-' or '.'; or a name the records give something else), or an
// empty text.
std::string identityKeyRefused(std::string_view key);

// The identities of `units` units: station is `hostName` unless given; a
// --meta pair whose key is one a unit may have (station, serial, operator,
// a required key, a key some --unit gives) is every unit's that has none
// of its own; the other --meta pairs stay the run's.
UnitIdentities resolveIdentities(std::size_t units, const KeyValues& meta, const std::vector<UnitPair>& given,
                                 const std::vector<std::string>& required, const std::string& hostName);

// This machine's name, or "localhost" when it has none.
std::string hostName();

}  // namespace mkq
