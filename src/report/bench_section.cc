/*
 * Turns the benches of a digested log into HTML sections. writeBenches gives the first
 * LogDigest::kMostComparedBenches benches a full section each through writeBench, and
 * writeFurtherBenches puts the rest in one table. Both start from unitsOf, whose list sorted by
 * unit number feeds the verdict line, the tables and the search for repeated units. The lists hold
 * pointers into digest.runs(), and placeOf turns such a pointer back into an index, so the digest
 * has to stay unchanged while the page is written. page.close() names no element, so each open()
 * needs its close() in nesting order.
 */
#include "report/bench_section.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/cycle_log_format.h"
#include "common/verdict.h"
#include "report/log_digest.h"
#include "report/page_text.h"
#include "report/plan_sections.h"

namespace mkq::report {
namespace {

// Up to this many units a bench's figures stand unit beside unit; a larger
// bench has a line per setpoint over all its units instead.
constexpr std::size_t kMostSideBySide = 8;

// The identity keys a bench's table has a column for, where a unit has them.
constexpr std::string_view kIdentityColumns[] = {cycle_log::field::serial, cycle_log::field::station,
                                                 cycle_log::field::operatorKey};

using Runs = std::vector<const RunDigest*>;

// Marginal counts as passed here, which decides which rows are pointed out as worth printing;
// troubleOf is stricter and names marginal units too. An empty verdict, from a run with none
// recorded, does not pass.
bool passed(const std::string& verdict) {
  return verdict == verdictName(Verdict::pass) || verdict == verdictName(Verdict::marginal);
}

// The index comes from pointer subtraction, so `run` must point into digest.runs() itself; a
// pointer to a copy of a RunDigest would give a meaningless place. The result counts from 0, and
// callers add 1 for the run number they show.
std::size_t placeOf(const LogDigest& digest, const RunDigest* run) {
  return static_cast<std::size_t>(run - digest.runs().data());
}

// The bench's runs in the order of their units' numbers.
Runs unitsOf(const LogDigest& digest, const BenchDigest& bench) {
  Runs runs;
  for (std::size_t place : bench.runs) runs.push_back(&digest.runs()[place]);
  // Sorting brings runs of the same unit next to each other, which writeUnitsTwice depends on. The
  // stable sort keeps such runs in the order in which the bench lists them.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const RunDigest* a, const RunDigest* b) { return a->unit->number < b->unit->number; });
  return runs;
}

// Starts at pass and moves on only to a verdict of strictly higher rank, so an empty list yields
// pass.
std::string worstOf(const Runs& runs) {
  std::string worst(verdictName(Verdict::pass));
  for (const RunDigest* run : runs) {
    std::string verdict = shownVerdict(*run);
    // A run with no recorded verdict is ranked as an error, so the missing verdict weighs on the
    // whole bench; troubleOf still words it as "none recorded".
    if (verdict.empty()) verdict = verdictName(Verdict::error);
    if (verdictRank(verdict) > verdictRank(worst)) worst = verdict;
  }
  return worst;
}

// "unit 3 fail, unit 5 none recorded": the units that did not simply pass,
// the first `most` of them named.
std::string troubleOf(const Runs& runs, std::size_t most) {
  std::string which;
  std::size_t named = 0, more = 0;
  for (const RunDigest* run : runs) {
    const std::string verdict = shownVerdict(*run);
    if (verdict == verdictName(Verdict::pass)) continue;
    // Past the limit, units are counted and no longer named. With `most` at 2 and units 3, 5 and 7
    // failed, the result is "unit 3 fail, unit 5 fail and 1 more".
    if (named == most) {
      ++more;
      continue;
    }
    ++named;
    which +=
        (which.empty() ? "" : ", ") + unitName(*run) + " " + (verdict.empty() ? "none recorded" : verdict);
  }
  if (more > 0) which += " and " + std::to_string(more) + " more";
  return which;
}

// The first entry with the key wins. A key that is present with an empty value still returns a
// value, unlike a missing key, and so is enough to give the table its column.
std::optional<std::string> identityValue(const RunDigest& run, std::string_view key) {
  for (const auto& [name, value] : run.identity)
    if (name == key) return glyphsOf(value);
  return std::nullopt;
}

// The units that more than one run names, named.
void writeUnitsTwice(MarkupWriter& page, const LogDigest& digest, const Runs& runs) {
  // Writing the bound as i + 1 < size keeps an empty list from wrapping below zero, as size - 1
  // would.
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    // Goes on only at the first run of a group with the same unit number, so each group gets one
    // paragraph. For units 1, 2, 2, 2, 3, place 0 is skipped because its neighbour differs, place
    // 1 reports all three runs, and place 2 is skipped because the run before it has the same
    // number.
    if (runs[i]->unit->number != runs[i + 1]->unit->number ||
        (i > 0 && runs[i - 1]->unit->number == runs[i]->unit->number))
      continue;
    std::string which;
    for (std::size_t j = i; j < runs.size() && runs[j]->unit->number == runs[i]->unit->number; ++j)
      which += (which.empty() ? "" : ", ") + std::to_string(placeOf(digest, runs[j]) + 1);
    page.element("p", {{"class", "contradiction"}},
                 "The log contradicts itself: " + unitName(*runs[i]) +
                     " is named by more than one run (runs " + which + ").");
  }
}

// The cells must come in the order of the headings in writeUnits, and `identity` must be the same
// list of keys that the headings were made from, or values end up under the wrong heading.
void writeUnitRow(MarkupWriter& page, const LogDigest& digest, const RunDigest& run,
                  const std::vector<std::string_view>& identity) {
  const std::string verdict = shownVerdict(run);
  const std::size_t number = placeOf(digest, &run) + 1;
  page.open("tr", {{"data-unit", std::to_string(run.unit->number)}});
  page.element("td", {{"class", "n"}}, std::to_string(run.unit->number));
  writeDeviceCell(page, run.device);
  // A unit without one of the keys gets an empty cell, so that the cells after it stay in their
  // columns.
  for (std::string_view key : identity)
    page.element("td", {{"class", "data"}}, identityValue(run, key).value_or(""));
  page.open("td", {{"class", "n"}});
  if (run.detail)
    page.element("a", {{"href", "#" + runAnchor(number)}}, std::to_string(number));
  else
    page.text(std::to_string(number));
  page.close();
  page.element("td", {{"class", "verdict " + verdictClass(verdict)}}, verdictWord(verdict));
  // The counts follow the order of kVerdictNames, while writeUnits spells out its headings from
  // pass to aborted by hand, so a change to either list has to be made in both. A verdict absent
  // from the map counts as 0.
  for (std::string_view counted : kVerdictNames) {
    auto found = run.verdicts.find(std::string(counted));
    page.element("td", {{"class", "n " + std::string(counted)}},
                 std::to_string(found == run.verdicts.end() ? 0 : found->second));
  }
  // Without a plan there is no planned number, so the steps run stand on both sides: 7 steps read
  // "7 of 7".
  page.element("td", {{"class", "n"}},
               std::to_string(run.steps) + " of " + std::to_string(run.plan ? run.plan->planned : run.steps));
  page.element("td", {{"class", "n retried"}}, std::to_string(run.retried));
  page.element("td", {{"class", "n worst"}},
               run.worstDeviation ? signedNumber(static_cast<double>(*run.worstDeviation)) + " at " +
                                        glyphsOf(run.worstSetpoint)
                                  : "-");
  page.close();
}

// Each unit once: its device, its identity, its run and its verdict with
// the steps counted by theirs.
void writeUnits(MarkupWriter& page, const LogDigest& digest, const std::string& id, const Runs& runs) {
  std::vector<std::string_view> identity;
  // A column appears as soon as one run has the key, judged over all runs and not just the rows
  // printed, and the columns keep the order of kIdentityColumns.
  for (std::string_view key : kIdentityColumns)
    if (std::any_of(runs.begin(), runs.end(),
                    [&](const RunDigest* run) { return identityValue(*run, key).has_value(); }))
      identity.push_back(key);
  // Holds indexes into `runs`, not run numbers. The predicate marks the units that did not pass,
  // and the loop below needs the indexes in ascending order.
  const std::vector<std::size_t> shown =
      placesWorthPrinting(runs.size(), [&](std::size_t i) { return !passed(shownVerdict(*runs[i])); });
  page.open("table", {{"class", "bench-verdicts"}, {"id", "bench-verdicts-" + id}});
  page.open("thead");
  page.open("tr");
  page.element("th", "unit");
  page.element("th", "device");
  for (std::string_view key : identity) page.element("th", key);
  for (const char* heading : {"run", "verdict", "pass", "marginal", "fail", "error", "aborted", "steps run",
                              "retried", "worst deviation"})
    page.element("th", heading);
  page.close();
  page.close();
  page.open("tbody");
  std::size_t next = 0;
  // Two columns before the identity keys and ten after them make the 12. It is the width handed to
  // the row for left-out units, so it has to change with the headings.
  const std::size_t columns = 12 + identity.size();
  // `next` is the first index not yet accounted for, and a gap before `i` becomes one row with the
  // number left out. With 10 runs and places 0, 1 and 6 shown, the gap before 6 stands for 4 units
  // and the row after the loop for the last 3.
  for (std::size_t i : shown) {
    if (i > next) writeLeftOutRow(page, i - next, "unit", columns);
    next = i + 1;
    writeUnitRow(page, digest, *runs[i], identity);
  }
  if (runs.size() > next) writeLeftOutRow(page, runs.size() - next, "unit", columns);
  page.close();
  page.close();
}

// Matches by the run's index and not by unit number, so two runs of the same unit keep their own
// figures. The pointer leads into `setpoint`, and null means the run has no figures there.
const BenchUnitFigures* figuresOf(const BenchSetpoint& setpoint, std::size_t run) {
  for (const BenchUnitFigures& unit : setpoint.units)
    if (unit.run == run) return &unit;
  return nullptr;
}

// Per setpoint, each unit's mean deviation and median settle time side by
// side, the unit furthest off standing out.
void writeSideBySide(MarkupWriter& page, const LogDigest& digest, const BenchDigest& bench,
                     const std::string& id, const Runs& runs) {
  page.element("h3", "Per setpoint, unit beside unit: the mean deviation and the median settle time");
  page.open("table", {{"class", "bench-setpoints"}, {"id", "bench-setpoints-" + id}});
  page.open("thead");
  page.open("tr");
  page.element("th", {{"rowspan", "2"}}, "[[step]]");
  page.element("th", {{"rowspan", "2"}}, "setpoint");
  for (const RunDigest* run : runs) page.element("th", {{"colspan", "2"}, {"class", "unit"}}, unitName(*run));
  page.close();
  page.open("tr");
  // The second heading row holds only the pairs under the units, as the first two headings span
  // both rows. Three units give 5 cells above, 6 below and 8 in each body row.
  for (std::size_t u = 0; u < runs.size(); ++u) {
    page.element("th", "deviation");
    page.element("th", "settle ms");
  }
  page.close();
  page.close();
  page.open("tbody");
  for (const BenchSetpoint& setpoint : bench.setpoints) {
    page.open("tr", {{"data-plan-step", std::to_string(setpoint.planStep)},
                     {"data-setpoint", glyphsOf(setpoint.setpoint)}});
    page.element("td", {{"class", "n"}}, std::to_string(setpoint.planStep));
    page.element("td", {{"class", "data"}}, glyphsOf(setpoint.setpoint));
    // The largest magnitude has to be known before the first cell is written, hence a pass of its
    // own over the units.
    double furthest = 0;
    for (const BenchUnitFigures& unit : setpoint.units)
      if (unit.mean) furthest = std::max(furthest, std::fabs(*unit.mean));
    for (const RunDigest* run : runs) {
      const std::string unit = std::to_string(run->unit->number);
      const BenchUnitFigures* one = figuresOf(setpoint, placeOf(digest, run));
      // Exact comparison works because both sides are the magnitude of the same stored doubles.
      // Means of -3 and 3 are both marked as furthest, and where all means are 0 none is.
      const bool isFurthest = one && one->mean && furthest > 0 && std::fabs(*one->mean) == furthest;
      page.element("td",
                   {{"class", isFurthest ? "n deviation furthest" : "n deviation"}, {"data-unit", unit}},
                   one && one->mean ? signedNumber(*one->mean, 1) : "-");
      page.element("td", {{"class", "n settle"}, {"data-unit", unit}},
                   one && one->settleMedian ? number(*one->settleMedian, 0) : "-");
    }
    page.close();
  }
  page.close();
  page.close();
}

// One setpoint over the units that have a mean deviation there: their sum,
// the lowest, the highest and the one furthest from 0; and their median
// settle times.
struct AcrossUnits {
  // Units with a mean, the divisor for `sum`; it can be smaller than the number of units at the
  // setpoint.
  std::size_t counted = 0;
  double sum = 0;
  // These point into the setpoint's own units, so they last no longer than it does. They are null
  // when no unit has a mean, and otherwise lead to a unit that has one.
  const BenchUnitFigures *lowest = nullptr, *highest = nullptr, *furthest = nullptr;
  MedianSample settle;
};

AcrossUnits acrossUnitsOf(const BenchSetpoint& setpoint) {
  AcrossUnits across;
  for (const BenchUnitFigures& unit : setpoint.units) {
    // Taken before the check for a mean, so a unit with a settle time but no mean still enters the
    // median.
    if (unit.settleMedian) across.settle.add(*unit.settleMedian);
    if (!unit.mean) continue;
    ++across.counted;
    across.sum += *unit.mean;
    // Strict comparisons leave a tie with the unit met first: for means of -2 and then 2, the
    // lowest is -2, the highest 2 and the furthest -2.
    if (!across.lowest || *unit.mean < *across.lowest->mean) across.lowest = &unit;
    if (!across.highest || *unit.mean > *across.highest->mean) across.highest = &unit;
    if (!across.furthest || std::fabs(*unit.mean) > std::fabs(*across.furthest->mean))
      across.furthest = &unit;
  }
  return across;
}

// Per setpoint over all the bench's units: how far apart their mean
// deviations are, and which unit is furthest off.
void writeAcrossUnits(MarkupWriter& page, const LogDigest& digest, const BenchDigest& bench,
                      const std::string& id) {
  page.element("h3",
               "Per setpoint, over the " + std::to_string(bench.unitsCompared) +
                   " units: their mean deviations from the lowest to the highest, and the unit furthest off");
  page.open("table", {{"class", "bench-setpoints across"}, {"id", "bench-setpoints-" + id}});
  page.open("thead");
  page.open("tr");
  for (const char* heading : {"[[step]]", "setpoint", "units", "mean of the units", "lowest", "highest",
                              "furthest off", "settle median ms"})
    page.element("th", heading);
  page.close();
  page.close();
  page.open("tbody");
  for (const BenchSetpoint& setpoint : bench.setpoints) {
    const AcrossUnits across = acrossUnitsOf(setpoint);
    // Reads the mean unchecked once the pointer is set, relying on acrossUnitsOf to store only
    // units that have one. `unit->run` is an index into digest.runs().
    auto named = [&](const BenchUnitFigures* unit) {
      if (!unit) return std::string("-");
      return signedNumber(*unit->mean, 1) + " (" + unitName(digest.runs()[unit->run]) + ")";
    };
    page.open("tr", {{"data-plan-step", std::to_string(setpoint.planStep)},
                     {"data-setpoint", glyphsOf(setpoint.setpoint)}});
    page.element("td", {{"class", "n"}}, std::to_string(setpoint.planStep));
    page.element("td", {{"class", "data"}}, glyphsOf(setpoint.setpoint));
    page.element("td", {{"class", "n"}},
                 std::to_string(across.counted) + " of " + std::to_string(setpoint.units.size()));
    // The check for zero also avoids dividing by it. Means of 1.5 and -0.5 sum to 1 over 2 units
    // and show as 0.5.
    page.element("td", {{"class", "n mean"}},
                 across.counted ? signedNumber(across.sum / static_cast<double>(across.counted), 1) : "-");
    page.element("td", {{"class", "n lowest"}}, named(across.lowest));
    page.element("td", {{"class", "n highest"}}, named(across.highest));
    page.element("td", {{"class", "n furthest"}}, named(across.furthest));
    const std::optional<double> median = across.settle.median();
    page.element("td", {{"class", "n settle"}}, median ? number(*median, 0) : "-");
    page.close();
  }
  page.close();
  page.close();
}

// `number` counts from 1 and goes into the element ids, so it must differ from bench to bench on a
// page. The bench must have at least one run, as the plan's name is taken from the front of the
// sorted list, the unit with the lowest number.
void writeBench(MarkupWriter& page, const LogDigest& digest, const BenchDigest& bench, std::size_t number) {
  const std::string id = std::to_string(number);
  const Runs runs = unitsOf(digest, bench);
  page.open("section", {{"class", "bench"}, {"id", "bench-" + id}});
  page.element("h2", "Bench " + id + ": " + counted(runs.size(), "unit") + " run together");
  page.open("p");
  page.text("Bench ");
  page.element("span", {{"class", "data"}}, bench.id);
  if (runs.front()->plan) page.text(", plan " + runs.front()->plan->name);
  page.text(".");
  page.close();
  const std::string worst = worstOf(runs);
  const std::string trouble = troubleOf(runs, 20);
  page.element("p", {{"class", "verdict " + verdictClass(worst)}, {"id", "bench-" + id + "-verdict"}},
               verdictWord(worst) + (trouble.empty() ? "" : ": " + trouble));
  writeUnitsTwice(page, digest, runs);
  writeUnits(page, digest, id, runs);
  // The number of units compared decides the layout, not the number of runs, so a large bench with
  // few units compared still gets them side by side.
  if (bench.unitsCompared <= kMostSideBySide) {
    // Only runs with figures at one setpoint or more get a column; the others would show nothing
    // but dashes. The order by unit number carries over from `runs`.
    Runs compared;
    for (const RunDigest* run : runs)
      if (std::any_of(bench.setpoints.begin(), bench.setpoints.end(), [&](const BenchSetpoint& setpoint) {
            return figuresOf(setpoint, placeOf(digest, run));
          }))
        compared.push_back(run);
    writeSideBySide(page, digest, bench, id, compared);
  } else {
    writeAcrossUnits(page, digest, bench, id);
  }
  if (bench.unitsCompared < runs.size())
    page.element("p", {{"class", "left-out"}},
                 "The figures are those of the first " + std::to_string(bench.unitsCompared) +
                     " units done of the " + std::to_string(runs.size()) + ".");
  if (bench.setpointsLeftOut > 0)
    page.element("p", {{"class", "left-out"}},
                 counted(bench.setpointsLeftOut, "step") + " at setpoints past the first " +
                     std::to_string(SetpointTally::kMostSetpoints) + " are left out of the comparison.");
  page.close();
}

// The benches past those with a section of their own: a row each.
void writeFurtherBenches(MarkupWriter& page, const LogDigest& digest) {
  const std::vector<BenchDigest>& benches = digest.benches();
  const std::size_t first = LogDigest::kMostComparedBenches;
  // Returning here also guards the unsigned subtraction below, which would wrap to a huge count if
  // there were fewer benches than `first`.
  if (benches.size() <= first) return;
  const std::size_t count = benches.size() - first;
  std::vector<std::string> worst(count);
  // The verdicts are worked out for every further bench beforehand, because choosing the rows
  // needs them all; the rows then reuse them. Here `i` counts from the first further bench, so
  // each access to `benches` adds `first`.
  for (std::size_t i = 0; i < count; ++i) worst[i] = worstOf(unitsOf(digest, benches[first + i]));
  page.open("section", {{"class", "further-benches"}});
  page.element("h2", "Further benches: " + std::to_string(count) + ", a row each");
  page.element("p", {{"class", "left-out"}},
               "The first " + std::to_string(first) +
                   " benches have a section of their own; of these the table "
                   "names each unit that did not pass.");
  page.open("table", {{"class", "further-benches"}});
  page.open("thead");
  page.open("tr");
  for (const char* heading : {"bench", "id", "units", "verdict", "units that did not pass"})
    page.element("th", heading);
  page.close();
  page.close();
  page.open("tbody");
  std::size_t next = 0;
  for (std::size_t i : placesWorthPrinting(count, [&](std::size_t i) { return !passed(worst[i]); })) {
    if (i > next) writeLeftOutRow(page, i - next, "bench", 5);
    next = i + 1;
    const Runs runs = unitsOf(digest, benches[first + i]);
    page.open("tr");
    // The numbering carries on from the benches with a section of their own: the first row here is
    // `first` + 1.
    page.element("td", {{"class", "n"}}, std::to_string(first + i + 1));
    page.element("td", {{"class", "data"}}, benches[first + i].id);
    page.element("td", {{"class", "n"}}, std::to_string(runs.size()));
    page.element("td", {{"class", "verdict " + verdictClass(worst[i])}}, verdictWord(worst[i]));
    // Names at most 10 units, against 20 in a bench's own section. Marginal units are among them,
    // though a marginal bench counts as passed when the rows are chosen.
    page.element("td", troubleOf(runs, 10));
    page.close();
  }
  if (count > next) writeLeftOutRow(page, count - next, "bench", 5);
  page.close();
  page.close();
  page.close();
}

}  // namespace

// Both loops split the benches at the same limit, so each bench is handled by exactly one of them,
// and with no benches nothing is written.
void writeBenches(MarkupWriter& page, const LogDigest& digest) {
  const std::vector<BenchDigest>& benches = digest.benches();
  for (std::size_t i = 0; i < benches.size() && i < LogDigest::kMostComparedBenches; ++i)
    writeBench(page, digest, benches[i], i + 1);
  writeFurtherBenches(page, digest);
}

}  // namespace mkq::report
