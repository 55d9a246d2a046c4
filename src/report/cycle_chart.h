// CycleChart: a run's chart as inline SVG, the setpoint and the readings
// above and the step times below, gathered cycle by cycle into bins of
// consecutive cycles. A run of up to kMostColumns cycles has bins of one
// cycle and draws a column each; a longer one has wider bins and draws a
// pixel column each, with the lowest to the highest value of its cycles and
// a mark for its refusals, fault letters and values beyond the scale, so
// that neither the memory it takes nor the page it draws grows with the run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/markup_writer.h"
#include "report/cycle_log_reader.h"

namespace mkq::report {

// What the chart takes of one cycle.
struct ChartColumn {
  int number = 0;                           // the cycle's (or step's)
  std::optional<double> setpoint, reading;  // where the texts are numbers
  bool acknowledged = false;
  bool answered = true;          // a byte came back, ACK or another
  bool refusalExpected = false;  // a plan's step that had to be refused
  std::string letter;            // the status letter's class: Z, A to D, other, none
  // The tolerance band of a plan's step, where its setpoint is a number.
  std::optional<double> bandLow, bandHigh;
  double ackMs = 0, pauseMs = 0, replyMs = 0, cycleMs = 0;
};

// The lowest and the highest of some values; empty while there are none.
struct ValueRange {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  void add(double value) {
    if (value < low) low = value;
    if (value > high) high = value;
  }
  void add(const ValueRange& other) {
    if (other.empty()) return;
    add(other.low);
    add(other.high);
  }
  bool empty() const { return low > high; }
  bool holds(double value) const { return value >= low && value <= high; }
};

// Some consecutive cycles, as the chart shows them together.
struct ChartBin {
  int firstNumber = 0, lastNumber = 0;
  // Not acknowledged: refused, refused as a plan's step had to be, no byte at all.
  std::size_t cycles = 0, refused = 0, refusedAsExpected = 0, unanswered = 0, noNumber = 0;
  std::array<std::size_t, 4> letters{};  // A to D
  ValueRange setpoints, readings;        // those on the chart's scale
  ValueRange band;                       // the tolerance bands
  std::array<ValueRange, 4> times;       // ack, pause, reply, cycle: those above 0
  std::size_t above = 0, below = 0;      // values beyond the scale, found when it is drawn
  // What a bin of one cycle names in the titles of a chart with a column per
  // cycle: the cycle's texts, and its values beyond the scale ("setpoint
  // 9999999"). Dropped when bins are joined.
  struct CycleTexts {
    std::string setpoint, reading, above, below;
  };
  CycleTexts texts;
  void add(const ChartBin& other);
};

class CycleChart {
 public:
  static constexpr std::size_t kMostColumns = 2000;

  // A cycle, and where it was a plan's step the tolerance at its setpoint.
  void add(const LoggedCycle& cycle, std::optional<double> tolerance);
  std::size_t cycles() const { return cycles_; }
  bool binned() const { return cycles_ > kMostColumns; }
  // `steps`: the cycles are a plan's steps.
  void draw(MarkupWriter& page, bool steps) const;

 private:
  // A value whose place on the scale is not known yet: it lay outside the
  // fence around the accepted setpoints when it came, or it is a refused
  // setpoint, which the scale is not made for.
  struct Pending {
    enum class Kind : std::uint8_t { reading, refusedSetpoint, bandEdge };
    std::size_t place;  // the cycle's, from 0
    double value;
    Kind kind;
  };

  ChartBin& binAt(std::size_t place);
  void addToBin(ChartBin& bin, std::size_t place, const ChartColumn& column);
  void placeValues(ChartBin& bin, std::size_t place, const ChartColumn& column);
  std::optional<ValueRange> fence() const;
  void settlePending();
  ValueRange scaleValues() const;
  std::vector<ChartBin> binsOnTheScale(const ValueRange& scale) const;

  std::size_t cycles_ = 0;
  // Bins of binWidth_ cycles (a power of two): a cycle each while there are
  // at most kMostColumns; past that never more than twice as many as there
  // are pixel columns. And what the scale needs.
  std::vector<ChartBin> bins_;
  std::size_t binWidth_ = 1;
  ValueRange accepted_;      // the numbers of the setpoints the unit accepted
  ValueRange considered_;    // the values the scale is made for, as far as they are known
  ValueRange allSetpoints_;  // for a run in which nothing else is a number
  std::vector<Pending> pending_;
  std::size_t pendingSettled_ = 0;  // how many were left after the last look
  double slowest_ = 1;              // ms
};

}  // namespace mkq::report
