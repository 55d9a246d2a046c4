#include "report/cycle_chart.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "report/page_text.h"
#include "report/report_summary.h"

namespace mkq::report {
namespace {

// A linear scale, or a logarithmic one (from > 0) for times that span
// tenths of a millisecond to seconds.
struct Scale {
  double from, to;     // data range
  double top, bottom;  // pixels
  bool logarithmic = false;
  double at(double value) const {
    if (logarithmic) {
      value = std::log10(std::max(value, from));
      return bottom - (value - std::log10(from)) / (std::log10(to) - std::log10(from)) * (bottom - top);
    }
    if (to == from) return (top + bottom) / 2;
    return bottom - (value - from) / (to - from) * (bottom - top);
  }
  bool holds(double value) const { return value >= from && value <= to; }
};

// Round steps for an axis: 1, 2 or 5 times a power of ten.
double tickStep(double range) {
  if (range <= 0) return 1;
  double raw = range / 5;
  double power = std::pow(10, std::floor(std::log10(raw)));
  for (double factor : {1.0, 2.0, 5.0, 10.0})
    if (raw <= factor * power) return factor * power;
  return 10 * power;
}

constexpr double kWidth = 720, kHeight = 386;
constexpr double kLeft = 56, kRight = 708;
constexpr double kValueTop = 24, kValueBottom = 214;
constexpr double kTimeTop = 254, kTimeBottom = 344;

// The values the scale is made for: those of the setpoints the unit
// accepted and of the readings, but not what lies far beyond the accepted
// setpoints (further than their own spread, and than the largest of them,
// and than 1000 counts). So one refused setpoint out of the range, or one
// wild reading, cannot squash the rest into a flat line; it is marked at
// the edge instead. A motor on its way from afar stays on the chart.
std::optional<ValueRange> fenceAround(const ValueRange& accepted) {
  if (accepted.empty()) return std::nullopt;
  double margin = std::max(
      {accepted.high - accepted.low, std::max(std::fabs(accepted.low), std::fabs(accepted.high)), 1000.0});
  ValueRange fence;
  fence.add(accepted.low - margin);
  fence.add(accepted.high + margin);
  return fence;
}

// The lowest and the highest of the values the scale is made for.
std::pair<double, double> plausibleRange(const std::vector<ChartColumn>& columns, bool& any) {
  ValueRange accepted;
  for (const ChartColumn& column : columns)
    if (column.acknowledged && column.setpoint) accepted.add(*column.setpoint);
  std::optional<ValueRange> fence = fenceAround(accepted);
  double low = 0, high = 0;
  any = false;
  auto consider = [&](const std::optional<double>& value) {
    if (!value || (fence && !fence->holds(*value))) return;
    low = any ? std::min(low, *value) : *value;
    high = any ? std::max(high, *value) : *value;
    any = true;
  };
  for (const ChartColumn& column : columns) {
    if (column.acknowledged) consider(column.setpoint);
    consider(column.reading);
    consider(column.bandLow);
    consider(column.bandHigh);
  }
  // Nothing accepted and no reading: the refused setpoints are all there is.
  if (!any)
    for (const ChartColumn& column : columns) consider(column.setpoint);
  return {low, high};
}

// Where everything of one run's chart goes.
struct ChartLayout {
  const std::vector<ChartColumn>& columns;
  bool steps = false;  // the columns are a plan's steps
  double band = 0;     // the width of a column
  bool anyValue = false;
  Scale values{0, 0, kValueTop, kValueBottom};
  Scale times{0.1, 1, kTimeTop, kTimeBottom, true};

