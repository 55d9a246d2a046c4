/*
 * Turns the TOML text of a plan into a PlanFile: the plan, its steps written out one by one, the
 * record keys it requires and the SHA-256 of its text. PlanFile::read collects the bytes from a
 * file or a pipe and hands them to PlanFile::parse, which has toml++ build the tree and a
 * PlanReader walk it. The helpers above the reader check one value each and throw PlanError at the
 * first mistake; parse alone catches it and makes it a message with path, line and column. Checks
 * that need a real setpoint run last, once expandPlan has made the steps.
 */
#include "plan/plan_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <toml++/toml.h>

#include "common/cp437.h"
#include "common/unique_fd.h"
#include "plan/unit_identity.h"

namespace mkq {
namespace {

// A plan is a short text; a bigger file is not one.
constexpr std::size_t kMaxPlanBytes = 1 << 20;
// What a typed line may hold.
constexpr std::size_t kMaxSetpointBytes = 255;
constexpr long long kMaxRepeat = 100000;
constexpr long long kMinSettleMs = 1000;  // the pause comes before the first query
// A day in milliseconds. It is far below the largest 32-bit int, so the values integerOf has
// checked against it lose nothing when they are cast to int.
constexpr long long kMaxWaitMs = 86'400'000;
constexpr long long kMaxRetry = 100;

// Ends the reading at the first error.
struct PlanError {
  // The place in the text only; the path is put before it by located() when parse catches the
  // error.
  toml::source_position where;
  std::string text;
};

// Keeps just the start of the region, which is the place the message points at. It never returns,
// so the code after a call may rely on the condition that was checked.
[[noreturn]] void planError(const toml::source_region& where, std::string text) {
  throw PlanError{where.begin, std::move(text)};
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    // What is left of TOML's value types: a date, a time, or both together.
    default:
      return "a date or time";
  }
}

[[noreturn]] void wrongType(std::string_view key, const toml::node& node, std::string_view wanted) {
  planError(node.source(), std::string(key) + " must be " + std::string(wanted) + ", not " + typeName(node));
}

long long integerOf(std::string_view key, const toml::node& node, long long low, long long high,
                    std::string_view wanted) {
  const auto* value = node.as_integer();
  if (!value) wrongType(key, node, wanted);
  const long long number = value->get();
  if (number < low || number > high)
    planError(node.source(),
              std::string(key) + " must be " + std::string(wanted) + ", not " + std::to_string(number));
  return number;
}

// The reference points into the node itself, so it holds only as long as the parsed tree does;
// callers that keep the text copy it.
const std::string& stringOf(std::string_view key, const toml::node& node, std::string_view wanted) {
  const auto* value = node.as_string();
  if (!value) wrongType(key, node, wanted);
  return value->get();
}

// The code page 437 bytes of a plan's text (UTF-8, as TOML has it).
std::string cp437Of(std::string_view key, const toml::node& node, std::string_view utf8) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size();) {
    // Decodes one character by hand. The lead byte gives the length, and the shifted mask keeps
    // its payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For C3 A9 the lead
    // gives 3, and (3 << 6) | 0x29 is U+00E9. The TOML parser accepts only valid UTF-8, so a stray
    // lead byte is not looked for here.
    auto lead = static_cast<unsigned char>(utf8[i]);
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (int k = 1; k < length && i + k < utf8.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    if (code < 0x20 || code == 0x7F)
      planError(node.source(), std::string(key) + " holds a control character: a typed line cannot");
    if (code < 0x80) {
      bytes += static_cast<char>(code);
      continue;
    }
    // 0 stands for "no such byte". It cannot be mistaken for a real result, since control
    // characters, NUL among them, were refused above.
    std::uint8_t byte = cp437Byte(code);
    if (byte == 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(code));
      planError(node.source(), std::string(key) + " holds " + hex + ", which code page 437 has no byte for");
    }
    bytes += static_cast<char>(byte);
  }
  return bytes;
}

