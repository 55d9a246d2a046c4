// The figures a report page opens with: runs, cycles, acknowledged share,
// status letters counted, readings that differ from their setpoints, and
// the median and worst of each step's time; counted cycle by cycle as the
// log streams past.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report/cycle_log_reader.h"

namespace mkq::report {

// The values a median is taken of, one number for each: as doubles while
// there are few, and as floats (half the memory) once there are many. A
// float holds a time to 0.0001 ms below a second and to 0.001 ms below 16
// seconds, so a median shown to a tenth of a millisecond moves by nothing
// a reader can see. A million cycles' times take 4 MB a kind of time.
class MedianSample {
 public:
  void add(double value);
  std::size_t size() const { return exact_.size() + compact_.size(); }
  // The median, the mean of the middle two for an even count; none of no values.
  std::optional<double> median() const;

 private:
  static constexpr std::size_t kMostExact = 65536;
  std::vector<double> exact_;
  std::vector<float> compact_;  // once in use, every value is here
};

struct StepFigures {
  double median = 0;
  double worst = 0;
};

struct ReportSummary {
  std::size_t runs = 0;
  std::size_t cycles = 0;  // a plan's attempts of its steps among them
  std::size_t planCycles = 0;
  std::size_t acknowledged = 0;
  // Not acknowledged: refused (a byte other than ACK came), and of those
  // the ones a plan's step had to be refused; and those no byte came for
  // (a silent unit), which are no refusal at all.
  std::size_t refused = 0, refusedAsExpected = 0, unanswered = 0;
  // "Z", "A" to "D", "other" for any other letter, "none" for a reply too
  // short to carry one.
  std::map<std::string, std::size_t> statusLetters;
  std::size_t differing = 0;  // a dialogue's cycles whose reading is not their setpoint
  // A plan's steps (a retried one by its last attempt) whose setpoint the
  // unit took and whose reading is outside the tolerance.
  std::size_t steps = 0, outsideTolerance = 0;
  StepFigures acknowledgement, pause, reply, cycle;
};

// The summary as it grows, a cycle at a time.
class SummaryTally {
 public:
  SummaryTally();
  void addRun() { ++summary_.runs; }
  // A cycle, or the attempt of a plan's step (`planStep`) as the cycle it was.
  void add(const LoggedCycle& cycle, bool planStep = false);
  // A plan's step once it is done.
  void addStep(const LoggedStep& step);
  ReportSummary figures() const;

 private:
  struct Times {
    MedianSample sample;
    double worst = 0;
    void add(double value);
    StepFigures figures() const;
  };
  ReportSummary summary_;
  Times acknowledgement_, pause_, reply_, cycle_;
};

ReportSummary summarize(const std::vector<LoggedRun>& runs);

// The value of a setpoint or reading that is a number ("000042", "-12.5",
// blanks around it allowed); none for any other text.
std::optional<double> numberOf(const std::string& text);

// A reading differs from its setpoint when their values differ, or, where
// either is no number, their bytes.
bool readingDiffers(const LoggedCycle& cycle);

// A plan's step whose setpoint the unit took ended outside its tolerance:
// its deviation beyond it, or, where there is none, its reading not the
// setpoint's bytes. How a reading within the tolerance differs is the
// plan's business, not a fault.
bool outsideTolerance(const LoggedStep& step);

// The status letter's class as the summary counts it.
std::string statusClassOf(const std::string& letter);

}  // namespace mkq::report