  double xOf(std::size_t i) const { return kLeft + (static_cast<double>(i) + 0.5) * band; }
};

// The value scale around the values it is made for, with a margin.
Scale valueScale(double low, double high, bool any) {
  if (any && high == low) {
    low -= 1;
    high += 1;
  }
  double pad = (high - low) * 0.05;
  return Scale{low - pad, high + pad, kValueTop, kValueBottom};
}

// Whole decades, from a tenth of a millisecond up.
Scale timeScale(double slowest) {
  return Scale{0.1, std::pow(10, std::ceil(std::log10(slowest * 1.05))), kTimeTop, kTimeBottom, true};
}

ChartLayout layoutOf(const std::vector<ChartColumn>& columns, bool steps) {
  ChartLayout chart{columns, steps};
  chart.band = (kRight - kLeft) / static_cast<double>(columns.size());
  auto [low, high] = plausibleRange(columns, chart.anyValue);
  chart.values = valueScale(low, high, chart.anyValue);
  double slowest = 1;
  for (const ChartColumn& column : columns)
    slowest = std::max({slowest, column.ackMs, column.pauseMs, column.replyMs, column.cycleMs});
  chart.times = timeScale(slowest);
  return chart;
}

std::string columnName(const ChartLayout& chart, const ChartColumn& column) {
  return std::string(chart.steps ? "step " : "cycle ") + std::to_string(column.number);
}

// A band behind each refused cycle.
void drawRefusedBands(MarkupWriter& svg, const ChartLayout& chart) {
  for (std::size_t i = 0; i < chart.columns.size(); ++i) {
    if (chart.columns[i].acknowledged) continue;
    svg.open("rect", {{"class", "refused"},
                      {"x", number(chart.xOf(i) - chart.band / 2)},
                      {"y", number(kValueTop)},
                      {"width", number(chart.band)},
                      {"height", number(kValueBottom - kValueTop)},
                      {"fill", "#f6c7c7"}});
    svg.element("title", columnName(chart, chart.columns[i]) + ": refused");
    svg.close();
  }
}

// The tolerance of each step around its setpoint, within the chart.
void drawToleranceBands(MarkupWriter& svg, const ChartLayout& chart) {
  for (std::size_t i = 0; i < chart.columns.size(); ++i) {
    const ChartColumn& column = chart.columns[i];
    if (!column.bandLow || !column.bandHigh) continue;
    double top = std::clamp(chart.values.at(*column.bandHigh), kValueTop, kValueBottom);
    double bottom = std::clamp(chart.values.at(*column.bandLow), kValueTop, kValueBottom);
    if (bottom <= top) continue;
    svg.open("rect", {{"class", "tolerance"},
                      {"x", number(chart.xOf(i) - chart.band / 2)},
                      {"y", number(top)},
                      {"width", number(chart.band)},
                      {"height", number(bottom - top)},
                      {"fill", "#c9ebd2"}});
    svg.element("title", columnName(chart, column) + ": tolerance " + number(*column.bandLow, 0) + " to " +
                             number(*column.bandHigh, 0));
    svg.close();
  }
}

// Grid lines at round values, their labels on the left, the unit on top;
// on a logarithmic scale at each power of ten.
void drawAxis(MarkupWriter& svg, const Scale& scale, std::string_view unit, std::string_view tickClass) {
  std::vector<std::pair<double, std::string>> ticks;
  if (scale.logarithmic) {
    for (double value = scale.from; value <= scale.to * 1.001; value *= 10)
      ticks.emplace_back(value, number(value, value < 1 ? 1 : 0));
  } else {
    double step = tickStep(scale.to - scale.from);
    for (double k = std::ceil(scale.from / step); k * step <= scale.to + step / 1000; ++k)
      ticks.emplace_back(k * step, number(k * step, step < 1 ? 1 : 0));
  }
  for (const auto& [value, label] : ticks) {
    std::string y = number(scale.at(value));
    svg.emptyElement("line", {{"class", "grid"},
                              {"x1", number(kLeft)},
                              {"x2", number(kRight)},
                              {"y1", y},
                              {"y2", y},
                              {"stroke", "#ddd"},
                              {"stroke-width", "0.5"}});
    svg.element("text",
                {{"class", std::string(tickClass)},
                 {"x", number(kLeft - 4)},
                 {"y", number(scale.at(value) + 3)},
                 {"text-anchor", "end"},
                 {"font-size", "9"}},
                label);
  }
  svg.element("text",
              {{"x", number(kLeft - 4)},
               {"y", number(scale.top - 6)},
               {"text-anchor", "end"},
               {"font-size", "9"},
               {"fill", "#555"}},
              unit);
}

void drawFrame(MarkupWriter& svg, double top, double bottom) {
  svg.emptyElement("rect", {{"x", number(kLeft)},
                            {"y", number(top)},
                            {"width", number(kRight - kLeft)},
                            {"height", number(bottom - top)},
                            {"fill", "none"},
                            {"stroke", "#888"},
                            {"stroke-width", "0.5"}});
}

// A value beyond the scale: a triangle at the edge it lies beyond.
void drawOutlier(MarkupWriter& svg, const ChartLayout& chart, std::size_t i, double value,
                 const std::string& what) {
  const bool above = value > chart.values.to;
  const double x = chart.xOf(i);
  const double tip = above ? kValueTop + 1 : kValueBottom - 1;
  const double base = above ? tip + 7 : tip - 7;
  svg.open("path", {{"class", "outlier"},
                    {"d", "M" + number(x) + " " + number(tip) + " L" + number(x - 4) + " " + number(base) +
                              " L" + number(x + 4) + " " + number(base) + " Z"},
                    {"fill", "#b7791f"}});
  svg.element("title", columnName(chart, chart.columns[i]) + ": " + what + ", " +
                           (above ? "above" : "below") + " the chart's scale");
  svg.close();
}

// The setpoint as a step line across each cycle's column; a setpoint that
// is no number leaves a gap, and one beyond the scale is marked at its edge.
void drawSetpointLine(MarkupWriter& svg, const ChartLayout& chart) {
  std::string path;
  bool joined = false;  // the column before drew a piece this one continues
  for (std::size_t i = 0; i < chart.columns.size(); ++i) {
    const std::optional<double>& setpoint = chart.columns[i].setpoint;
    if (!setpoint || !chart.values.holds(*setpoint)) {
      if (setpoint) drawOutlier(svg, chart, i, *setpoint, "setpoint " + chart.columns[i].setpointText);
      joined = false;
      continue;
    }
    std::string y = number(chart.values.at(*setpoint));
    path += joined ? " L" : (path.empty() ? "M" : " M");
    path += number(chart.xOf(i) - chart.band / 2);
    path += ' ';
    path += y;
    path += " L";
    path += number(chart.xOf(i) + chart.band / 2);
    path += ' ';
    path += y;
    joined = true;
  }
  if (path.empty()) return;
  svg.emptyElement(
      "path",
      {{"class", "setpoint"}, {"d", path}, {"fill", "none"}, {"stroke", "#2b6cb0"}, {"stroke-width", "1.5"}});
}

// A point for each reading, a cross on the floor for one that is no number,
// a mark at the edge for one beyond the scale, and a fault's status letter
// above it.
void drawReadings(MarkupWriter& svg, const ChartLayout& chart) {
  for (std::size_t i = 0; i < chart.columns.size(); ++i) {
    const ChartColumn& column = chart.columns[i];
    std::string tip =
        columnName(chart, column) + ": setpoint " + column.setpointText + ", reading " + column.readingText;
    std::optional<double> y;
    if (column.reading && chart.values.holds(*column.reading)) {
      y = chart.values.at(*column.reading);
      svg.open("circle", {{"class", "reading"},
                          {"cx", number(chart.xOf(i))},
                          {"cy", number(*y)},
                          {"r", "3"},
                          {"fill", "#111"}});
      svg.element("title", tip);
      svg.close();
    } else if (column.reading) {
      drawOutlier(svg, chart, i, *column.reading, "reading " + column.readingText);
    } else {
      svg.open("path",
               {{"class", "reading no-number"},
                {"d", "M" + number(chart.xOf(i) - 3) + " " + number(kValueBottom - 7) + " l6 6 m0 -6 l-6 6"},
                {"stroke", "#111"},
                {"stroke-width", "1.2"}});
      svg.element("title", tip);
      svg.close();
    }
    const std::string& letter = column.letter;
    if (letter == "A" || letter == "B" || letter == "C" || letter == "D") {
      double at = y ? *y - 7 : kValueBottom - 10;
      svg.element("text",
                  {{"class", "status"},
                   {"x", number(chart.xOf(i))},
                   {"y", number(std::max(at, kValueTop + 9))},
                   {"text-anchor", "middle"},
                   {"font-size", "10"},
                   {"font-weight", "bold"},
                   {"fill", "#c05621"}},
                  letter);
    }
  }
}

// The step times, one line each across the cycles, on the logarithmic
// scale: the acknowledgement and the reply in milliseconds beside the
// pause and the whole cycle in seconds. A time that is not there (a step
// stopped before its query) leaves a gap.
void drawStepTimes(MarkupWriter& svg, const ChartLayout& chart) {
  struct Line {
    const char* className;
    double ChartColumn::*ms;
    const char* colour;
  };
  const Line lines[] = {{"ack-ms", &ChartColumn::ackMs, "#2f855a"},
                        {"pause-ms", &ChartColumn::pauseMs, "#b7791f"},
                        {"reply-ms", &ChartColumn::replyMs, "#6b46c1"},
                        {"cycle-ms", &ChartColumn::cycleMs, "#555"}};
  for (const Line& line : lines) {
    std::string path;
    bool joined = false;
    for (std::size_t i = 0; i < chart.columns.size(); ++i) {
      const double ms = chart.columns[i].*line.ms;
      if (ms <= 0) {
        joined = false;
        continue;
      }
      path += joined ? " L" : (path.empty() ? "M" : " M");
      path += number(chart.xOf(i));
      path += ' ';
      path += number(chart.times.at(ms));
      joined = true;
    }
    if (path.empty()) continue;
    svg.emptyElement("path", {{"class", line.className},
                              {"d", path},
                              {"fill", "none"},
                              {"stroke", line.colour},
                              {"stroke-width", "1.2"}});
  }
}

// Cycle numbers under a part of the chart, at most about twenty of them.
void drawCycleAxis(MarkupWriter& svg, const ChartLayout& chart, double bottom, bool named) {
  std::size_t labelEvery = std::max<std::size_t>(1, (chart.columns.size() + 19) / 20);
  for (std::size_t i = 0; i < chart.columns.size(); i += labelEvery)
    svg.element("text",
                {{"class", "column-label"},
                 {"x", number(chart.xOf(i))},
                 {"y", number(bottom + 12)},
                 {"text-anchor", "middle"},
                 {"font-size", "9"}},
                std::to_string(chart.columns[i].number));
  if (!named) return;
  svg.element("text",
              {{"x", number((kLeft + kRight) / 2)},
               {"y", number(bottom + 26)},
               {"text-anchor", "middle"},
               {"font-size", "9"},
               {"fill", "#555"}},
              chart.steps ? "step" : "cycle");
}

void drawLegend(MarkupWriter& svg, bool steps, bool binned) {
  struct Entry {
    const char* colour;  // none: the text's own
    const char* label;
  };
  std::vector<Entry> entries = {
      {"#2b6cb0", "\u2014 setpoint"},
      {nullptr, binned ? "\u258C reading, lowest to highest" : "\u25CF reading"},
      {"#c05621", binned ? "\u258C A\u2013D status letter" : "A\u2013D status letter"},
      {"#d66", "\u25A0 refused"},
      {"#b7791f", "\u25B2 beyond the scale"},
  };
  if (steps) entries.push_back({"#3c9a5f", "\u25A0 tolerance"});
  entries.insert(entries.end(), {{"#2f855a", "\u2014 ack"},
                                 {"#b7791f", "\u2014 pause"},
                                 {"#6b46c1", "\u2014 reply"},
                                 {"#555", steps ? "\u2014 step ms" : "\u2014 cycle ms"}});
  svg.open("text", {{"x", number(kLeft)}, {"y", number(kHeight - 6)}, {"font-size", "9"}});
  bool first = true;
  for (const Entry& entry : entries) {
    if (!first) svg.text("  ");
    first = false;
    if (entry.colour)
      svg.element("tspan", {{"fill", entry.colour}}, entry.label);
    else
      svg.element("tspan", entry.label);
  }
  svg.close();
}

// The svg element around a chart and its title.
void openChart(MarkupWriter& page, const std::string& title) {
  page.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                    {"viewBox", "0 0 " + number(kWidth, 0) + " " + number(kHeight, 0)},
                    {"role", "img"},
                    {"font-family", "DejaVu Sans, sans-serif"}});
  page.element("title", title);
}