// "2" or "0.5%": counts either side, or a share of the setpoint.
Band bandOf(std::string_view key, const toml::node& node) {
  constexpr std::string_view wanted = "a whole number of counts or a percentage like \"0.5%\"";
  if (const auto* counts = node.as_integer()) {
    if (counts->get() < 0)
      planError(node.source(), std::string(key) + " cannot be negative: " + std::to_string(counts->get()));
    // Integers are taken as counts, and 0 is allowed. A bare floating-point number such as 0.5
    // reaches neither branch and ends in wrongType, because only the percent sign makes a fraction
    // meaningful.
    return Band{static_cast<double>(counts->get()), false};
  }
  if (const auto* text = node.as_string()) {
    const std::string& share = text->get();
    bool valid = share.size() >= 2 && share.back() == '%';
    // `digit` says whether a digit stands since the start or since the point, so both sides of a
    // point need one. "0.5%" sets it, clears it at the point and sets it again; "5.%" ends with it
    // cleared, and ".5%" fails at the point already.
    bool point = false;
    bool digit = false;
    for (std::size_t i = 0; valid && i + 1 < share.size(); ++i) {
      char c = share[i];
      if (c >= '0' && c <= '9') {
        digit = true;
      } else if (c == '.' && !point && digit) {
        point = true;
        digit = false;
      } else if (c == '-' && i == 0) {
        // Told apart from other bad characters only at the front, so that "-1%" gets the message
        // about the sign and not the one about the form.
        planError(node.source(), std::string(key) + " cannot be negative: " + quoted(share));
      } else {
        valid = false;
      }
    }
    if (!valid || !digit)
      planError(node.source(),
                std::string(key) + " must be " + std::string(wanted) + ", not " + quoted(share));
    // So many digits that no number holds them: infinity, which would judge
    // a setpoint of 0 against nothing at all.
    const double percent = std::strtod(share.c_str(), nullptr);
    if (!std::isfinite(percent))
      planError(node.source(), std::string(key) + " is out of range: " + quoted(share));
    return Band{percent, true};
  }
  wrongType(key, node, wanted);
}

// Writes a band the way the plan does, a share with its percent sign and in quotes, so that the
// message can be matched with the file.
std::string bandText(const Band& band) {
  std::ostringstream text;
  text << band.amount;
  if (band.percent) return quoted(text.str() + "%");
  return text.str();
}

// Where the rules of one table came from, for the checks across keys.
struct RulePlaces {
  // A place is set only if this very table gave the key. An empty one means that the value was
  // inherited or is the built-in one, and that the blame for a clash belongs elsewhere.
  std::optional<toml::source_region> tolerance;
  std::optional<toml::source_region> marginal;
  std::optional<AckRule> ack;     // as ack = true or false says
  std::optional<AckRule> expect;  // as expect says
  std::optional<toml::source_region> ackPlace;
  std::optional<toml::source_region> expectPlace;
  std::optional<toml::source_region> settleTimeout;
  std::optional<toml::source_region> queryInterval;
  std::optional<toml::source_region> stable;
};

// One of a few words: `key` must be one of `choices`, which `wanted` names.
template <typename Choice>
Choice choiceOf(std::string_view key, const toml::node& node, std::string_view wanted,
                std::initializer_list<std::pair<std::string_view, Choice>> choices) {
  // The comparison is exact, upper and lower case included. A non-string is refused by stringOf
  // first, with the same wording of what is wanted.
  const std::string& word = stringOf(key, node, wanted);
  for (const auto& [known, choice] : choices)
    if (word == known) return choice;
  planError(node.source(), std::string(key) + " must be " + std::string(wanted) + ", not " + quoted(word));
}

std::string statusLettersOf(std::string_view key, const toml::node& node) {
  const auto* letters = node.as_array();
  if (!letters) wrongType(key, node, "an array of status letters like [\"Z\"]");
  if (letters->empty()) planError(node.source(), "status_pass names no letter: every step would fail");
  std::string bytes;
  for (const toml::node& letter : *letters) {
    // The length is checked after the conversion, so it counts code page 437 bytes: a letter that
    // takes two bytes in UTF-8 still passes as one.
    std::string byte = cp437Of(key, letter, stringOf(key, letter, "an array of one-letter strings"));
    if (byte.size() != 1)
      planError(letter.source(),
                "a status letter is one character, not " + quoted(letter.as_string()->get()));
    bytes += byte;
  }
  return bytes;
}

