#include "report/plan_sections.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

#include "common/cp437.h"
#include "common/hex.h"

namespace mkq::report {
namespace {

// A value as the page shows it; one that rounds to zero is 0, never -0.
std::string number(double value, int decimals = 1) {
  if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0;
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// "+3", "-2", "0": a deviation in counts.
std::string signedNumber(double value, int decimals = 0) {
  std::string text = number(value, decimals);
  if (text.find_first_not_of("0.") != std::string::npos && text.front() != '-') text.insert(0, "+");
  return text;
}

std::string glyphsOf(std::string_view bytes) {
  std::string shown;
  for (unsigned char byte : bytes) shown += cp437Glyph(byte, GlyphEncoding::utf8);
  return shown;
}

std::string orDash(const std::optional<double>& value, int decimals = 0) {
  return value ? number(*value, decimals) : "-";
}

// The verdicts from best to worst, as the log names them; a run that has
// none recorded counts as an error, since a lost result is never a pass.
constexpr std::array<std::string_view, 5> kVerdicts = {"pass", "marginal", "fail", "error", "aborted"};

std::size_t rankOf(std::string_view verdict) {
  for (std::size_t i = 0; i < kVerdicts.size(); ++i)
    if (kVerdicts[i] == verdict) return i;
  return 3;
}

std::string verdictOf(const LoggedRun& run) {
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

// "12 of 12 steps run: 10 pass, 1 marginal, 1 fail", and why the run ended
// where that is not plain.
std::string stepsText(const LoggedRun& run) {
  std::map<std::string, std::size_t> tally;
  for (const LoggedStep& step : run.steps) ++tally[step.verdict];
  std::string text = std::to_string(run.steps.size()) + " of " +
                     std::to_string(run.plan ? run.plan->planned : run.steps.size()) + " steps run";
  std::string counts;
  for (std::string_view verdict : kVerdicts) {
    auto found = tally.find(std::string(verdict));
    if (found == tally.end()) continue;
    counts += (counts.empty() ? ": " : ", ") + std::to_string(found->second) + " " + std::string(verdict);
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

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::optional<double> mean(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (double value : values) sum += value;
  return sum / static_cast<double>(values.size());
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

}  // namespace

std::vector<SetpointFigures> setpointFigures(const LoggedRun& run) {
  struct Collected {
    SetpointFigures figures;
    std::vector<double> deviations, up, down, settle;
  };
  std::vector<Collected> groups;
  std::map<std::pair<int, std::string>, std::size_t> index;
  for (const LoggedStep& step : run.steps) {
    auto [at, added] = index.try_emplace({step.planStep, step.setpoint}, groups.size());
    if (added) {
      groups.emplace_back();
      groups.back().figures.planStep = step.planStep;
      groups.back().figures.setpoint = step.setpoint;
    }
    Collected& group = groups[at->second];
    ++group.figures.steps;
    // A setpoint the unit refused is not where the motor went: how far its
    // reading is from it says nothing of the unit's accuracy.
    if (!step.acknowledged.value_or(false)) continue;
    if (step.deviation) {
      const auto deviation = static_cast<double>(*step.deviation);
      group.deviations.push_back(deviation);
      if (step.pass == "up") group.up.push_back(deviation);
      if (step.pass == "down") group.down.push_back(deviation);
      if (!group.figures.worst || std::llabs(*step.deviation) > std::llabs(*group.figures.worst))
        group.figures.worst = step.deviation;
    }
    if (step.settleMs) group.settle.push_back(*step.settleMs);
  }
  std::vector<SetpointFigures> figures;
  figures.reserve(groups.size());
  for (Collected& group : groups) {
    SetpointFigures& one = group.figures;
    one.deviations = group.deviations.size();
    one.mean = mean(group.deviations);
    if (group.deviations.size() >= 2) {
      double squares = 0;
      for (double deviation : group.deviations) squares += (deviation - *one.mean) * (deviation - *one.mean);
      one.standardDeviation = std::sqrt(squares / static_cast<double>(group.deviations.size() - 1));
    }
    one.settled = group.settle.size();
    one.settleMedian = median(group.settle);
    if (!group.settle.empty()) one.settleWorst = *std::max_element(group.settle.begin(), group.settle.end());
    if (!group.up.empty() && !group.down.empty()) one.upDown = *mean(group.down) - *mean(group.up);
    figures.push_back(std::move(one));
  }
  return figures;
}

void writeVerdicts(MarkupWriter& page, const CycleLogContents& contents) {
  std::vector<std::size_t> plans;
  for (std::size_t i = 0; i < contents.runs.size(); ++i)
    if (contents.runs[i].plan) plans.push_back(i);
  if (plans.empty()) return;
  std::string worst = "pass";
  for (std::size_t i : plans) {
    std::string verdict = verdictOf(contents.runs[i]);
    if (verdict.empty()) verdict = "error";
    if (rankOf(verdict) > rankOf(worst)) worst = verdict;
  }
  page.open("section", {{"class", "verdicts"}});
  page.element("h2", "Verdict");
  std::string overall = verdictWord(worst);
  if (plans.size() > 1) overall += " (the worst of " + std::to_string(plans.size()) + " runs of a plan)";
  page.element("p", {{"class", "verdict " + verdictClass(worst)}, {"id", "verdict"}}, overall);
  page.open("table", {{"class", "verdicts"}});
  page.open("thead");
  page.open("tr");
  for (const char* heading : {"run", "plan", "device", "started", "verdict", "steps"})
    page.element("th", heading);
  page.close();
  page.close();
  page.open("tbody");
  for (std::size_t i : plans) {
    const LoggedRun& run = contents.runs[i];
    const std::string verdict = verdictOf(run);
    page.open("tr");
    page.element("td", {{"class", "n"}}, std::to_string(i + 1));
    page.element("td", run.plan->name);
    page.element("td", {{"class", "data"}}, run.device);
    page.element("td", run.time);
    page.element("td", {{"class", verdictClass(verdict)}, {"id", "verdict-run-" + std::to_string(i + 1)}},
                 verdictWord(verdict));
    page.element("td", stepsText(run));
    page.close();
  }
  page.close();
  page.close();
  page.close();
}

void writePlanHead(MarkupWriter& page, const LoggedRun& run, std::size_t runNumber) {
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

void writePlanSteps(MarkupWriter& page, const LoggedRun& run, std::size_t runNumber) {
  const std::string runId = std::to_string(runNumber);
  page.element("h3", "Per setpoint, over the repeats and both ways of a sweep");
  page.open("table", {{"class", "setpoint-figures"}, {"id", "setpoint-figures-" + runId}});
  page.open("thead");
  page.open("tr");
  for (const char* heading :
       {"[[step]]", "setpoint", "steps", "mean deviation", "standard deviation", "worst deviation", "settled",
        "settle median ms", "settle worst ms", "up/down difference"})
    page.element("th", heading);
  page.close();
  page.close();
  page.open("tbody");
  for (const SetpointFigures& figures : setpointFigures(run)) {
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
  page.close();
  page.close();

  page.element("h3", "Steps");
  page.open("table", {{"class", "plan-steps"}, {"id", "plan-steps-" + runId}});
  page.open("thead");
  page.open("tr");
  for (const char* heading : {"step", "[[step]]", "pass", "setpoint", "ack", "reading", "deviation",
                              "tolerance", "settle ms", "exact ms", "step ms", "verdict", "why"})
    page.element("th", heading);
  page.close();
  page.close();
  page.open("tbody");
  for (const LoggedStep& step : run.steps) {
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
  page.close();
  page.close();
}

}  // namespace mkq::report