void drawAxesAndFrames(MarkupWriter& page, bool anyValue, const Scale& values, const Scale& times) {
  if (anyValue) drawAxis(page, values, "value", "value-tick");
  drawAxis(page, times, "ms (log)", "time-tick");
  drawFrame(page, kValueTop, kValueBottom);
  drawFrame(page, kTimeTop, kTimeBottom);
}

// --- A long run: pixel columns of many cycles each.

constexpr std::size_t kPixelColumns = static_cast<std::size_t>(kRight - kLeft);
// Bins are merged in pairs once there would be more than this many.
constexpr std::size_t kMostBins = 2 * kPixelColumns;

// Where everything of a long run's chart goes: a bin per pixel column.
struct BinnedLayout {
  std::vector<ChartBin> columns;  // kPixelColumns of them; one without cycles draws nothing
  bool steps = false;
  bool anyValue = false;
  Scale values{0, 0, kValueTop, kValueBottom};
  Scale times{0.1, 1, kTimeTop, kTimeBottom, true};

  static double leftOf(std::size_t c) { return kLeft + static_cast<double>(c); }
  static double xOf(std::size_t c) { return kLeft + static_cast<double>(c) + 0.5; }
  std::string nameOf(const ChartBin& bin) const {
    const char* what = steps ? "step" : "cycle";
    if (bin.cycles == 1) return std::string(what) + " " + std::to_string(bin.firstNumber);
    return std::string(what) + "s " + std::to_string(bin.firstNumber) + " to " +
           std::to_string(bin.lastNumber);
  }
};