// A key that [defaults] and [[step]] share: its name, and how it is read
// into the rules and where they came from.
struct RuleKey {
  std::string_view name;
  // A plain function pointer, which a lambda without captures converts to. Whatever a reader needs
  // must therefore come through its parameters.
  void (*read)(std::string_view name, const toml::node& node, StepRules& rules, RulePlaces& places);
};

// The one list of shared keys. readRule looks keys up here and ruleKeyNames builds the "known"
// list from it, so a key added here is read in both tables and named in the messages without
// further changes.
constexpr RuleKey kRuleKeys[] = {
    {"tolerance",
     [](std::string_view name, const toml::node& node, StepRules& rules, RulePlaces& places) {
       rules.tolerance = bandOf(name, node);
       places.tolerance = node.source();
     }},
    {"marginal",
     [](std::string_view name, const toml::node& node, StepRules& rules, RulePlaces& places) {
       rules.marginal = bandOf(name, node);
       places.marginal = node.source();
     }},
    {"settle_timeout_ms",
     [](std::string_view name, const toml::node& node, StepRules& rules, RulePlaces& places) {
       rules.settleTimeoutMs = static_cast<int>(
           integerOf(name, node, kMinSettleMs, kMaxWaitMs,
                     "a number of milliseconds from 1000 (the pause before the first query) to a day"));
       places.settleTimeout = node.source();
     }},
    {"query_interval_ms",
     [](std::string_view name, const toml::node& node, StepRules& rules, RulePlaces& places) {
       rules.queryIntervalMs =
           static_cast<int>(integerOf(name, node, 1, kMaxWaitMs, "a number of milliseconds from 1 to a day"));
       places.queryInterval = node.source();
     }},
    {"stable_ms",
     [](std::string_view name, const toml::node& node, StepRules& rules, RulePlaces& places) {
       // 2 is the least that can work: checkTimes wants the query interval, itself at least 1, to
       // be below this value.
       rules.stableMs =
           static_cast<int>(integerOf(name, node, 2, kMaxWaitMs, "a number of milliseconds from 2 to a day"));
       places.stable = node.source();
     }},
    {"retry",
     [](std::string_view name, const toml::node& node, StepRules& rules, RulePlaces&) {
       rules.retry = static_cast<int>(integerOf(name, node, 0, kMaxRetry, "a count from 0 to 100"));
     }},
    {"status_pass", [](std::string_view name, const toml::node& node, StepRules& rules,
                       RulePlaces&) { rules.statusPass = statusLettersOf(name, node); }},
    {"ack",
     [](std::string_view name, const toml::node& node, StepRules&, RulePlaces& places) {
       const auto* required = node.as_boolean();
       if (!required) wrongType(name, node, "true or false");
       // Kept in `places` and not written to the rules, since `expect` may be in the same table.
       // settleAck decides once every key has been read.
       places.ack = required->get() ? AckRule::required : AckRule::ignored;
       places.ackPlace = node.source();
     }},
    {"expect",
     [](std::string_view name, const toml::node& node, StepRules&, RulePlaces& places) {
       places.expect =
           choiceOf<AckRule>(name, node, "\"acknowledged\" or \"refused\"",
                             {{"refused", AckRule::refused}, {"acknowledged", AckRule::required}});
       places.expectPlace = node.source();
     }},
    {"on_fail",
     [](std::string_view name, const toml::node& node, StepRules& rules, RulePlaces&) {
       rules.onFail = choiceOf<OnFail>(name, node, "\"stop\" or \"continue\"",
                                       {{"stop", OnFail::stop}, {"continue", OnFail::goOn}});
     }},
};

// The rule keys by name, for the message on a key that is none of them.
std::string ruleKeyNames() {
  std::string names;
  for (const RuleKey& key : kRuleKeys) names += (names.empty() ? "" : ", ") + std::string(key.name);
  return names;
}

