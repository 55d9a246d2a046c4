/*
 * Reduces logged cycles and plan steps to the figures of a summary, one record at a time, so that
 * no cycle has to be kept. Counters grow directly in the tally's summary_, while the four kinds of
 * time gather in samples whose medians are worked out only when figures() is asked for.
 * summarize() feeds whole runs through the same tally, so a log read whole is counted by the same
 * rules.
 */
#include "report/report_summary.h"

#include <algorithm>
#include <cstdlib>

namespace mkq::report {
namespace {

// Takes a copy, since nth_element reorders the values, and they must not be empty. For 4, 1, 3, 2
// the middle index is 2: the upper value is 3, the largest before it is 2, the median 2.5.
template <typename Value>
double medianOf(std::vector<Value> values) {
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
  const double upper = values[middle];
  if (values.size() % 2) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2;
}

}  // namespace

void MedianSample::add(double value) {
  if (compact_.empty() && exact_.size() < kMostExact) {
    exact_.push_back(value);
    return;
  }
  if (compact_.empty()) {
    compact_.reserve(exact_.size() * 2);
    for (double kept : exact_) compact_.push_back(static_cast<float>(kept));
    // size() adds up both vectors, so values left in exact_ would count twice.
    exact_ = {};
  }
  compact_.push_back(static_cast<float>(value));
}

std::optional<double> MedianSample::median() const {
  if (!compact_.empty()) return medianOf(compact_);
  if (!exact_.empty()) return medianOf(exact_);
  return std::nullopt;
}

std::optional<double> numberOf(const std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  std::size_t last = text.find_last_not_of(' ');
  std::string number = text.substr(first, last - first + 1);
  std::size_t at = 0;
  if (number[at] == '+' || number[at] == '-') ++at;
  std::size_t digits = 0, points = 0;
  for (std::size_t i = at; i < number.size(); ++i) {
    // Only digits and a single point pass, so stod never meets an exponent, hex or "inf", which it
    // would accept. A lone sign or point has no digit and is no number.
    if (number[i] >= '0' && number[i] <= '9')
      ++digits;
    else if (number[i] == '.' && points == 0)
      ++points;
    else
      return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return std::stod(number);
}

bool readingDiffers(const LoggedCycle& cycle) {
  std::optional<double> setpoint = numberOf(cycle.setpoint);
  std::optional<double> reading = numberOf(cycle.reading);
  if (setpoint && reading) return *setpoint != *reading;
  return cycle.setpoint != cycle.reading;
}

std::string statusClassOf(const std::string& letter) {
  if (letter.empty()) return "none";
  if (letter == "Z" || letter == "A" || letter == "B" || letter == "C" || letter == "D") return letter;
  return "other";
}

void SummaryTally::Times::add(double value) {
  // The first value replaces the initial 0 whatever it is, so the sample's size must be looked at
  // before the value goes in.
  worst = sample.size() == 0 ? value : std::max(worst, value);
  sample.add(value);
}

StepFigures SummaryTally::Times::figures() const { return {sample.median().value_or(0), worst}; }

SummaryTally::SummaryTally() {
  // Each class statusClassOf can return starts at zero, so a letter that never came still has its
  // entry.
  for (const char* name : {"Z", "A", "B", "C", "D", "other", "none"}) summary_.statusLetters[name] = 0;
}

bool outsideTolerance(const LoggedStep& step) {
  if (!step.acknowledged.value_or(false) || step.reading.empty()) return false;
  // A deviation exactly at the tolerance is inside it: with a tolerance of 3, -3 gives false and
  // -4 true.
  if (step.deviation) return static_cast<double>(std::llabs(*step.deviation)) > step.tolerance;
  return step.reading != step.setpoint;
}

void SummaryTally::add(const LoggedCycle& cycle, bool planStep) {
  ++summary_.cycles;
  if (planStep) ++summary_.planCycles;
  // Exactly one of acknowledged, unanswered and refused grows for a cycle, so the three add up to
  // cycles.
  if (cycle.acknowledged) {
    ++summary_.acknowledged;
  } else if (!cycle.answered) {
    ++summary_.unanswered;
  } else {
    ++summary_.refused;
    if (cycle.refusalExpected) ++summary_.refusedAsExpected;
  }
  ++summary_.statusLetters[statusClassOf(cycle.statusLetter)];
  if (!planStep && readingDiffers(cycle)) ++summary_.differing;
  acknowledgement_.add(cycle.acknowledgementMs);
  pause_.add(cycle.pauseMs);
  reply_.add(cycle.replyMs);
  cycle_.add(cycle.cycleMs);
}

void SummaryTally::addStep(const LoggedStep& step) {
  ++summary_.steps;
  if (outsideTolerance(step)) ++summary_.outsideTolerance;
}

ReportSummary SummaryTally::figures() const {
  // Works on a copy, so cycles can still be added after the figures were asked for.
  ReportSummary summary = summary_;
  summary.acknowledgement = acknowledgement_.figures();
  summary.pause = pause_.figures();
  summary.reply = reply_.figures();
  summary.cycle = cycle_.figures();
  return summary;
}

ReportSummary summarize(const std::vector<LoggedRun>& runs) {
  SummaryTally tally;
  for (const LoggedRun& run : runs) {
    tally.addRun();
    for (const LoggedCycle& cycle : run.cycles) tally.add(cycle, run.plan.has_value());
    for (const LoggedStep& step : run.steps) tally.addStep(step);
  }
  return tally.figures();
}

}  // namespace mkq::report