// A value as a title names it: as a whole number where it is one.
std::string valueText(double value) { return number(value, value == std::floor(value) ? 0 : 2); }

// The refused cycles: a band behind each stretch of columns that has any.
void drawRefusedStretches(MarkupWriter& svg, const BinnedLayout& chart) {
  for (std::size_t c = 0; c < chart.columns.size(); ++c) {
    if (chart.columns[c].refused == 0) continue;
    ChartBin stretch = chart.columns[c];
    std::size_t end = c + 1;
    for (; end < chart.columns.size() && chart.columns[end].refused > 0; ++end)
      stretch.add(chart.columns[end]);
    svg.open("rect", {{"class", "refused"},
                      {"x", number(BinnedLayout::leftOf(c))},
                      {"y", number(kValueTop)},
                      {"width", number(static_cast<double>(end - c))},
                      {"height", number(kValueBottom - kValueTop)},
                      {"fill", "#f6c7c7"}});
    svg.element("title", chart.nameOf(stretch) + ": " + std::to_string(stretch.refused) + " refused");
    svg.close();
    c = end - 1;
  }
}

// The tolerance bands, a rectangle for each stretch of columns that look alike.
void drawToleranceStretches(MarkupWriter& svg, const BinnedLayout& chart) {
  // Its top and bottom as drawn, within the chart.
  auto edges = [&](const ChartBin& bin) {
    return std::pair{number(std::clamp(chart.values.at(bin.band.high), kValueTop, kValueBottom)),
                     number(std::clamp(chart.values.at(bin.band.low), kValueTop, kValueBottom))};
  };
  for (std::size_t c = 0; c < chart.columns.size(); ++c) {
    if (chart.columns[c].band.empty()) continue;
    const auto drawn = edges(chart.columns[c]);
    ChartBin stretch = chart.columns[c];
    std::size_t end = c + 1;
    for (;
         end < chart.columns.size() && !chart.columns[end].band.empty() && edges(chart.columns[end]) == drawn;
         ++end)
      stretch.add(chart.columns[end]);
    const double top = std::clamp(chart.values.at(stretch.band.high), kValueTop, kValueBottom);
    const double bottom = std::clamp(chart.values.at(stretch.band.low), kValueTop, kValueBottom);
    if (bottom > top) {
      svg.open("rect", {{"class", "tolerance"},
                        {"x", number(BinnedLayout::leftOf(c))},
                        {"y", number(top)},
                        {"width", number(static_cast<double>(end - c))},
                        {"height", number(bottom - top)},
                        {"fill", "#c9ebd2"}});
      svg.element("title", chart.nameOf(stretch) + ": tolerance " + number(stretch.band.low, 0) + " to " +
                               number(stretch.band.high, 0));
      svg.close();
    }
    c = end - 1;
  }
}