// Reads one of the keys that [defaults] and [[step]] share; false when the
// key is none of them.
bool readRule(const toml::key& key, const toml::node& node, StepRules& rules, RulePlaces& places) {
  // A key that is not in the list is not an error here: each caller knows which table it reads and
  // names that table's own keys in the message.
  for (const RuleKey& rule : kRuleKeys) {
    if (key.str() != rule.name) continue;
    rule.read(rule.name, node, rules, places);
    return true;
  }
  return false;
}

// ack and expect say the same thing two ways: a table gives one of them.
void settleAck(StepRules& rules, const RulePlaces& places) {
  // The places belong to one table, so only ack and expect side by side clash. A step's expect
  // overrides an ack from [defaults], and if a table gives neither, the rules keep what they had.
  if (places.ack && places.expect) planError(*places.expectPlace, "give either ack or expect, not both");
  if (places.ack) rules.ack = *places.ack;
  if (places.expect) rules.ack = *places.expect;
}

[[noreturn]] void unknownKey(const toml::key& key, std::string_view table, std::string_view known) {
  planError(key.source(), "unknown key " + quoted(key.str()) + " in " + std::string(table) +
                              " (known: " + std::string(known) + ")");
}

// A marginal band wider than the tolerance makes every pass marginal.
void checkBands(const StepRules& rules, const RulePlaces& places, const RulePlaces& defaults,
                std::optional<long long> at) {
  // Runs for [defaults] and for each [[step]] without a setpoint, then for each planned step with
  // its count. Bands of the same kind compare by their amounts; a mixed pair needs the count. With
  // a tolerance of "0.5%" and a marginal of 3 counts, setpoint 200 allows 1 count, so the plan is
  // refused there, while setpoint 1000 allows 5.
  if (!rules.marginal) return;
  double marginal = 0;
  double tolerance = 0;
  if (rules.marginal->percent == rules.tolerance.percent) {
    marginal = rules.marginal->amount;
    tolerance = rules.tolerance.amount;
  } else if (at) {
    marginal = rules.marginal->countsAt(*at);
    tolerance = rules.tolerance.countsAt(*at);
  } else {
    return;  // a share against counts: told at each setpoint
  }
  // Equal bands are allowed; only a strictly wider marginal is refused.
  if (marginal <= tolerance) return;
  // The step's own keys come before those of [defaults]. A step that sets only a tolerance below
  // an inherited marginal is thus told at its tolerance, the line that caused the clash.
  const auto& where = places.marginal     ? *places.marginal
                      : places.tolerance  ? *places.tolerance
                      : defaults.marginal ? *defaults.marginal
                                          : *defaults.tolerance;
  std::string text =
      "marginal " + bandText(*rules.marginal) + " is wider than the tolerance " + bandText(rules.tolerance);
  // The setpoint is named only for a mixed pair, because bands of the same kind clash at every
  // setpoint alike.
  if (at && rules.marginal->percent != rules.tolerance.percent) text += " at setpoint " + std::to_string(*at);
  planError(where, text);
}

// The rest a reading must stand for needs two queries, and it must fit in
// the settle time-out after the pause, or no step could ever come to rest.
// Told at the key that made it so: this table's, else [defaults]'s, else
// the table itself.
void checkTimes(const StepRules& rules, const RulePlaces& places, const RulePlaces& defaults,
                const toml::source_region& table) {
  // `member` is a pointer to one of the places in RulePlaces, so both checks below share one
  // search. It returns a reference to a region that the caller's objects own, not to a copy.
  auto where = [&](auto member) -> const toml::source_region& {
    for (const auto* place : {&(places.*member), &places.stable, &(defaults.*member), &defaults.stable})
      if (*place) return **place;
    return table;
  };
  const std::string stable = "stable_ms " + std::to_string(rules.stableMs);
  // Equal is refused too: a stable_ms of 500 needs queries less than 500 ms apart.
  if (rules.queryIntervalMs >= rules.stableMs)
    planError(where(&RulePlaces::queryInterval),
              "query_interval_ms " + std::to_string(rules.queryIntervalMs) + " is not below " + stable +
                  ": a reading at rest must be seen unchanged by two queries at least");
  // The pause and the rest must both fit, to the millisecond: a stable_ms of 3000 needs a settle
  // time-out of at least 4000.
  if (rules.settleTimeoutMs < kMinSettleMs + rules.stableMs)
    planError(where(&RulePlaces::settleTimeout),
              "settle_timeout_ms " + std::to_string(rules.settleTimeoutMs) + " leaves no room for " + stable +
                  " after the pause of 1000 ms: at least " + std::to_string(kMinSettleMs + rules.stableMs));
}

