// DeviationChart: a plan's run as its deviation per step, inline SVG. The
// scale is counts around zero, no wider than the tolerance asks, so that a
// count of play shows; behind each step its tolerance and marginal bands,
// on it a mark for the way the motor came. Gathered step by step into bins
// of consecutive steps as the value chart is: a column a step up to
// kMostColumns steps, past that a pixel column each with the lowest to the
// highest deviation of its steps.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/markup_writer.h"
#include "report/cycle_chart.h"
#include "report/cycle_log_reader.h"

namespace mkq::report {

class DeviationChart {
 public:
  static constexpr std::size_t kMostColumns = 2000;

  // Some consecutive steps, as the chart shows them together.
  struct Bin {
    int firstNumber = 0, lastNumber = 0;
    std::size_t steps = 0;
    ValueRange deviations;                    // of the steps that have one
    std::size_t noDeviation = 0;              // refused, or a reading that is no number
    ValueRange tolerance;                     // the half-widths of the bands, in counts
    ValueRange marginal;                      // of the steps that have a marginal band
    std::size_t up = 0, down = 0, still = 0;  // how the motor came, where the log says
    std::size_t retried = 0;
    std::size_t outside = 0;     // beyond the tolerance
    std::size_t inMarginal = 0;  // within the tolerance, beyond the marginal band
    // A bin of one step: what its mark's title names.
    std::string setpoint;
    std::size_t attempts = 1;
    void add(const Bin& other);
  };

  // A step once it is done, by its last attempt, and how many it took.
  void add(const LoggedStep& step, std::size_t attempts);
  std::size_t steps() const { return steps_; }
  void draw(MarkupWriter& page) const;

 private:
  Bin& binAt(std::size_t place);

  std::vector<Bin> bins_;
  std::size_t binWidth_ = 1;  // steps a bin, a power of two
  std::size_t steps_ = 0;
};

}  // namespace mkq::report