// The setpoints as one line through the columns, from the lowest to the
// highest of each; a column without one on the scale leaves a gap.
void drawSetpointRanges(MarkupWriter& svg, const BinnedLayout& chart) {
  std::string path;
  bool joined = false;  // the column before drew a piece this one continues
  double lastY = 0;
  for (std::size_t c = 0; c < chart.columns.size(); ++c) {
    const ChartBin& column = chart.columns[c];
    if (column.setpoints.empty()) {
      if (joined) path += " H" + number(BinnedLayout::leftOf(c));
      joined = false;
      continue;
    }
    const double top = chart.values.at(column.setpoints.high);
    const double bottom = chart.values.at(column.setpoints.low);
    // From the end nearer to where the line stands, so that it does not zigzag.
    const bool downwards = !joined || std::fabs(lastY - top) <= std::fabs(lastY - bottom);
    const double from = downwards ? top : bottom, to = downwards ? bottom : top;
    if (joined) {
      path += " L" + number(BinnedLayout::xOf(c)) + " " + number(from);
    } else {
      path += std::string(path.empty() ? "M" : " M") + number(BinnedLayout::leftOf(c)) + " " + number(from);
      path += " H" + number(BinnedLayout::xOf(c));
    }
    if (number(to) != number(from)) path += " V" + number(to);
    lastY = to;
    joined = true;
  }
  if (joined) path += " H" + number(kRight);
  if (path.empty()) return;
  svg.emptyElement(
      "path",
      {{"class", "setpoint"}, {"d", path}, {"fill", "none"}, {"stroke", "#2b6cb0"}, {"stroke-width", "1.5"}});
}