Sweep sweepOf(const toml::node& node) {
  const auto* table = node.as_table();
  if (!table) wrongType("sweep", node, "a table like { from = 100, to = 900, step = 200 }");
  Sweep sweep;
  // Whether each key was given is kept apart from its value, because 0 is a valid `from` and could
  // not stand for a missing one.
  bool from = false;
  bool to = false;
  bool step = false;
  constexpr std::string_view wanted = "a setpoint from 0 up";
  for (const auto& [key, value] : *table) {
    if (key.str() == "from") {
      sweep.from = integerOf("from", value, 0, INT64_MAX, wanted);
      from = true;
    } else if (key.str() == "to") {
      sweep.to = integerOf("to", value, 0, INT64_MAX, wanted);
      to = true;
    } else if (key.str() == "step") {
      sweep.step = integerOf("step", value, 1, INT64_MAX, "a count from 1 up; the direction says which way");
      step = true;
    } else if (key.str() == "direction") {
      sweep.direction = choiceOf<SweepDirection>(
          "direction", value, "\"up\", \"down\" or \"both\"",
          {{"up", SweepDirection::up}, {"down", SweepDirection::down}, {"both", SweepDirection::both}});
    } else {
      unknownKey(key, "sweep", "from, to, step, direction");
    }
  }
  if (!from || !to || !step) planError(node.source(), "a sweep needs from, to and step");
  // From here on all three keys are known to be there, so the lookups for the messages find their
  // nodes. This check also has to come before the next one, whose subtraction relies on the order
  // of the ends; as neither is negative, it cannot overflow.
  if (sweep.from >= sweep.to)
    planError(table->get("from")->source(),
              "sweep from " + std::to_string(sweep.from) + " must be below to " + std::to_string(sweep.to) +
                  ": from and to are the low and the high end, direction says which way");
  // The last step must land on `to`. From 100 to 900 by 200 leaves 800 % 200 = 0 and is accepted;
  // by 300 it leaves 200 and is refused, as is a step wider than the whole range. The step is at
  // least 1, so there is no division by zero.
  if ((sweep.to - sweep.from) % sweep.step != 0)
    planError(table->get("step")->source(), "a sweep from " + std::to_string(sweep.from) + " in steps of " +
                                                std::to_string(sweep.step) + " never reaches its end " +
                                                std::to_string(sweep.to));
  return sweep;
}

// Reads one plan and remembers where its rules were written. Use it once and in order: read()
// fills the places and the required keys, which requiredKeys() and checkSteps() then depend on. It
// holds only a view of the file name, so that string must outlive it.
class PlanReader {
 public:
  explicit PlanReader(std::string_view fileName) : fileName_(fileName) {}

  TestPlan read(const toml::table& root) {
    TestPlan plan;
    plan.name = defaultName();
    // Only noted during the loop and read after it, since the steps start from the defaults and
    // the loop may meet the two tables in either order.
    const toml::node* steps = nullptr;
    for (const auto& [key, value] : root) {
      if (key.str() == "name") {
        plan.name = stringOf("name", value, "a string");
        if (plan.name.empty()) planError(value.source(), "name cannot be empty");
      } else if (key.str() == "defaults") {
        plan.defaults = readDefaults(value);
      } else if (key.str() == "step") {
        steps = &value;
      } else if (key.str() == "record") {
        readRecord(value);
      } else {
        unknownKey(key, "the plan", "name, defaults, record, step");
      }
    }
    // [defaults] may stand after the steps; they take it all the same.
    if (!steps) planError(root.source(), "the plan has no [[step]]");
    plan.steps = readSteps(*steps, plan.defaults);
    return plan;
  }

