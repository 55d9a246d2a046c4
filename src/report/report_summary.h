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
  std::size_t cycles = 0;
  std::size_t acknowledged = 0;
  // "Z", "A" to "D", "other" for any other letter, "none" for a reply too
  // short to carry one.
  std::map<std::string, std::size_t> statusLetters;
  std::size_t differing = 0;  // cycles whose reading is not their setpoint
  StepFigures acknowledgement, pause, reply, cycle;
};

// The summary as it grows, a cycle at a time.
class SummaryTally {
 public:
  SummaryTally();
  void addRun() { ++summary_.runs; }
  void add(const LoggedCycle& cycle);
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

// The status letter's class as the summary counts it.
std::string statusClassOf(const std::string& letter);

}  // namespace mkq::report