// Each column's readings from the lowest to the highest; its values beyond
// the scale, its readings that are no number and its fault letters marked.
void drawReadingRanges(MarkupWriter& svg, const BinnedLayout& chart) {
  for (std::size_t c = 0; c < chart.columns.size(); ++c) {
    const ChartBin& column = chart.columns[c];
    if (column.cycles == 0) continue;
    const double x = BinnedLayout::xOf(c), left = BinnedLayout::leftOf(c);
    std::optional<double> top;
    if (!column.readings.empty()) {
      top = chart.values.at(column.readings.high);
      const double bottom = chart.values.at(column.readings.low);
      svg.open("rect", {{"class", "reading-range"},
                        {"x", number(left)},
                        {"y", number(*top - 1)},
                        {"width", "1"},
                        {"height", number(bottom - *top + 2)},
                        {"fill", "#111"}});
      std::string range = valueText(column.readings.low);
      if (column.readings.high != column.readings.low) range += " to " + valueText(column.readings.high);
      svg.element("title", chart.nameOf(column) + ": reading " + range);
      svg.close();
    }
    for (bool above : {true, false}) {
      const std::size_t count = above ? column.above : column.below;
      if (count == 0) continue;
      const double tip = above ? kValueTop + 1 : kValueBottom - 1;
      const double base = above ? tip + 7 : tip - 7;
      svg.open("path", {{"class", "outlier"},
                        {"d", "M" + number(x) + " " + number(tip) + " L" + number(x - 4) + " " +
                                  number(base) + " L" + number(x + 4) + " " + number(base) + " Z"},
                        {"fill", "#b7791f"}});
      svg.element("title", chart.nameOf(column) + ": " + counted(count, "value") + " " +
                               (above ? "above" : "below") + " the chart's scale");
      svg.close();
    }
    if (column.noNumber > 0) {
      svg.open("path", {{"class", "reading no-number"},
                        {"d", "M" + number(x - 3) + " " + number(kValueBottom - 7) + " l6 6 m0 -6 l-6 6"},
                        {"stroke", "#111"},
                        {"stroke-width", "1.2"}});
      svg.element("title",
                  chart.nameOf(column) + ": " + counted(column.noNumber, "reading") + " not a number");
      svg.close();
    }
    std::string letters;
    for (std::size_t k = 0; k < column.letters.size(); ++k) {
      if (column.letters[k] == 0) continue;
      letters += (letters.empty() ? "" : ", ") + std::string(1, static_cast<char>('A' + k)) + " " +
                 (column.letters[k] == 1 ? "once" : std::to_string(column.letters[k]) + " times");
    }
    if (!letters.empty()) {
      const double at = std::max(top ? *top - 8 : kValueBottom - 16, kValueTop + 1);
      svg.open("rect", {{"class", "status-mark"},
                        {"x", number(left)},
                        {"y", number(at)},
                        {"width", "1"},
                        {"height", "5"},
                        {"fill", "#c05621"}});
      svg.element("title", chart.nameOf(column) + ": status letter " + letters);
      svg.close();
    }
  }
}

// Each step time as one line through the columns, from the longest to the
// shortest of each; a column without one leaves a gap.
void drawStepTimeRanges(MarkupWriter& svg, const BinnedLayout& chart) {
  struct Line {
    const char* className;
    const char* colour;
  };
  const Line lines[] = {
      {"ack-ms", "#2f855a"}, {"pause-ms", "#b7791f"}, {"reply-ms", "#6b46c1"}, {"cycle-ms", "#555"}};
  for (std::size_t k = 0; k < std::size(lines); ++k) {
    std::string path;
    bool joined = false;
    for (std::size_t c = 0; c < chart.columns.size(); ++c) {
      const ValueRange& times = chart.columns[c].times[k];
      if (times.empty()) {
        joined = false;
        continue;
      }
      const std::string high = number(chart.times.at(times.high)), low = number(chart.times.at(times.low));
      path += joined ? " L" : (path.empty() ? "M" : " M");
      path += number(BinnedLayout::xOf(c)) + " " + high;
      if (low != high) path += " V" + low;
      joined = true;
    }
    if (path.empty()) continue;
    svg.emptyElement("path", {{"class", lines[k].className},
                              {"d", path},
                              {"fill", "none"},
                              {"stroke", lines[k].colour},
                              {"stroke-width", "1.2"}});
  }
}

// The number of the first cycle of every few columns, about twenty of them.
void drawBinnedCycleAxis(MarkupWriter& svg, const BinnedLayout& chart, double bottom, bool named) {
  const std::size_t labelEvery = (kPixelColumns + 19) / 20;
  for (std::size_t c = 0; c < chart.columns.size(); c += labelEvery) {
    if (chart.columns[c].cycles == 0) continue;
    svg.element("text",
                {{"class", "column-label"},
                 {"x", number(BinnedLayout::xOf(c))},
                 {"y", number(bottom + 12)},
                 {"text-anchor", "middle"},
                 {"font-size", "9"}},
                std::to_string(chart.columns[c].firstNumber));
  }
  if (!named) return;
  svg.element("text",
              {{"x", number((kLeft + kRight) / 2)},
               {"y", number(bottom + 26)},
               {"text-anchor", "middle"},
               {"font-size", "9"},
               {"fill", "#555"}},
              chart.steps ? "step" : "cycle");
}

}  // namespace