  const std::vector<std::string>& requiredKeys() const { return required_; }

  // The checks that need each setpoint the plan sends.
  void checkSteps(const std::vector<PlannedStep>& steps) const {
    // A setpoint that countIn finds no count in is passed over, as a share of it means nothing.
    // planStep counts from 1 and stepPlaces_ from 0, hence the 1 taken off.
    for (const PlannedStep& step : steps)
      if (auto count = countIn(step.setpoint))
        checkBands(step.rules, stepPlaces_.at(step.planStep - 1), defaultPlaces_, count);
  }

 private:
  // The file's name without its directory and .toml.
  std::string defaultName() const {
    // "plans/acceptance.toml" gives "acceptance". A file called just ".toml" keeps its name,
    // because nothing would be left of it, and a path that ends in a slash gives "plan".
    std::string name(fileName_);
    if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (name.size() > 5 && name.ends_with(".toml")) name.erase(name.size() - 5);
    return name.empty() ? "plan" : name;
  }

  // [record]: what the records of every unit must hold.
  void readRecord(const toml::node& node) {
    const auto* table = node.as_table();
    if (!table) wrongType("record", node, "a table");
    for (const auto& [key, value] : *table) {
      if (key.str() != "require") unknownKey(key, "[record]", "require");
      const auto* keys = value.as_array();
      if (!keys) wrongType("require", value, "an array of keys");
      for (const toml::node& each : *keys) {
        const std::string name = stringOf("require", each, "a key as a string");
        // An empty answer means that the key is accepted; otherwise the answer is itself the
        // message.
        if (std::string refused = identityKeyRefused(name); !refused.empty())
          planError(each.source(), refused);
        if (std::find(required_.begin(), required_.end(), name) != required_.end())
          planError(each.source(), "require names " + name + " twice");
        required_.push_back(name);
      }
    }
  }

  StepRules readDefaults(const toml::node& node) {
    const auto* table = node.as_table();
    if (!table) wrongType("defaults", node, "a table");
    StepRules defaults;
    for (const auto& [rule, setting] : *table)
      if (!readRule(rule, setting, defaults, defaultPlaces_)) unknownKey(rule, "[defaults]", ruleKeyNames());
    // Settled before the defaults are returned, so that the steps inherit the decided rule. A
    // step's own table does not see which of the two keys said it.
    settleAck(defaults, defaultPlaces_);
    // The table is passed as its own fallback, as nothing stands behind it. Without a setpoint, a
    // share against counts is left for checkSteps.
    checkBands(defaults, defaultPlaces_, defaultPlaces_, std::nullopt);
    checkTimes(defaults, defaultPlaces_, defaultPlaces_, node.source());
    return defaults;
  }

  std::vector<PlanStep> readSteps(const toml::node& node, const StepRules& defaults) {
    const auto* list = node.as_array();
    if (!list) wrongType("step", node, "an array of tables: [[step]]");
    if (list->empty()) planError(node.source(), "the plan has no [[step]]");
    std::vector<PlanStep> steps;
    TestPlan counted;  // one [[step]] at a time, so a long plan is not counted again and again
    std::uint64_t total = 0;
    for (const toml::node& each : *list) {
      const auto* table = each.as_table();
      if (!table) wrongType("step", each, "a table: [[step]]");
      steps.push_back(readStep(*table, defaults, static_cast<int>(steps.size()) + 1));
      // Replaces the step counted before, so `counted` holds a single step each time and `total`
      // does the adding up.
      counted.steps.assign(1, steps.back());
      // One above the limit is enough to refuse the plan, so a larger count is cut to that. The
      // sum then stays small however far a sweep with its repeats would run, and the plan is
      // refused before expandPlan would have to build it.
      total += std::min(plannedStepCount(counted), kMaxPlannedSteps + 1);
      if (total > kMaxPlannedSteps)
        planError(each.source(), "the plan has more than " + std::to_string(kMaxPlannedSteps) + " steps");
    }
    return steps;
  }

