/*
 * Writes what the report page says of runs of a plan: the table of verdicts over runs and benches,
 * the head of one run, its rows to look at, its figures per setpoint and its steps. The writers
 * take what a LogDigest holds and put it straight into a MarkupWriter, sharing the same words,
 * classes and anchors for a verdict or a run. SetpointTally works apart from the page: steps go in
 * one by one through add, and figures can then be asked for. A run must have its plan before
 * writePlanHead is called, and its detail before writeStepsToLookAt or writePlanSteps, since these
 * dereference them unasked.
 */
#include "report/plan_sections.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/cycle_log_format.h"
#include "common/hex.h"
#include "common/verdict.h"
#include "report/log_digest.h"
#include "report/page_text.h"
#include "report/step_details.h"

namespace mkq::report {
namespace {

// A dash stands for a value the log does not have, so that it cannot be taken for a measured 0.
std::string orDash(const std::optional<double>& value, int decimals = 0) {
  return value ? number(*value, decimals) : "-";
}

// The verdicts from best to worst, as the log names them.
constexpr const auto& kVerdicts = kVerdictNames;

std::size_t verdictCount(const RunDigest& run, std::string_view verdict) {
  auto found = run.verdicts.find(std::string(verdict));
  return found == run.verdicts.end() ? 0 : found->second;
}

// A marginal verdict counts as passed. An empty or unknown one does not, so such a row is among
// those marked for printing.
bool passed(std::string_view verdict) {
  return verdict == verdictName(Verdict::pass) || verdict == verdictName(Verdict::marginal);
}

std::string acknowledgementOf(const LoggedStep& step) {
  // Three cases: no answer at all, an answer that accepts, and one that does not. The last shows
  // its bytes in hex, and a lone 15 hex is also named NAK.
  if (!step.acknowledged) return "none";
  if (*step.acknowledged) return "ACK";
  std::string hex = "0x" + spacedHexOf(step.acknowledgement);
  return step.acknowledgement == "\x15" ? "NAK (" + hex + ")" : hex;
}

void row(MarkupWriter& page, std::string_view label, const std::string& value, bool data = false) {
  page.open("tr");
  page.element("th", label);
  if (data)
    page.element("td", {{"class", "data"}}, value);
  else
    page.element("td", value);
  page.close();
}

// Elements close innermost first, so the first close ends the row and the second the head; every
// open in these writers needs a close of its own.
void headings(MarkupWriter& page, std::initializer_list<const char*> names) {
  page.open("thead");
  page.open("tr");
  for (const char* name : names) page.element("th", name);
  page.close();
  page.close();
}

std::size_t runNumberOf(const LogDigest& digest, const RunDigest* run) {
  // The number comes from the run's place in the digest's own array, counted from 1. `run` must
  // therefore point into digest.runs(); the address of a copy would give a meaningless number.
  return static_cast<std::size_t>(run - digest.runs().data()) + 1;
}

// The way the motor came to the step, where the log says it, else the way
// of its sweep: "up", "down", "" (it did not move, or no sweep).
std::string wayOf(const LoggedStep& step) {
  // Only an unknown approach falls back on the sweep's way. A motor that stood still or was not
  // seen gives "" even within a sweep, which keeps its deviation out of both the up and the down
  // mean.
  switch (step.approach) {
    case Approach::up:
      return "up";
    case Approach::down:
      return "down";
    case Approach::still:
    case Approach::unseen:
      return "";
    case Approach::unknown:
      return step.pass;
  }
  return step.pass;
}

// "▲ up", "▼ down", "– did not move", "? not seen" (no reading before the
// step showed where it came from), or the sweep's way where the log does
// not say how the motor came.
std::string approachText(const LoggedStep& step) {
  switch (step.approach) {
    case Approach::up:
      return "\u25B2 up";
    case Approach::down:
      return "\u25BC down";
    case Approach::still:
      return "\u2013 did not move";
    case Approach::unseen:
      return "? not seen";
    case Approach::unknown:
      return step.pass.empty() ? "" : "sweep " + step.pass;
  }
  return "";
}

}  // namespace

std::string verdictWord(std::string_view verdict) {
  if (verdict.empty()) return "NONE RECORDED";
  std::string word;
  // Only the ASCII letters a to z are changed, whatever the locale; any other byte of a verdict
  // read from the log stays as it is.
  for (char c : verdict) word += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return word;
}

// Only a name from the known list gets into the class attribute. An empty verdict, or a word the
// log made up, gives "verdict-none" and so cannot bring in a class of its own.
std::string verdictClass(std::string_view verdict) {
  for (std::string_view known : kVerdicts)
    if (known == verdict) return "verdict-" + std::string(known);
  return "verdict-none";
}

std::string stepsText(const RunDigest& run) {
  // A run without a plan is measured against itself, as in "10 of 10 steps run"; with a plan of 12
  // steps the same run reads "10 of 12 steps run".
  std::string text = std::to_string(run.steps) + " of " +
                     std::to_string(run.plan ? run.plan->planned : run.steps) + " steps run";
  std::string counts;
  // Going through the known verdicts, not the run's map, gives the order from best to worst. A
  // verdict outside the list is not named here, so the counts may add up to less than the steps.
  for (std::string_view verdict : kVerdicts) {
    if (!run.verdicts.count(std::string(verdict))) continue;
    counts += (counts.empty() ? ": " : ", ") + std::to_string(verdictCount(run, verdict)) + " " +
              std::string(verdict);
  }
  text += counts;
  if (run.retried > 0)
    text += "; " + counted(run.retried, "step") + " retried, " + std::to_string(run.passedOnRetry) +
            " of them passed only on a retry";
  // The returns from here on go from the least known end to the most. Without an end there is
  // nothing more to tell, and an end without a verdict tells its signal at most: the failure and
  // the lost text below are reached only when a verdict was recorded.
  if (!run.end) return text + "; no end recorded (the run may still go on, or was killed hard)";
  if (run.end->verdict.empty()) {
    if (run.end->signal != 0) return text + "; ended by signal " + std::to_string(run.end->signal);
    return text + "; its end records no verdict";
  }
  if (run.contradictsVerdict) text += "; its end says " + run.end->verdict + ", which its steps contradict";
  if (run.end->failureNumber != 0)
    text += "; failure " + std::to_string(run.end->failureNumber) + ": " + glyphsOf(run.end->failureText);
  if (run.end->signal != 0) text += "; stopped by signal " + std::to_string(run.end->signal);
  if (!run.end->lost.empty()) text += "; " + run.end->lost;
  return text;
}

std::string unitName(const RunDigest& run) {
  if (!run.unit) return "";
  return "unit " + std::to_string(run.unit->number);
}

void writeDeviceCell(MarkupWriter& page, const std::string& device) {
  // A name of up to this many bytes stands whole; a longer one (a hostile
  // log's) keeps its two ends, cut where no character is.
  constexpr std::size_t kLongest = 48, kEnd = 22;
  if (device.size() <= kLongest) {
    page.element("td", {{"class", "data device"}}, device);
    return;
  }
  auto isContinuation = [&](std::size_t at) {
    // In UTF-8 each byte of a character after its first has the form 10xxxxxx, which is what the
    // mask tests; a cut just before such a byte would split the character.
    return (static_cast<unsigned char>(device[at]) & 0xC0) == 0x80;
  };
  // For a name of 60 bytes the cuts start at 22 and 38. The head's moves back and the tail's
  // forward, so the kept ends can only get shorter and never overlap, and the title attribute
  // still carries the whole name.
  std::size_t head = kEnd, tail = device.size() - kEnd;
  while (head > 0 && isContinuation(head)) --head;
  while (tail < device.size() && isContinuation(tail)) ++tail;
  page.element("td", {{"class", "data device"}, {"title", device}},
               device.substr(0, head) + "\u2026" + device.substr(tail));
}

std::string identityText(const RunDigest& run) {
  std::string text;
  for (const auto& [key, value] : run.identity)
    text += (text.empty() ? "" : ", ") + key + " " + glyphsOf(value);
  return text;
}

std::string runAnchor(std::size_t runNumber) { return "run-" + std::to_string(runNumber); }

void SetpointTally::add(const LoggedStep& step) {
  // The plan step is part of the key: the same setpoint in two [[step]] entries is tallied apart,
  // since each may be run under other conditions of the plan.
  const std::pair<int, std::string> key{step.planStep, step.setpoint};
  auto at = index_.find(key);
  if (at == index_.end()) {
    // The bound is on new setpoints only. Once it is reached, steps at setpoints already known are
    // still tallied in full, and the rest are just counted for the row that says what is left out.
    if (groups_.size() == kMostSetpoints) {
      ++stepsLeftOut_;
      return;
    }
    // The index holds a place in groups_, not a pointer, because the vector may move its groups as
    // it grows. The size is taken before the new group is added, so it is that group's place.
    at = index_.emplace(key, groups_.size()).first;
    groups_.emplace_back();
    groups_.back().figures.planStep = step.planStep;
    groups_.back().figures.setpoint = step.setpoint;
  }
  Group& group = groups_[at->second];
  // Counted ahead of the check on the acknowledgement, so `steps` includes refused and unanswered
  // ones, while the figures below come from acknowledged steps alone.
  ++group.figures.steps;
  // A setpoint the unit refused is not where the motor went: how far its
  // reading is from it says nothing of the unit's accuracy.
  if (!step.acknowledged.value_or(false)) return;
  if (step.deviation) {
    const long long deviation = *step.deviation;
    ++group.figures.deviations;
    group.sum += static_cast<long double>(deviation);
    // Each factor is converted before the multiplication: a deviation of 4000000000 squared is
    // 1.6e19, past what a long long can hold.
    group.squares += static_cast<long double>(deviation) * static_cast<long double>(deviation);
    // Where the way is "", the deviation still counts towards the mean and the spread, but towards
    // neither way.
    const std::string way = wayOf(step);
    if (way == "up") {
      group.upSum += static_cast<double>(deviation);
      ++group.ups;
    }
    if (way == "down") {
      group.downSum += static_cast<double>(deviation);
      ++group.downs;
    }
    // Compared by size, kept with its sign. Only a larger one replaces it, so of -3 followed by +3
    // the -3 stays.
    if (!group.figures.worst || std::llabs(deviation) > std::llabs(*group.figures.worst))
      group.figures.worst = deviation;
  }
  // Settling is tallied apart from the deviation, as a step may have either one without the other.
  // The first time stands in for the missing worst, so max has something to compare with.
  if (step.settleMs) {
    group.settle.add(*step.settleMs);
    group.figures.settleWorst = std::max(group.figures.settleWorst.value_or(*step.settleMs), *step.settleMs);
  }
}

// Works on copies of the groups and leaves the tally as it was, so steps may still be added
// afterwards. The figures come in the order in which the setpoints first appeared.
std::vector<SetpointFigures> SetpointTally::figures() const {
  std::vector<SetpointFigures> figures;
  figures.reserve(groups_.size());
  for (const Group& group : groups_) {
    SetpointFigures one = group.figures;
    const auto count = static_cast<long double>(one.deviations);
    if (one.deviations > 0) one.mean = static_cast<double>(group.sum / count);
    // One deviation has no spread, and the division by count - 1 would be by zero. For 1, 2 and 3
    // the sum is 6 and the squares 14: (14 - 36 / 3) / 2 = 1, a standard deviation of 1.
    if (one.deviations >= 2) {
      // The sample's variance from the sums; exact sums leave no rounding to
      // speak of, and nothing below zero.
      long double spread = (group.squares - group.sum * group.sum / count) / (count - 1);
      one.standardDeviation = static_cast<double>(std::sqrt(std::max<long double>(spread, 0)));
    }
    one.settled = group.settle.size();
    one.settleMedian = group.settle.median();
    // The mean on the way down less the mean on the way up: +4 and +1 give +3. With steps from one
    // way only there is nothing to compare, and the figure stays absent.
    if (group.ups > 0 && group.downs > 0)
      one.upDown =
          group.downSum / static_cast<double>(group.downs) - group.upSum / static_cast<double>(group.ups);
    figures.push_back(std::move(one));
  }
  return figures;
}

std::vector<SetpointFigures> setpointFigures(const LoggedRun& run) {
  SetpointTally tally;
  for (const LoggedStep& step : run.steps) tally.add(step);
  return tally.figures();
}

namespace {

// A row of the table of verdicts: a run on a unit alone, or a bench.
struct VerdictRow {
  // Exactly one of `run` and `bench` is set, and writeVerdictRow tells the two kinds apart by
  // `bench`. Both point into the digest, which has to outlive the rows.
  const RunDigest* run = nullptr;
  const BenchDigest* bench = nullptr;
  std::size_t benchNumber = 0;
  std::string verdict;
};

std::vector<VerdictRow> verdictRowsOf(const LogDigest& digest) {
  std::vector<VerdictRow> rows;
  // A bench gets a single row, at the place of the first of its runs that has a plan; this marks
  // the benches already written so that its other runs add none.
  std::vector<bool> benchDone(digest.benches().size());
  for (const RunDigest& run : digest.runs()) {
    if (!run.plan) continue;
    if (const BenchDigest* bench = digest.benchOf(run)) {
      const auto place = static_cast<std::size_t>(bench - digest.benches().data());
      if (benchDone[place]) continue;
      benchDone[place] = true;
      const auto number = static_cast<std::size_t>(bench - digest.benches().data()) + 1;
      std::string worst(verdictName(Verdict::pass));
      for (std::size_t unit : bench->runs) {
        std::string verdict = shownVerdict(digest.runs()[unit]);
        // A unit without a verdict weighs as an error, so a bench cannot look passed while the
        // outcome of one of its units is unknown.
        if (verdict.empty()) verdict = verdictName(Verdict::error);
        if (verdictRank(verdict) > verdictRank(worst)) worst = verdict;
      }
      rows.push_back({nullptr, bench, number, worst});
      continue;
    }
    // A run on its own keeps an empty verdict empty, and its cell then reads "NONE RECORDED".
    rows.push_back({&run, nullptr, 0, shownVerdict(run)});
  }
  return rows;
}

// The unit in a word: its serial, else its station; its run's head has the rest.
std::string shortIdentityOf(const RunDigest& run) {
  // The keys are the outer loop, so a serial wins over a station even where the run's identity
  // lists the station first.
  for (std::string_view key : {cycle_log::field::serial, cycle_log::field::station})
    for (const auto& [name, value] : run.identity)
      if (name == key) return glyphsOf(value);
  return "";
}

// Both kinds of row must fill the same columns as the headings writeVerdicts chose, seven with
// `identities` and six without. A bench puts its count of units where a run has its device.
void writeVerdictRow(MarkupWriter& page, const LogDigest& digest, const VerdictRow& row, bool identities) {
  page.open("tr");
  if (row.bench) {
    // The first run stands for the whole bench in the plan and start time columns, so the bench
    // must hold at least one run.
    const RunDigest& first = digest.runs()[row.bench->runs.front()];
    const std::string id = std::to_string(row.benchNumber);
    const std::string plan = first.plan ? first.plan->name : "";
    page.open("td", {{"class", "what"}});
    // Benches numbered past this bound are named without a link; a run without detail is treated
    // the same way below.
    if (row.benchNumber <= LogDigest::kMostComparedBenches)
      page.element("a", {{"href", "#bench-" + id}}, "bench " + id);
    else
      page.text("bench " + id);
    page.close();
    page.element("td", plan);
    page.element("td", {{"class", "n"}}, counted(row.bench->runs.size(), "unit"));
    if (identities) page.element("td", "");
    page.element("td", {{"class", "when"}}, first.time);
    page.element("td", {{"class", verdictClass(row.verdict)}, {"id", "verdict-bench-" + id}},
                 verdictWord(row.verdict));
    // The map sorts by the verdict's name, not by its rank. A unit without a verdict is counted as
    // "none recorded" here, though it weighed as an error in the bench's own verdict, as in
    // "units: 1 none recorded, 3 pass".
    std::map<std::string, std::size_t> units;
    for (std::size_t unit : row.bench->runs) {
      const std::string verdict = shownVerdict(digest.runs()[unit]);
      ++units[verdict.empty() ? "none recorded" : verdict];
    }
    std::string counts;
    for (const auto& [verdict, count] : units)
      counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + verdict;
    page.element("td", "units: " + counts);
    page.close();
    return;
  }
  const RunDigest& run = *row.run;
  const std::size_t number = runNumberOf(digest, &run);
  page.open("td", {{"class", "what"}});
  if (run.detail)
    page.element("a", {{"href", "#" + runAnchor(number)}}, "run " + std::to_string(number));
  else
    page.text("run " + std::to_string(number));
  page.close();
  page.element("td", run.plan->name);
  writeDeviceCell(page, run.device);
  if (identities) page.element("td", {{"class", "data"}}, shortIdentityOf(run));
  page.element("td", {{"class", "when"}}, run.time);
  page.element("td", {{"class", verdictClass(row.verdict)}, {"id", "verdict-run-" + std::to_string(number)}},
               verdictWord(row.verdict));
  page.element("td", stepsText(run));
  page.close();
}

}  // namespace

void writeVerdicts(MarkupWriter& page, const LogDigest& digest) {
  const std::vector<VerdictRow> rows = verdictRowsOf(digest);
  // No run had a plan, so there is no verdict to give: the whole section is left away, not just
  // the table.
  if (rows.empty()) return;
  std::string worst(verdictName(Verdict::pass));
  std::size_t plans = 0;
  bool identities = false;
  // The overall verdict is taken over the runs, not over the rows, so the number in its text
  // counts each unit of a bench. One identity among these runs is enough to give the whole table
  // its unit column.
  for (const RunDigest& run : digest.runs()) {
    if (!run.plan) continue;
    ++plans;
    identities = identities || !run.identity.empty();
    std::string verdict = shownVerdict(run);
    if (verdict.empty()) verdict = verdictName(Verdict::error);
    if (verdictRank(verdict) > verdictRank(worst)) worst = verdict;
  }
  page.open("section", {{"class", "verdicts"}});
  page.element("h2", "Verdict");
  std::string overall = verdictWord(worst);
  if (plans > 1) overall += " (the worst of " + std::to_string(plans) + " runs of a plan)";
  page.element("p", {{"class", "verdict " + verdictClass(worst)}, {"id", "verdict"}}, overall);
  const std::vector<std::size_t> shown =
      placesWorthPrinting(rows.size(), [&](std::size_t i) { return !passed(rows[i].verdict); });
  if (shown.size() < rows.size())
    page.element("p", {{"class", "left-out"}},
                 "Of the " + std::to_string(rows.size()) +
                     " runs and benches this table holds the first and the last " +
                     std::to_string(KeptRows<int>::kEnds) + " and the first " +
                     std::to_string(KeptRows<int>::kMostMarked) + " that did not pass.");
  page.open("table", {{"class", "verdicts"}});
  if (identities)
    headings(page, {"run", "plan", "device", "unit", "started", "verdict", "steps"});
  else
    headings(page, {"run", "plan", "device", "started", "verdict", "steps"});
  page.open("tbody");
  // `next` is the row that would follow if none were left out. With rows 0, 1 and 5 shown of 8,
  // reaching 5 while `next` is 2 writes "3 rows left out", and the 2 after the last shown row are
  // told once the loop is over.
  std::size_t next = 0;
  // Must match the number of headings above, or the left out rows would not span the table.
  const std::size_t columns = identities ? 7 : 6;
  for (std::size_t i : shown) {
    if (i > next) writeLeftOutRow(page, counted(i - next, "row") + " left out", columns);
    next = i + 1;
    writeVerdictRow(page, digest, rows[i], identities);
  }
  if (rows.size() > next) writeLeftOutRow(page, counted(rows.size() - next, "row") + " left out", columns);
  page.close();
  page.close();
  page.close();
}

void writePlanHead(MarkupWriter& page, const RunDigest& run, std::size_t runNumber) {
  const LoggedPlan& plan = *run.plan;
  const std::string verdict = shownVerdict(run);
  page.element("p", {{"class", "verdict " + verdictClass(verdict)}},
               "Verdict " + verdictWord(verdict) + ": " + stepsText(run) + ".");
  for (const std::string& said : run.contradictions)
    page.element("p", {{"class", "contradiction"}}, "The log contradicts itself: " + said + ".");
  page.open("table", {{"class", "plan"}, {"id", "plan-" + std::to_string(runNumber)}});
  row(page, "plan", plan.name);
  row(page, "file", plan.file, true);
  row(page, "SHA-256", plan.sha256, true);
  row(page, "steps planned", std::to_string(plan.planned));
  row(page, "run", run.id, true);
  if (run.unit) row(page, "bench", run.unit->bench, true);
  // Identity values are the unit's bytes and go through glyphsOf, while the plan's own entries
  // below are written as the text they are.
  for (const auto& [key, value] : run.identity) {
    page.open("tr", {{"class", "identity"}});
    page.element("th", key);
    page.element("td", {{"class", "data"}}, glyphsOf(value));
    page.close();
  }
  for (const auto& [key, value] : plan.meta) {
    page.open("tr");
    page.element("th", key);
    page.element("td", {{"class", "data"}}, value);
    page.close();
  }
  page.close();
}

namespace {

// The step's place in the plan: its [[step]] with its name, the pass over
// it, and which attempt of how many this was (a column only a run with a
// retried step has).
void writeStepRow(MarkupWriter& page, const StepRow& entry, bool attempts, bool details) {
  const LoggedStep& step = entry.step;
  std::string classes = verdictClass(step.verdict);
  if (!entry.last) classes += " earlier-attempt";
  // The comparison with false holds only for an answer that was a refusal. `!step.acknowledged`
  // would instead be true where no answer came, which is not the refusal the plan expected.
  if (step.refusalExpected && step.acknowledged == false) classes += " refused-as-expected";
  page.open("tr", {{"class", classes}});
  page.element("td", {{"class", "n"}}, std::to_string(step.number));
  page.element("td", {{"class", "n"}},
               std::to_string(step.planStep) + (step.name.empty() ? "" : " " + step.name));
  page.element("td", {{"class", "n"}}, std::to_string(step.repeat));
  page.element("td", {{"class", "approach"}}, approachText(step));
  if (attempts)
    page.element(
        "td", {{"class", "attempt"}},
        entry.attempts > 1 ? std::to_string(step.attempt) + " of " + std::to_string(entry.attempts) : "");
  page.element("td", {{"class", "data"}}, glyphsOf(step.setpoint));
  page.element("td", acknowledgementOf(step));
  page.element("td", {{"class", "data"}}, step.reading.empty() ? "-" : glyphsOf(step.reading));
  page.element("td", {{"class", "n"}},
               step.deviation ? signedNumber(static_cast<double>(*step.deviation)) : "-");
  // A whole tolerance is shown without places, any other with two: 2 gives "±2" and 2.5 gives
  // "±2.50".
  std::string tolerance =
      "\u00B1" + number(step.tolerance, step.tolerance == std::floor(step.tolerance) ? 0 : 2);
  page.element("td", {{"class", "n"}}, tolerance);
  page.element("td", {{"class", "n"}}, orDash(step.settleMs));
  page.element("td", {{"class", "n"}}, number(step.stepMs, 0));
  std::string verdict = verdictWord(step.verdict);
  // An attempt that was followed by another is marked as retried whatever its verdict; "on a
  // retry" goes only to a last attempt that passed after earlier ones.
  if (!entry.last) verdict += " (retried)";
  if (entry.last && entry.attempts > 1 && passed(step.verdict)) verdict += " on a retry";
  page.element("td", {{"class", "verdict"}}, verdict);
  page.open("td", {{"class", "why"}});
  page.text(step.reasonText);
  if (details) writeStepDetails(page, step);
  page.close();
  page.close();
}

// With `gaps`, `rows` are part of a sequence of `count` rows: their places tell where some are
// missing, and readings may be opened. Without it they are a mere selection, so neither left out
// rows nor readings are written, and `count` has no effect.
void writeStepTable(MarkupWriter& page, const RunDigest& run,
                    const std::vector<const KeptRows<StepRow>::Entry*>& rows, std::size_t count, bool gaps,
                    const std::string& tableClass, const std::string& id) {
  const bool attempts = run.retried > 0;
  // A table of few enough rows opens every row to its readings; a longer one opens only those
  // marked to be looked at, which keeps the page's size in bounds.
  const bool everyRow = gaps && count <= RunDetail::kMostRowsDetailed;
  // The four headings before the attempt and the nine after it, plus the attempt itself where a
  // step was retried. writeStepRow writes its cells in this same order, so a new column has to be
  // added in all three places.
  const std::size_t columns = attempts ? 14 : 13;
  page.open("table", {{"class", tableClass}, {"id", id}});
  page.open("thead");
  page.open("tr");
  for (const char* name : {"step", "[[step]]", "repeat", "approach"}) page.element("th", name);
  if (attempts) page.element("th", "attempt");
  for (const char* name : {"setpoint", "ack", "reading", "deviation", "tolerance", "settle ms", "step ms",
                           "verdict", "why, and the readings"})
    page.element("th", name);
  page.close();
  page.close();
  page.open("tbody");
  std::size_t next = 0;  // the place the next row would have if none were left out
  for (const auto* entry : rows) {
    if (gaps && entry->place > next) writeLeftOutRow(page, entry->place - next, "row", columns);
    next = entry->place + 1;
    writeStepRow(page, entry->row, attempts, gaps && (everyRow || entry->row.lookAt));
  }
  if (gaps && count > next) writeLeftOutRow(page, count - next, "row", columns);
  page.close();
  page.close();
}

// This many of the rows to look at go ahead of the charts, without their
// readings: the table of steps below has every one of them.
constexpr std::size_t kMostAheadOfTheCharts = 10;

}  // namespace

void writeStepsToLookAt(MarkupWriter& page, const RunDigest& run, std::size_t runNumber) {
  const KeptRows<StepRow>& steps = run.detail->steps;
  // The count covers all rows to look at, while lookFirst() may hold fewer of them, so what is
  // shown is bounded by both the kept rows and the limit. With 25 counted and at least 10 kept,
  // the heading says 25 and names the first 10.
  const std::size_t count = steps.lookFirstCount();
  if (count == 0) {
    page.element("p", {{"class", "look-first"}}, "Every step passed at its first attempt.");
    return;
  }
  const auto& kept = steps.lookFirst();
  const std::size_t shown = std::min(kept.size(), kMostAheadOfTheCharts);
  std::string heading =
      counted(count, "row") + " to look at: a step that did not pass, or passed only on a retry";
  if (shown < count)
    heading += "; the first " + std::to_string(shown) + " of them, the table of steps has them all";
  page.element("h3", heading);
  std::vector<const KeptRows<StepRow>::Entry*> rows;
  // Pointers into the run's kept rows, not copies; they are used only while the run is at hand.
  for (std::size_t i = 0; i < shown; ++i) rows.push_back(&kept[i]);
  writeStepTable(page, run, rows, count, false, "plan-steps look-first",
                 "look-first-" + std::to_string(runNumber));
}

void writePlanSteps(MarkupWriter& page, const RunDigest& run, std::size_t runNumber) {
  const std::string runId = std::to_string(runNumber);
  page.element("h3", "Per setpoint, over the repeats and the ways the motor came");
  page.open("table", {{"class", "setpoint-figures"}, {"id", "setpoint-figures-" + runId}});
  headings(page, {"[[step]]", "setpoint", "steps", "mean deviation", "standard deviation", "worst deviation",
                  "settled", "settle median ms", "settle worst ms", "up/down difference"});
  page.open("tbody");
  // Stands in where the run has no tally, so the table is still written, with its headings and no
  // rows.
  const SetpointTally empty;
  const SetpointTally& tally = run.setpoints ? *run.setpoints : empty;
  for (const SetpointFigures& figures : tally.figures()) {
    page.open("tr", {{"data-setpoint", glyphsOf(figures.setpoint)}});
    page.element("td", {{"class", "n"}}, std::to_string(figures.planStep));
    page.element("td", {{"class", "data"}}, glyphsOf(figures.setpoint));
    page.element("td", {{"class", "n"}}, std::to_string(figures.steps));
    page.element("td", {{"class", "n mean"}}, figures.mean ? signedNumber(*figures.mean, 1) : "-");
    page.element("td", {{"class", "n sd"}}, orDash(figures.standardDeviation, 2));
    page.element("td", {{"class", "n worst"}},
                 figures.worst ? signedNumber(static_cast<double>(*figures.worst)) : "-");
    // Set against all steps at the setpoint, including refused ones, so "3 of 5" may mean that two
    // never settled or were never accepted.
    page.element("td", {{"class", "n"}},
                 std::to_string(figures.settled) + " of " + std::to_string(figures.steps));
    page.element("td", {{"class", "n"}}, orDash(figures.settleMedian));
    page.element("td", {{"class", "n"}}, orDash(figures.settleWorst));
    page.element("td", {{"class", "n updown"}}, figures.upDown ? signedNumber(*figures.upDown, 1) : "-");
    page.close();
  }
  // These steps are missing from the figures only; the row spans the ten columns headed above.
  if (tally.stepsLeftOut() > 0)
    writeLeftOutRow(page,
                    counted(tally.stepsLeftOut(), "step") + " at setpoints past the first " +
                        std::to_string(SetpointTally::kMostSetpoints) + " left out",
                    10);
  page.close();
  page.close();

  const KeptRows<StepRow>& steps = run.detail->steps;
  page.element("h3", "Steps, every attempt of each");
  if (!steps.whole())
    page.element("p", {{"class", "left-out"}},
                 "Of the " + std::to_string(steps.count()) + " rows this table holds the first " +
                     std::to_string(KeptRows<StepRow>::kEnds) + ", the last " +
                     std::to_string(KeptRows<StepRow>::kEnds) +
                     " and those of steps with any verdict but pass or retried (" +
                     std::to_string(steps.markedCount()) + ", of which the first " +
                     std::to_string(KeptRows<StepRow>::kMostMarked) + " of either kind are kept).");
  // The same bound by which writeStepTable decides whether to open every row; the two must change
  // together, or this note would not fit the table below it.
  if (steps.count() > RunDetail::kMostRowsDetailed)
    page.element("p", {{"class", "left-out"}},
                 "Of more than " + std::to_string(RunDetail::kMostRowsDetailed) +
                     " rows, those to look at open to their readings; the others show their reason alone.");
  writeStepTable(page, run, steps.rows(), steps.count(), true, "plan-steps", "plan-steps-" + runId);
}

}  // namespace mkq::report