void ChartBin::add(const ChartBin& other) {
  if (other.cycles == 0) return;
  if (cycles == 0) {
    *this = other;
    return;
  }
  firstNumber = std::min(firstNumber, other.firstNumber);
  lastNumber = std::max(lastNumber, other.lastNumber);
  cycles += other.cycles;
  refused += other.refused;
  noNumber += other.noNumber;
  for (std::size_t k = 0; k < letters.size(); ++k) letters[k] += other.letters[k];
  setpoints.add(other.setpoints);
  readings.add(other.readings);
  band.add(other.band);
  for (std::size_t k = 0; k < times.size(); ++k) times[k].add(other.times[k]);
  above += other.above;
  below += other.below;
}

void CycleChart::add(const LoggedCycle& cycle, std::optional<double> tolerance) {
  ChartColumn column;
  column.number = cycle.number;
  column.setpoint = numberOf(cycle.setpoint);
  column.reading = numberOf(cycle.reading);
  column.acknowledged = cycle.acknowledged;
  column.letter = statusClassOf(cycle.statusLetter);
  if (tolerance && column.setpoint && *tolerance > 0) {
    column.bandLow = *column.setpoint - *tolerance;
    column.bandHigh = *column.setpoint + *tolerance;
  }
  column.ackMs = cycle.acknowledgementMs;
  column.pauseMs = cycle.pauseMs;
  column.replyMs = cycle.replyMs;
  column.cycleMs = cycle.cycleMs;
  ++cycles_;
  if (!binned()) {
    // The texts only a column of its own shows, in its titles.
    column.setpointText = glyphsOf(cycle.setpoint);
    column.readingText = glyphsOf(cycle.reading);
    columns_.push_back(std::move(column));
    return;
  }
  if (!columns_.empty()) {
    std::vector<ChartColumn> columns = std::move(columns_);
    columns_ = {};
    for (const ChartColumn& earlier : columns) addBinned(earlier);
  }
  addBinned(column);
}

std::optional<ValueRange> CycleChart::fence() const { return fenceAround(accepted_); }

ChartBin& CycleChart::binAt(std::size_t place) {
  if (place / binWidth_ >= kMostBins) {
    for (std::size_t i = 0; i < kMostBins / 2; ++i) {
      ChartBin merged = bins_[2 * i];
      merged.add(bins_[2 * i + 1]);
      bins_[i] = merged;
    }
    bins_.resize(kMostBins / 2);
    binWidth_ *= 2;
  }
  if (place / binWidth_ >= bins_.size()) bins_.resize(place / binWidth_ + 1);
  return bins_[place / binWidth_];
}

void CycleChart::addBinned(const ChartColumn& column) {
  const std::size_t place = binnedCycles_++;
  ChartBin& bin = binAt(place);
  if (bin.cycles == 0) bin.firstNumber = bin.lastNumber = column.number;
  bin.firstNumber = std::min(bin.firstNumber, column.number);
  bin.lastNumber = std::max(bin.lastNumber, column.number);
  ++bin.cycles;
  if (!column.acknowledged) ++bin.refused;
  if (column.letter.size() == 1 && column.letter[0] >= 'A' && column.letter[0] <= 'D')
    ++bin.letters[static_cast<std::size_t>(column.letter[0] - 'A')];
  const double times[] = {column.ackMs, column.pauseMs, column.replyMs, column.cycleMs};
  for (std::size_t k = 0; k < std::size(times); ++k) {
    if (times[k] > 0) bin.times[k].add(times[k]);
    slowest_ = std::max(slowest_, times[k]);
  }
  if (column.setpoint) {
    allSetpoints_.add(*column.setpoint);
    if (column.acknowledged) {
      accepted_.add(*column.setpoint);
      considered_.add(*column.setpoint);
      bin.setpoints.add(*column.setpoint);
    } else {
      pending_.push_back({place, *column.setpoint, Pending::Kind::refusedSetpoint});
    }
  }
  // A value within the fence as it stands is within it for good: the fence
  // only grows. One outside it waits for the fence to grow, or for the end.
  const std::optional<ValueRange> fenced = fence();
  auto consider = [&](double value, Pending::Kind kind) {
    if (fenced && fenced->holds(value)) {
      considered_.add(value);
      return true;
    }
    pending_.push_back({place, value, kind});
    return false;
  };
  if (!column.reading)
    ++bin.noNumber;
  else if (consider(*column.reading, Pending::Kind::reading))
    bin.readings.add(*column.reading);
  if (column.bandLow && column.bandHigh) {
    bin.band.add(*column.bandLow);
    bin.band.add(*column.bandHigh);
    consider(*column.bandLow, Pending::Kind::bandEdge);
    consider(*column.bandHigh, Pending::Kind::bandEdge);
  }
  if (pending_.size() >= std::max<std::size_t>(1024, 2 * pendingSettled_)) settlePending();
}

