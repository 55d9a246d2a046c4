#include "report/plan_sections.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/hex.h"
#include "common/verdict.h"
#include "report/log_digest.h"
#include "report/page_text.h"

namespace mkq::report {
namespace {

std::string orDash(const std::optional<double>& value, int decimals = 0) {
  return value ? number(*value, decimals) : "-";
}

// The verdicts from best to worst, as the log names them; a run that has
// none recorded counts as an error, since a lost result is never a pass.
constexpr const auto& kVerdicts = kVerdictNames;

std::size_t rankOf(std::string_view verdict) {
  return static_cast<std::size_t>(verdictNamed(verdict).value_or(Verdict::error));
}

std::string verdictOf(const RunDigest& run) {
  if (!run.end || run.end->verdict.empty()) return "";
  return run.end->verdict;
}

std::string verdictWord(std::string_view verdict) {
  if (verdict.empty()) return "NONE RECORDED";
  std::string word;
  for (char c : verdict) word += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return word;
}

std::string verdictClass(std::string_view verdict) {
  for (std::string_view known : kVerdicts)
    if (known == verdict) return "verdict-" + std::string(known);
  return "verdict-none";
}

// The worst of some runs' verdicts, a run without one counted as an error.
std::string worstOf(const std::vector<const RunDigest*>& runs) {
  std::string worst(verdictName(Verdict::pass));
  for (const RunDigest* run : runs) {
    std::string verdict = verdictOf(*run);
    if (verdict.empty()) verdict = verdictName(Verdict::error);
    if (rankOf(verdict) > rankOf(worst)) worst = verdict;
  }
  return worst;
}

std::size_t verdictCount(const RunDigest& run, std::string_view verdict) {
  auto found = run.verdicts.find(std::string(verdict));
  return found == run.verdicts.end() ? 0 : found->second;
}

// "12 of 12 steps run: 10 pass, 1 marginal, 1 fail", and why the run ended
// where that is not plain.
std::string stepsText(const RunDigest& run) {
  std::string text = std::to_string(run.steps.count()) + " of " +
                     std::to_string(run.plan ? run.plan->planned : run.steps.count()) + " steps run";
  std::string counts;
  for (std::string_view verdict : kVerdicts) {
    if (!run.verdicts.count(std::string(verdict))) continue;
    counts += (counts.empty() ? ": " : ", ") + std::to_string(verdictCount(run, verdict)) + " " +
              std::string(verdict);
  }
  text += counts;
  if (!run.end) return text + "; no end recorded (the run may still go on, or was killed hard)";
  if (run.end->verdict.empty()) {
    if (run.end->signal != 0) return text + "; ended by signal " + std::to_string(run.end->signal);
    return text + "; its end records no verdict";
  }
  if (run.end->failureNumber != 0)
    text += "; failure " + std::to_string(run.end->failureNumber) + ": " + glyphsOf(run.end->failureText);
  if (run.end->signal != 0) text += "; stopped by signal " + std::to_string(run.end->signal);
  if (!run.end->lost.empty()) text += "; " + run.end->lost;
  return text;
}

std::string acknowledgementOf(const LoggedStep& step) {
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

void headings(MarkupWriter& page, std::initializer_list<const char*> names) {
  page.open("thead");
  page.open("tr");
  for (const char* name : names) page.element("th", name);
  page.close();
  page.close();
}

// The runs of each bench, its units in the order of their numbers; the
// benches in the order the log first names them.
std::vector<std::pair<std::string, std::vector<const RunDigest*>>> benchesOf(const LogDigest& digest) {
  std::vector<std::pair<std::string, std::vector<const RunDigest*>>> benches;
  for (const RunDigest& run : digest.runs()) {
    if (!run.unit) continue;
    auto bench = std::find_if(benches.begin(), benches.end(),
                              [&](const auto& known) { return known.first == run.unit->bench; });
    if (bench == benches.end()) bench = benches.insert(benches.end(), {run.unit->bench, {}});
    bench->second.push_back(&run);
  }
  for (auto& [id, runs] : benches)
    std::stable_sort(runs.begin(), runs.end(), [](const RunDigest* a, const RunDigest* b) {
      return a->unit->number < b->unit->number;
    });
  return benches;
}

std::size_t runNumberOf(const LogDigest& digest, const RunDigest* run) {
  return static_cast<std::size_t>(run - digest.runs().data()) + 1;
}

}  // namespace

void SetpointTally::add(const LoggedStep& step) {
  const std::pair<int, std::string> key{step.planStep, step.setpoint};
  auto at = index_.find(key);
  if (at == index_.end()) {
    if (groups_.size() == kMostSetpoints) {
      ++stepsLeftOut_;
      return;
    }
    at = index_.emplace(key, groups_.size()).first;
    groups_.emplace_back();
    groups_.back().figures.planStep = step.planStep;
    groups_.back().figures.setpoint = step.setpoint;
  }
  Group& group = groups_[at->second];
  ++group.figures.steps;
  // A setpoint the unit refused is not where the motor went: how far its
  // reading is from it says nothing of the unit's accuracy.
  if (!step.acknowledged.value_or(false)) return;
  if (step.deviation) {
    const long long deviation = *step.deviation;
    ++group.figures.deviations;
    group.sum += static_cast<long double>(deviation);
    group.squares += static_cast<long double>(deviation) * static_cast<long double>(deviation);
    if (step.pass == "up") {
      group.upSum += static_cast<double>(deviation);
      ++group.ups;
    }
    if (step.pass == "down") {
      group.downSum += static_cast<double>(deviation);
      ++group.downs;
    }
    if (!group.figures.worst || std::llabs(deviation) > std::llabs(*group.figures.worst))
      group.figures.worst = deviation;
  }
  if (step.settleMs) {
    group.settle.add(*step.settleMs);
    group.figures.settleWorst = std::max(group.figures.settleWorst.value_or(*step.settleMs), *step.settleMs);
  }
}

std::vector<SetpointFigures> SetpointTally::figures() const {
  std::vector<SetpointFigures> figures;
  figures.reserve(groups_.size());
  for (const Group& group : groups_) {
    SetpointFigures one = group.figures;
    const auto count = static_cast<long double>(one.deviations);
    if (one.deviations > 0) one.mean = static_cast<double>(group.sum / count);
    if (one.deviations >= 2) {
      // The sample's variance from the sums; exact sums leave no rounding to
      // speak of, and nothing below zero.
      long double spread = (group.squares - group.sum * group.sum / count) / (count - 1);
      one.standardDeviation = static_cast<double>(std::sqrt(std::max<long double>(spread, 0)));
    }
    one.settled = group.settle.size();
    one.settleMedian = group.settle.median();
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

std::string unitName(const RunDigest& run) {
  if (!run.unit) return "";
  return "unit " + std::to_string(run.unit->number);
}

void writeVerdicts(MarkupWriter& page, const LogDigest& digest) {
  std::vector<const RunDigest*> plans;
  bool units = false;
  for (const RunDigest& run : digest.runs()) {
    if (!run.plan) continue;
    plans.push_back(&run);
    units = units || run.unit;
  }
  if (plans.empty()) return;
  const std::string worst = worstOf(plans);
  page.open("section", {{"class", "verdicts"}});
  page.element("h2", "Verdict");
  std::string overall = verdictWord(worst);
  if (plans.size() > 1) overall += " (the worst of " + std::to_string(plans.size()) + " runs of a plan)";
  page.element("p", {{"class", "verdict " + verdictClass(worst)}, {"id", "verdict"}}, overall);
  page.open("table", {{"class", "verdicts"}});
  page.open("thead");
  page.open("tr");
  page.element("th", "run");
  page.element("th", "plan");
  if (units) page.element("th", "unit");
  for (const char* heading : {"device", "started", "verdict", "steps"}) page.element("th", heading);
  page.close();
  page.close();
  page.open("tbody");
  for (const RunDigest* run : plans) {
    const std::string verdict = verdictOf(*run);
    const std::string number = std::to_string(runNumberOf(digest, run));
    page.open("tr");
    page.element("td", {{"class", "n"}}, number);
    page.element("td", run->plan->name);
    if (units) page.element("td", unitName(*run));
    page.element("td", {{"class", "data"}}, run->device);
    page.element("td", run->time);
    page.element("td", {{"class", verdictClass(verdict)}, {"id", "verdict-run-" + number}},
                 verdictWord(verdict));
    page.element("td", stepsText(*run));
    page.close();
  }
  page.close();
  page.close();
  page.close();
}

namespace {

using BenchRuns = std::vector<const RunDigest*>;
using SetpointKey = std::pair<int, std::string>;  // the [[step]] and the setpoint sent

// The bench's heading and its worst verdict, with every unit that did not
// simply pass.
void writeBenchVerdict(MarkupWriter& page, const std::string& id, const std::string& bench,
                       const BenchRuns& runs) {
  page.element("h2", "Bench " + bench + ": " + counted(runs.size(), "unit") + " run together");
  const std::string worst = worstOf(runs);
  std::string which;
  for (const RunDigest* run : runs) {
    const std::string verdict = verdictOf(*run);
    if (verdict == verdictName(Verdict::pass)) continue;
    which +=
        (which.empty() ? ": " : ", ") + unitName(*run) + " " + (verdict.empty() ? "none recorded" : verdict);
  }
  page.element("p", {{"class", "verdict " + verdictClass(worst)}, {"id", "bench-" + id + "-verdict"}},
               verdictWord(worst) + which);
}

// The units' verdicts in one table, a row each.
void writeBenchVerdicts(MarkupWriter& page, const LogDigest& digest, const std::string& id,
                        const BenchRuns& runs) {
  page.open("table", {{"class", "bench-verdicts"}, {"id", "bench-verdicts-" + id}});
  headings(page,
           {"unit", "device", "run", "verdict", "pass", "marginal", "fail", "error", "aborted", "steps run"});
  page.open("tbody");
  for (const RunDigest* run : runs) {
    const std::string verdict = verdictOf(*run);
    page.open("tr", {{"data-unit", std::to_string(run->unit->number)}});
    page.element("td", {{"class", "n"}}, std::to_string(run->unit->number));
    page.element("td", {{"class", "data"}}, run->device);
    page.element("td", {{"class", "n"}}, std::to_string(runNumberOf(digest, run)));
    page.element("td", {{"class", "verdict " + verdictClass(verdict)}}, verdictWord(verdict));
    for (std::string_view counted : kVerdicts)
      page.element("td", {{"class", "n " + std::string(counted)}},
                   std::to_string(verdictCount(*run, counted)));
    page.element("td", {{"class", "n"}},
                 std::to_string(run->steps.count()) + " of " +
                     std::to_string(run->plan ? run->plan->planned : run->steps.count()));
    page.close();
  }
  page.close();
  page.close();
}

// Each unit's figures by setpoint, and the setpoints in the order the units
// first sent them.
struct BenchFigures {
  std::vector<SetpointKey> setpoints;
  std::vector<std::map<SetpointKey, SetpointFigures>> units;  // as the runs
  const SetpointFigures* find(std::size_t unit, const SetpointKey& key) const {
    auto found = units[unit].find(key);
    return found == units[unit].end() ? nullptr : &found->second;
  }
};

BenchFigures benchFiguresOf(const BenchRuns& runs) {
  BenchFigures figures;
  figures.units.resize(runs.size());
  for (std::size_t u = 0; u < runs.size(); ++u) {
    for (SetpointFigures& one : runs[u]->setpoints.figures()) {
      SetpointKey key{one.planStep, one.setpoint};
      if (std::find(figures.setpoints.begin(), figures.setpoints.end(), key) == figures.setpoints.end())
        figures.setpoints.push_back(key);
      figures.units[u].emplace(key, std::move(one));
    }
  }
  return figures;
}

// The head of the table per setpoint: two columns for each unit.
void writeBenchSetpointHeadings(MarkupWriter& page, const BenchRuns& runs) {
  page.open("thead");
  page.open("tr");
  page.element("th", {{"rowspan", "2"}}, "[[step]]");
  page.element("th", {{"rowspan", "2"}}, "setpoint");
  for (const RunDigest* run : runs) {
    page.open("th", {{"colspan", "2"}});
    page.text(unitName(*run) + " ");
    page.element("span", {{"class", "data"}}, run->device);
    page.close();
  }
  page.close();
  page.open("tr");
  for (std::size_t u = 0; u < runs.size(); ++u) {
    page.element("th", "deviation");
    page.element("th", "settle ms");
  }
  page.close();
  page.close();
}

// One setpoint's row: each unit's mean deviation, the unit furthest off
// standing out, and its median settle time.
void writeBenchSetpointRow(MarkupWriter& page, const BenchRuns& runs, const BenchFigures& figures,
                           const SetpointKey& key) {
  page.open("tr", {{"data-plan-step", std::to_string(key.first)}, {"data-setpoint", glyphsOf(key.second)}});
  page.element("td", {{"class", "n"}}, std::to_string(key.first));
  page.element("td", {{"class", "data"}}, glyphsOf(key.second));
  double furthest = 0;
  for (std::size_t u = 0; u < runs.size(); ++u)
    if (const SetpointFigures* one = figures.find(u, key); one && one->mean)
      furthest = std::max(furthest, std::fabs(*one->mean));
  for (std::size_t u = 0; u < runs.size(); ++u) {
    const std::string unit = std::to_string(runs[u]->unit->number);
    const SetpointFigures* one = figures.find(u, key);
    const bool isFurthest = one && one->mean && furthest > 0 && std::fabs(*one->mean) == furthest;
    page.element("td", {{"class", isFurthest ? "n deviation furthest" : "n deviation"}, {"data-unit", unit}},
                 one && one->mean ? signedNumber(*one->mean, 1) : "-");
    page.element("td", {{"class", "n settle"}, {"data-unit", unit}}, one ? orDash(one->settleMedian) : "-");
  }
  page.close();
}

// Per setpoint, each unit's deviation and settle time side by side.
void writeBenchSetpoints(MarkupWriter& page, const std::string& id, const BenchRuns& runs) {
  const BenchFigures figures = benchFiguresOf(runs);
  page.element("h3", "Per setpoint, unit beside unit: the mean deviation and the median settle time");
  page.open("table", {{"class", "bench-setpoints"}, {"id", "bench-setpoints-" + id}});
  writeBenchSetpointHeadings(page, runs);
  page.open("tbody");
  for (const SetpointKey& key : figures.setpoints) writeBenchSetpointRow(page, runs, figures, key);
  page.close();
  page.close();
}

}  // namespace

void writeBenches(MarkupWriter& page, const LogDigest& digest) {
  std::size_t benchNumber = 0;
  for (const auto& [bench, runs] : benchesOf(digest)) {
    const std::string id = std::to_string(++benchNumber);
    page.open("section", {{"class", "bench"}, {"id", "bench-" + id}});
    writeBenchVerdict(page, id, bench, runs);
    writeBenchVerdicts(page, digest, id, runs);
    writeBenchSetpoints(page, id, runs);
    page.close();
  }
}

void writePlanHead(MarkupWriter& page, const RunDigest& run, std::size_t runNumber) {
  const LoggedPlan& plan = *run.plan;
  const std::string verdict = verdictOf(run);
  page.element("p", {{"class", "verdict " + verdictClass(verdict)}},
               "Verdict " + verdictWord(verdict) + ": " + stepsText(run) + ".");
  page.open("table", {{"class", "plan"}, {"id", "plan-" + std::to_string(runNumber)}});
  row(page, "plan", plan.name);
  row(page, "file", plan.file, true);
  row(page, "SHA-256", plan.sha256, true);
  row(page, "steps planned", std::to_string(plan.planned));
  for (const auto& [key, value] : plan.meta) {
    page.open("tr");
    page.element("th", key);
    page.element("td", {{"class", "data"}}, value);
    page.close();
  }
  page.close();
}

void writePlanSteps(MarkupWriter& page, const RunDigest& run, std::size_t runNumber) {
  const std::string runId = std::to_string(runNumber);
  page.element("h3", "Per setpoint, over the repeats and both ways of a sweep");
  page.open("table", {{"class", "setpoint-figures"}, {"id", "setpoint-figures-" + runId}});
  headings(page, {"[[step]]", "setpoint", "steps", "mean deviation", "standard deviation", "worst deviation",
                  "settled", "settle median ms", "settle worst ms", "up/down difference"});
  page.open("tbody");
  for (const SetpointFigures& figures : run.setpoints.figures()) {
    page.open("tr", {{"data-setpoint", glyphsOf(figures.setpoint)}});
    page.element("td", {{"class", "n"}}, std::to_string(figures.planStep));
    page.element("td", {{"class", "data"}}, glyphsOf(figures.setpoint));
    page.element("td", {{"class", "n"}}, std::to_string(figures.steps));
    page.element("td", {{"class", "n mean"}}, figures.mean ? signedNumber(*figures.mean, 1) : "-");
    page.element("td", {{"class", "n sd"}}, orDash(figures.standardDeviation, 2));
    page.element("td", {{"class", "n worst"}},
                 figures.worst ? signedNumber(static_cast<double>(*figures.worst)) : "-");
    page.element("td", {{"class", "n"}},
                 std::to_string(figures.settled) + " of " + std::to_string(figures.steps));
    page.element("td", {{"class", "n"}}, orDash(figures.settleMedian));
    page.element("td", {{"class", "n"}}, orDash(figures.settleWorst));
    page.element("td", {{"class", "n updown"}}, figures.upDown ? signedNumber(*figures.upDown, 1) : "-");
    page.close();
  }
  if (run.setpoints.stepsLeftOut() > 0)
    writeLeftOutRow(page,
                    counted(run.setpoints.stepsLeftOut(), "step") + " at setpoints past the first " +
                        std::to_string(SetpointTally::kMostSetpoints) + " left out",
                    10);
  page.close();
  page.close();

  constexpr std::size_t kColumns = 13;
  page.element("h3", "Steps");
  if (!run.steps.whole())
    page.element("p", {{"class", "left-out"}},
                 "Of the " + std::to_string(run.steps.count()) + " steps this table holds the first " +
                     std::to_string(KeptRows<LoggedStep>::kEnds) + ", the last " +
                     std::to_string(KeptRows<LoggedStep>::kEnds) + " and those with any verdict but pass (" +
                     std::to_string(run.steps.markedCount()) + ", of which the first " +
                     std::to_string(KeptRows<LoggedStep>::kMostMarked) + " are kept).");
  page.open("table", {{"class", "plan-steps"}, {"id", "plan-steps-" + runId}});
  headings(page, {"step", "[[step]]", "pass", "setpoint", "ack", "reading", "deviation", "tolerance",
                  "settle ms", "exact ms", "step ms", "verdict", "why"});
  page.open("tbody");
  std::size_t next = 0;  // the place the next row would have if none were left out
  for (const auto* entry : run.steps.rows()) {
    if (entry->place > next) writeLeftOutRow(page, entry->place - next, "step", kColumns);
    next = entry->place + 1;
    const LoggedStep& step = entry->row;
    page.open("tr", {{"class", verdictClass(step.verdict)}});
    page.element("td", {{"class", "n"}}, std::to_string(step.number));
    page.element("td", {{"class", "n"}},
                 std::to_string(step.planStep) + (step.name.empty() ? "" : " " + step.name));
    // Which way a sweep went, and which time over the [[step]] this was.
    page.element("td", {{"class", "pass"}},
                 (step.pass.empty() ? "" : step.pass + " ") + std::to_string(step.repeat));
    page.element("td", {{"class", "data"}}, glyphsOf(step.setpoint));
    page.element("td", acknowledgementOf(step));
    page.element("td", {{"class", "data"}},
                 step.readings.empty() ? "-" : glyphsOf(step.readings.back().reading));
    page.element("td", {{"class", "n"}},
                 step.deviation ? signedNumber(static_cast<double>(*step.deviation)) : "-");
    std::string tolerance =
        "\u00B1" + number(step.tolerance, step.tolerance == std::floor(step.tolerance) ? 0 : 2);
    page.element("td", {{"class", "n"}}, tolerance);
    page.element("td", {{"class", "n"}}, orDash(step.settleMs));
    page.element("td", {{"class", "n"}}, orDash(step.exactMs));
    page.element("td", {{"class", "n"}}, number(step.stepMs, 0));
    page.element("td", {{"class", "verdict"}}, verdictWord(step.verdict));
    page.element("td", {{"class", "why"}}, step.reasonText);
    page.close();
  }
  if (run.steps.count() > next) writeLeftOutRow(page, run.steps.count() - next, "step", kColumns);
  page.close();
  page.close();
}

}  // namespace mkq::report
