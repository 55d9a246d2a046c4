// TestPlan: the steps of a plan as its file states them (setpoints, sweeps,
// repeats, and the rules each is judged by), their expansion into the
// setpoints a run sends, each knowing where in the plan it came from, and
// how a reading stands to its setpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mkq {

// A band either side of the setpoint: counts, or a share of the setpoint.
struct Band {
  double amount = 0;  // counts, or percent of the setpoint
  bool percent = false;
  // The band in counts at `setpoint` (a share of its magnitude).
  double countsAt(long long setpoint) const;
  friend bool operator==(const Band&, const Band&) = default;
};

// What the acknowledgement of a setpoint must be.
enum class AckRule {
  required,  // ACK, or the step fails as refused
  ignored,   // any byte: the step is judged by its reading alone
  refused,   // anything but ACK: a setpoint the unit must turn down
};

enum class OnFail { stop, goOn };

// How a step is run and judged; a [[step]] takes [defaults] for what it
// does not say itself.
struct StepRules {
  Band tolerance;  // exact unless the plan says otherwise
  std::optional<Band> marginal;
  int settleTimeoutMs = 10000;  // from the acknowledgement
  int queryIntervalMs = 200;    // between the queries after the first
  // A reading is at rest once it has stood unchanged this long: longer than
  // the unit's slowest motor step, so that a motor still on its way cannot
  // show the same count for it.
  int stableMs = 1000;
  int retry = 0;                 // a failed or erring step runs again up to this many times
  std::string statusPass = "Z";  // the status letters that pass, a byte each
  AckRule ack = AckRule::required;
  OnFail onFail = OnFail::stop;
};

enum class SweepDirection { up, down, both };

// Setpoints from `from` to `to` (from below to) in steps of `step`.
struct Sweep {
  long long from = 0;
  long long to = 0;
  long long step = 1;
  SweepDirection direction = SweepDirection::up;
};

// One [[step]] table of the file: a setpoint or a sweep.
struct PlanStep {
  int index = 0;  // 1 for the first [[step]]
  int line = 0;   // where its table begins in the file
  int column = 0;
  std::string name;                     // the plan's own name for it, if any
  std::optional<std::string> setpoint;  // code page 437 bytes, as a typed line
  std::optional<Sweep> sweep;
  int repeat = 1;
  StepRules rules;
};

struct TestPlan {
  std::string name;
  StepRules defaults;
  std::vector<PlanStep> steps;
};

// One setpoint a run sends, and where in the plan it came from.
struct PlannedStep {
  int number = 0;                      // 1 for the first of the run
  int planStep = 0;                    // its [[step]]: PlanStep::index
  int repeat = 1;                      // which pass over that [[step]], from 1
  std::optional<SweepDirection> pass;  // up or down on a sweep; none for a setpoint
  std::string name;                    // the [[step]]'s name, if any
  std::string setpoint;                // as sent: filled to six bytes
  StepRules rules;
};

// More steps than this in one run are a plan error: a plan is read whole.
inline constexpr std::uint64_t kMaxPlannedSteps = 100000;

// How many setpoints a sweep visits in one pass over it (both ways: up, then
// down without the turning point again).
std::uint64_t sweepLength(const Sweep& sweep);
// How many steps the plan expands to, without building them; saturates.
std::uint64_t plannedStepCount(const TestPlan& plan);
std::vector<PlannedStep> expandPlan(const TestPlan& plan);

// The bytes as a count: an optional sign and 1 to 18 digits, nothing else.
std::optional<long long> countIn(std::string_view bytes);

// How a reading stands to the setpoint sent. Where both are counts they
// compare as numbers; otherwise only the same bytes are on the setpoint.
struct ReadingJudgement {
  std::optional<long long> deviation;  // reading minus setpoint, where both are counts
  bool exact = false;
  bool withinTolerance = false;
  bool withinMarginal = false;  // inside the marginal band, or no band given
};
ReadingJudgement judgeReading(std::string_view setpoint, std::string_view reading, const StepRules& rules);

}  // namespace mkq