// The values waiting whose place is known by now: within the fence, or a
// refused setpoint among the values the scale is made for. What waits
// longer is what a real log has little of: values far off the scale.
void CycleChart::settlePending() {
  const std::optional<ValueRange> fenced = fence();
  std::erase_if(pending_, [&](const Pending& waiting) {
    ChartBin& bin = bins_[waiting.place / binWidth_];
    if (waiting.kind == Pending::Kind::refusedSetpoint) {
      if (!considered_.holds(waiting.value)) return false;
      bin.setpoints.add(waiting.value);
      return true;
    }
    if (!fenced || !fenced->holds(waiting.value)) return false;
    considered_.add(waiting.value);
    if (waiting.kind == Pending::Kind::reading) bin.readings.add(waiting.value);
    return true;
  });
  pendingSettled_ = pending_.size();
}

void CycleChart::drawBinned(MarkupWriter& page, bool steps) const {
  // The scale, now that every value is in: as the scale of a short run is
  // made, over the values that waited too.
  const std::optional<ValueRange> fenced = fence();
  ValueRange considered = considered_;
  for (const Pending& waiting : pending_)
    if (waiting.kind != Pending::Kind::refusedSetpoint && (!fenced || fenced->holds(waiting.value)))
      considered.add(waiting.value);
  if (considered.empty()) considered = allSetpoints_;
  BinnedLayout chart;
  chart.steps = steps;
  chart.anyValue = !considered.empty();
  chart.values = chart.anyValue ? valueScale(considered.low, considered.high, true) : valueScale(0, 0, false);
  chart.times = timeScale(slowest_);

  std::vector<ChartBin> bins = bins_;
  for (const Pending& waiting : pending_) {
    if (waiting.kind == Pending::Kind::bandEdge) continue;
    ChartBin& bin = bins[waiting.place / binWidth_];
    if (chart.values.holds(waiting.value))
      (waiting.kind == Pending::Kind::reading ? bin.readings : bin.setpoints).add(waiting.value);
    else if (waiting.value > chart.values.to)
      ++bin.above;
    else
      ++bin.below;
  }
  // Each bin to the pixel column its middle falls in: one or two a column.
  chart.columns.resize(kPixelColumns);
  const auto total = static_cast<double>(binnedCycles_);
  for (std::size_t b = 0; b < bins.size(); ++b) {
    const double middle = static_cast<double>(b * binWidth_) + static_cast<double>(bins[b].cycles) / 2;
    const auto c = std::min(kPixelColumns - 1, static_cast<std::size_t>(middle / total * kPixelColumns));
    chart.columns[c].add(bins[b]);
  }

  const char* what = steps ? "steps" : "cycles";
  page.element("p", {{"class", "chart-note"}},
               "The " + std::to_string(binnedCycles_) + " " + what + " are drawn in " +
                   std::to_string(kPixelColumns) + " columns of about " +
                   number(total / static_cast<double>(kPixelColumns), 0) +
                   " each: the lowest to the highest setpoint, reading and step time of each column, and a "
                   "mark where any of its " +
                   what + " was refused, had a fault letter or a value beyond the scale.");
  openChart(page, std::string(steps ? "Setpoint, tolerance and reading" : "Setpoint and reading") + " over " +
                      std::to_string(binnedCycles_) + " " + what + ", lowest to highest per column" +
                      ", with the step times below");
  drawRefusedStretches(page, chart);
  drawToleranceStretches(page, chart);
  drawAxesAndFrames(page, chart.anyValue, chart.values, chart.times);
  drawSetpointRanges(page, chart);
  drawReadingRanges(page, chart);
  drawStepTimeRanges(page, chart);
  drawBinnedCycleAxis(page, chart, kValueBottom, true);
  drawBinnedCycleAxis(page, chart, kTimeBottom, false);
  drawLegend(page, steps, true);
  page.close();
}

void CycleChart::draw(MarkupWriter& page, bool steps) const {
  if (cycles_ == 0) {
    page.element("p", steps ? "No steps." : "No cycles.");
    return;
  }
  if (binned()) {
    drawBinned(page, steps);
    return;
  }
  ChartLayout chart = layoutOf(columns_, steps);
  openChart(page, steps ? "Setpoint, tolerance and reading per step, with the step times below"
                        : "Setpoint and reading per cycle, with the step times below");
  drawRefusedBands(page, chart);
  drawToleranceBands(page, chart);
  drawAxesAndFrames(page, chart.anyValue, chart.values, chart.times);
  drawSetpointLine(page, chart);
  drawReadings(page, chart);
  drawStepTimes(page, chart);
  drawCycleAxis(page, chart, kValueBottom, true);
  drawCycleAxis(page, chart, kTimeBottom, false);
  drawLegend(page, steps, false);
  page.close();
}

}  // namespace mkq::report
