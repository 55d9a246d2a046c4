/*
 * Expands a plan into the flat list of setpoints to send, and measures a reading against its
 * setpoint. expandPlan goes through steps, repeats and sweep points in that order and fills each
 * setpoint before storing it, while plannedStepCount reaches its total by arithmetic alone.
 * judgeReading parses both sides with countIn and compares bytes when either is not a count.
 */
#include "cycle/test_plan.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text.h"
#include "cycle/cycle_rules.h"

namespace mkq {
namespace {

// Room for the rounding of a share: 0.3 % of 1000 is 3 counts, not 2.9999.
constexpr double kBandSlack = 1e-9;
// Eighteen nines fit in a long long, so countIn needs no overflow check, and the difference of two
// counts fits as well.
constexpr std::size_t kMaxCountDigits = 18;

// Clamped at the maximum, since a wrapped total could come out small and look like a short plan.
std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// The setpoint as the dialogue would send it typed: the same fill.
std::string sentForm(std::string_view typed) {
  Text setpoint(typed);
  fillSetpoint(setpoint);
  return std::string(setpoint.view());
}

// The sweep's setpoints in the order its passes visit them.
std::vector<std::pair<long long, SweepDirection>> sweepPoints(const Sweep& sweep) {
  std::vector<std::pair<long long, SweepDirection>> points;
  if (sweep.step <= 0 || sweep.to < sweep.from) return points;
  // A `to` off the grid is not visited: 0 to 10 by 4 gives 10 / 4 + 1 = 3 points, 0, 4 and 8.
  const long long count = (sweep.to - sweep.from) / sweep.step + 1;
  if (sweep.direction != SweepDirection::down)
    for (long long i = 0; i < count; ++i)
      points.emplace_back(sweep.from + i * sweep.step, SweepDirection::up);
  // Both ways: the way down starts below the turning point, which the way up
  // has just reached, so that every point of it is approached from above.
  long long first = sweep.direction == SweepDirection::both ? count - 2 : count - 1;
  // Those 3 points both ways give 0, 4, 8, 4, 0; with a single point `first` is -1 and nothing is
  // added.
  if (sweep.direction != SweepDirection::up)
    for (long long i = first; i >= 0; --i)
      points.emplace_back(sweep.from + i * sweep.step, SweepDirection::down);
  return points;
}

}  // namespace

double Band::countsAt(long long setpoint) const {
  if (!percent) return amount;
  // The magnitude keeps the band positive below zero: 2 percent of -500 is 10 counts.
  return amount * std::fabs(static_cast<double>(setpoint)) / 100.0;
}

std::uint64_t sweepLength(const Sweep& sweep) {
  if (sweep.step <= 0 || sweep.to < sweep.from) return 0;
  const auto count = static_cast<std::uint64_t>((sweep.to - sweep.from) / sweep.step) + 1;
  switch (sweep.direction) {
    case SweepDirection::up:
    case SweepDirection::down:
      return count;
    case SweepDirection::both:
      return saturatingSum(count, count - 1);
  }
  return count;
}

std::uint64_t plannedStepCount(const TestPlan& plan) {
  std::uint64_t total = 0;
  for (const PlanStep& step : plan.steps) {
    // A negative repeat is clamped to 0 before the cast, which would make it huge; expandPlan's
    // loop makes no pass for it either.
    const std::uint64_t once = step.sweep ? sweepLength(*step.sweep) : 1;
    total =
        saturatingSum(total, saturatingProduct(once, static_cast<std::uint64_t>(std::max(step.repeat, 0))));
  }
  return total;
}

std::vector<PlannedStep> expandPlan(const TestPlan& plan) {
  std::vector<PlannedStep> steps;
  auto add = [&](const PlanStep& from, int repeat, std::optional<SweepDirection> pass, std::string setpoint) {
    PlannedStep step;
    step.number = static_cast<int>(steps.size()) + 1;
    step.planStep = from.index;
    step.repeat = repeat;
    step.pass = pass;
    step.name = from.name;
    step.setpoint = std::move(setpoint);
    step.rules = from.rules;
    steps.push_back(std::move(step));
  };
  for (const PlanStep& from : plan.steps) {
    for (int repeat = 1; repeat <= from.repeat; ++repeat) {
      if (from.setpoint) {
        add(from, repeat, std::nullopt, sentForm(*from.setpoint));
      } else if (from.sweep) {
        for (const auto& [value, pass] : sweepPoints(*from.sweep))
          add(from, repeat, pass, sentForm(std::to_string(value)));
      }
    }
  }
  return steps;
}

std::optional<long long> countIn(std::string_view bytes) {
  bool negative = false;
  if (!bytes.empty() && (bytes.front() == '+' || bytes.front() == '-')) {
    negative = bytes.front() == '-';
    bytes.remove_prefix(1);
  }
  // A lone sign ends here too, with no digits left.
  if (bytes.empty() || bytes.size() > kMaxCountDigits) return std::nullopt;
  long long value = 0;
  for (char c : bytes) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

ReadingJudgement judgeReading(std::string_view setpoint, std::string_view reading, const StepRules& rules) {
  ReadingJudgement judgement;
  auto wanted = countIn(setpoint);
  auto shown = countIn(reading);
  if (!wanted || !shown) {
    // Different bytes fail even the marginal band, however wide, and the deviation stays unset.
    judgement.exact = judgement.withinTolerance = judgement.withinMarginal = setpoint == reading;
    return judgement;
  }
  const long long deviation = *shown - *wanted;
  const double off = std::fabs(static_cast<double>(deviation));
  judgement.deviation = deviation;
  judgement.exact = deviation == 0;
  // At setpoint 200 with 1 percent the band is 2 counts: 202 passes, 203 does not.
  judgement.withinTolerance = off <= rules.tolerance.countsAt(*wanted) + kBandSlack;
  // With no marginal band this is true even outside the tolerance, so withinTolerance has to be
  // looked at first.
  judgement.withinMarginal = !rules.marginal || off <= rules.marginal->countsAt(*wanted) + kBandSlack;
  return judgement;
}

}  // namespace mkq