  PlanStep readStep(const toml::table& table, const StepRules& defaults, int index) {
    PlanStep step;
    step.index = index;
    step.line = static_cast<int>(table.source().begin.line);
    step.column = static_cast<int>(table.source().begin.column);
    // Starts as a copy of the defaults; each rule key in the table then overwrites its own field
    // and leaves the others as inherited.
    step.rules = defaults;
    RulePlaces places;
    const toml::node* setpointNode = nullptr;
    const toml::node* sweepNode = nullptr;
    for (const auto& [key, value] : table) {
      if (key.str() == "setpoint") {
        setpointNode = &value;
        step.setpoint = setpointOf(value);
      } else if (key.str() == "sweep") {
        sweepNode = &value;
        step.sweep = sweepOf(value);
      } else if (key.str() == "repeat") {
        step.repeat = static_cast<int>(integerOf("repeat", value, 1, kMaxRepeat, "a count from 1 to 100000"));
      } else if (key.str() == "name") {
        step.name = stringOf("name", value, "a string");
      } else if (!readRule(key, value, step.rules, places)) {
        unknownKey(key, "[[step]]", "setpoint, sweep, repeat, name, " + ruleKeyNames());
      }
    }
    if (setpointNode && sweepNode)
      planError(sweepNode->source(), "a step is a setpoint or a sweep, not both");
    if (!setpointNode && !sweepNode) planError(table.source(), "a step needs a setpoint or a sweep");
    settleAck(step.rules, places);
    // Checked again although the defaults passed: a step may change one side of a pair only, and a
    // plan without [defaults] has had no check until now.
    checkBands(step.rules, places, defaultPlaces_, std::nullopt);
    checkTimes(step.rules, places, defaultPlaces_, table.source());
    // Exactly one entry per step, in the order of the file: checkSteps finds a step's places by
    // its number.
    stepPlaces_.push_back(places);
    return step;
  }

  static std::string setpointOf(const toml::node& node) {
    constexpr std::string_view wanted = "a count from 0 up or a string of the bytes to send";
    if (const auto* count = node.as_integer()) {
      if (count->get() < 0)
        planError(node.source(), "setpoint " + std::to_string(count->get()) +
                                     " is below 0; a string sends other bytes, as typed");
      // The number goes out as its decimal digits, however the plan wrote it: 0x1F4 becomes "500".
      // Where leading zeros or other characters matter, the plan gives a string, which is kept as
      // typed.
      return std::to_string(count->get());
    }
    const auto* text = node.as_string();
    if (!text) wrongType("setpoint", node, wanted);
    // Converted before the checks below, so the limit applies to the bytes that are sent and not
    // to the longer UTF-8 text.
    std::string bytes = cp437Of("setpoint", node, text->get());
    if (bytes.empty()) planError(node.source(), "setpoint cannot be empty: an empty line sends nothing");
    if (bytes.size() > kMaxSetpointBytes)
      planError(node.source(),
                "setpoint is longer than a typed line of " + std::to_string(kMaxSetpointBytes) + " bytes");
    return bytes;
  }

  std::string_view fileName_;
  std::vector<std::string> required_;
  RulePlaces defaultPlaces_;
  std::vector<RulePlaces> stepPlaces_;
};

std::string sha256Of(std::string_view bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : digest) {
    // The high half of the byte comes first, so 0x4F becomes "4f" and the 32 bytes make 64
    // lower-case digits.
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

std::string located(const std::string& path, const toml::source_position& where, const std::string& text) {
  return path + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) + ": " + text;
}

}  // namespace

