/*
 * Settles which keys each unit carries and with what values, drawn from the host name, the run's
 * meta pairs and the pairs given to single units. resolveIdentities() first fixes one shared key
 * order, then hands out values through give(), and last looks for repeated serials and for
 * required keys left empty. Units count from 1 in every call, while the vector behind them counts
 * from 0. give() checks nothing about a value, so a caller that adds one later asks refused()
 * first.
 */
#include "plan/unit_identity.h"

#include <algorithm>
#include <climits>

#include <unistd.h>

namespace mkq {
namespace {

constexpr std::size_t kMostKeyBytes = 64;

// Names that the records give the run itself: a unit's key with one of
// them would stand beside it with another meaning.
constexpr std::string_view kRecordsOwn[] = {"device",  "version", "plan", "plan_sha256",
                                            "verdict", "unit",    "run",  "bench"};

bool keyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void addKey(std::vector<std::string>& keys, std::string_view key) {
  if (!contains(keys, key)) keys.emplace_back(key);
}

// Two units with one serial: told of the later, or an empty text.
std::string serialGivenTwice(const UnitIdentities& identities) {
  // Each unit is compared with those before it, so the later of a pair is the one named. Units
  // without a serial never clash.
  for (std::size_t unit = 2; unit <= identities.units.size(); ++unit) {
    const std::string serial = identities.valueOf(unit, kSerialKey);
    for (std::size_t other = 1; other < unit && !serial.empty(); ++other) {
      if (identities.valueOf(other, kSerialKey) == serial)
        return "unit " + std::to_string(unit) + ": the serial " + serial + " is unit " +
               std::to_string(other) +
               "'s already; a serial names one unit: give each its own with --unit N:serial=...";
    }
  }
  return {};
}

}  // namespace

std::string identityKeyRefused(std::string_view key) {
  if (key.empty() || key.size() > kMostKeyBytes || !std::all_of(key.begin(), key.end(), keyCharacter))
    return "a unit's key is 1 to " + std::to_string(kMostKeyBytes) +
           " letters, digits, '_', '-' or '.', not \"" + std::string(key) + "\"";
  for (std::string_view own : kRecordsOwn)
    if (key == own) return "the key " + std::string(key) + " is one the program records itself";
  return {};
}

std::string hostName() {
  // The zeroed array is one byte longer than what gethostname() may fill, so a name cut short
  // still ends in a null.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The unit's own present serial is passed over, so giving it the same one again is no clash.
std::string UnitIdentities::refused(std::size_t unit, std::string_view key, std::string_view value) const {
  if (value.empty()) return "a unit's " + std::string(key) + " cannot be empty";
  if (key != kSerialKey) return {};
  // A serial number names one unit: two units with one are a mix-up.
  for (std::size_t other = 1; other <= units.size(); ++other)
    if (other != unit && valueOf(other, key) == value)
      return "the serial " + std::string(value) + " is unit " + std::to_string(other) + "'s already";
  return {};
}

// at() throws for a unit out of range, and for 0 too, since 0 - 1 wraps to a huge index.
void UnitIdentities::give(std::size_t unit, const std::string& key, const std::string& value) {
  KeyValues& keys = units.at(unit - 1);
  for (auto& [known, old] : keys) {
    if (known == key) {
      old = value;
      return;
    }
  }
  // Once the key is in the order, the search below is sure to find its place.
  addKey(order, key);
  const auto place = std::find(order.begin(), order.end(), key);
  // Before the first key that stands after it in the order.
  auto at = std::find_if(keys.begin(), keys.end(), [&](const auto& pair) {
    // With the order station, serial, operator, lot and a unit holding station and lot, a new
    // serial has place 1; lot, at 3, is the first beyond it, so serial goes in before lot.
    return std::find(order.begin(), order.end(), pair.first) > place;
  });
  keys.insert(at, {key, value});
}

std::string UnitIdentities::valueOf(std::size_t unit, std::string_view key) const {
  for (const auto& [known, value] : units.at(unit - 1))
    if (known == key) return value;
  return {};
}

UnitIdentities resolveIdentities(std::size_t units, const KeyValues& meta, const std::vector<UnitPair>& given,
                                 const std::vector<std::string>& required, const std::string& hostName) {
  UnitIdentities identities;
  identities.units.resize(units);
  std::vector<std::string>& order = identities.order;
  for (std::string_view key : {kStationKey, kSerialKey, kOperatorKey}) addKey(order, key);
  for (const std::string& key : required) addKey(order, key);
  for (const UnitPair& pair : given) addKey(order, pair.key);

  // The run's value of a unit's key is every unit's, unless it has its own.
  KeyValues forEvery;
  // The order must be complete by now, as it decides whose a pair is. With lot=A for the run and
  // lot=B for unit 2, unit 1 gets A and unit 2 gets B.
  for (const auto& [key, value] : meta) {
    if (contains(order, key))
      forEvery.emplace_back(key, value);
    else
      identities.meta.emplace_back(key, value);
  }
  for (std::size_t unit = 1; unit <= units; ++unit) {
    // From weakest to strongest: each later give() replaces the value before it.
    identities.give(unit, std::string(kStationKey), hostName);
    for (const auto& [key, value] : forEvery) identities.give(unit, key, value);
    for (const UnitPair& pair : given)
      if (pair.unit == unit) identities.give(unit, pair.key, pair.value);
  }
  // A serial among the run's pairs reaches every unit, so with two units it is reported here.
  identities.error = serialGivenTwice(identities);
  // Walking the order, which holds no key twice, lists a key required twice only once. An empty
  // value counts as missing.
  for (std::size_t unit = 1; unit <= units; ++unit)
    for (const std::string& key : order)
      if (contains(required, key) && identities.valueOf(unit, key).empty())
        identities.missing.push_back({unit, key});
  return identities;
}

}  // namespace mkq