PlanFile PlanFile::parse(std::string_view text, const std::string& path) {
  PlanFile file;
  // Taken from the raw text before anything can fail, so a refused plan has its hash too. A
  // changed comment or space changes it.
  file.sha256 = sha256Of(text);
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    file.error = located(path, error.source().begin, std::string(error.description()));
    return file;
  }
  PlanReader reader(path);
  try {
    // The order matters: read() checks the rules and limits the number of steps, expandPlan writes
    // the steps out, and checkSteps needs both those steps and the places the reader kept.
    file.plan = reader.read(root);
    file.requiredKeys = reader.requiredKeys();
    file.steps = expandPlan(file.plan);
    reader.checkSteps(file.steps);
  } catch (const PlanError& error) {
    file.error = located(path, error.where, error.text);
    // Part of the plan may be filled in by now. Emptying it leaves only the error and the hash, so
    // no caller can run half a plan.
    file.plan = {};
    file.steps.clear();
    file.requiredKeys.clear();
  }
  return file;
}

namespace {

// Waits until the pipe `fd` has bytes or its writer has gone; false when
// nothing came for the patience. `waiting` is told once, when nothing came
// for a second.
bool pipeReady(int fd, const std::function<void()>& waiting, bool& told) {
  constexpr int kNoticeMs = 1000;
  pollfd ready{fd, POLLIN, 0};
  // The patience starts afresh with each call, and the caller makes one before every read. It
  // therefore limits a single silence, not the whole transfer.
  int left = PlanFile::kPipePatienceSeconds * 1000;
  for (;;) {
    // Until the notice is given, a wait lasts a second at most; after it, all the time that is
    // left. With a patience of 30 seconds, say, that makes one wait of 1000 ms, the notice, and
    // one of 29000 ms.
    const int slice = told ? left : std::min(left, kNoticeMs);
    const int got = ::poll(&ready, 1, slice);
    if (got > 0 || (got < 0 && errno != EINTR)) return true;  // the read that follows tells which
    if (got == 0) left -= slice;
    if (left <= 0) return false;
    if (got == 0 && !told) {
      // `told` belongs to the caller and outlives this call, so a writer that pauses several times
      // brings one notice only.
      told = true;
      if (waiting) waiting();
    }
  }
}

}  // namespace

PlanFile PlanFile::read(const std::string& path, const std::function<void()>& waiting) {
  PlanFile file;
  // Works on the `file` of the enclosing function and returns it, so each failure below is one
  // return statement.
  auto cannotRead = [&](const std::string& why) {
    file.error = path + ": cannot read the plan: " + why;
    return file;
  };
  // Not blocking: a FIFO that no writer has opened yet opens at once, to be
  // waited for below rather than for ever in the open. Anything else is read
  // as it comes, a terminal too.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return cannotRead(std::strerror(errno));
  const bool pipe = S_ISFIFO(info.st_mode);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Everything but a FIFO goes back to blocking reads, as only a FIFO is waited for with poll
  // below. A FIFO stays non-blocking so that its patience can run out.
  if (!pipe && (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0))
    return cannotRead(std::strerror(errno));
  std::string text;
  char block[4096];
  bool told = false;
  for (;;) {
    // A FIFO read before its writer came would end at once, as an empty plan.
    if (pipe && !pipeReady(fd.get(), waiting, told))
      return cannotRead("nothing came through the pipe for " + std::to_string(kPipePatienceSeconds) +
                        " seconds");
    const ssize_t got = ::read(fd.get(), block, sizeof block);
    // The end of the file, or for a FIFO that the last writer has closed it. Until then, pieces of
    // any size are joined, so a writer may send the plan bit by bit.
    if (got == 0) break;
    if (got < 0) {
      // Bytes that poll announced may be gone by the time of the read; EAGAIN then leads back to
      // the wait at the top of the loop and is not a failure.
      if (errno == EINTR || errno == EAGAIN) continue;
      return cannotRead(std::strerror(errno));
    }
    text.append(block, static_cast<std::size_t>(got));
    // Checked after each block, so a source without an end is dropped at most one block past the
    // limit. A plan of exactly the limit is still accepted.
    if (text.size() > kMaxPlanBytes) {
      file.error = path + ": the plan is longer than " + std::to_string(kMaxPlanBytes) + " bytes";
      return file;
    }
  }
  return parse(text, path);
}

}  // namespace mkq
