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

constexpr std::size_t kPixelColumns = static_cast<std::size_t>(kRight - kLeft);
// Bins wider than a cycle are joined in pairs once there would be more than
// this many.
constexpr std::size_t kMostBins = 2 * kPixelColumns;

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

// The value scale around the values it is made for, with a margin; with
// none, a scale of nothing.
Scale valueScale(const ValueRange& considered) {
  if (considered.empty()) return Scale{0, 0, kValueTop, kValueBottom};
  double low = considered.low, high = considered.high;
  if (high == low) {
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

// Where everything of a chart goes: its columns, a cycle each or, for a
// long run, a pixel column each of many, and its two scales.
struct ChartLayout {
  std::vector<ChartBin> columns;  // one without cycles draws nothing
  double width = 1;               // of a column, in pixels
  bool cyclePerColumn = true;
  bool steps = false;  // the cycles are a plan's steps
  bool anyValue = false;
  Scale values{0, 0, kValueTop, kValueBottom};
  Scale times{0.1, 1, kTimeTop, kTimeBottom, true};

  double xOf(std::size_t c) const { return kLeft + (static_cast<double>(c) + 0.5) * width; }
  double leftOf(std::size_t c) const { return xOf(c) - width / 2; }
  double rightOf(std::size_t c) const { return xOf(c) + width / 2; }
  // Where the setpoint line comes into a column and leaves it: across a
  // column of a cycle, through the middle of one of many.
  double entryOf(std::size_t c) const { return cyclePerColumn ? leftOf(c) : xOf(c); }
  double exitOf(std::size_t c) const { return cyclePerColumn ? rightOf(c) : xOf(c); }
  std::string nameOf(const ChartBin& bin) const {
    const char* what = steps ? "step" : "cycle";
    if (bin.cycles == 1) return std::string(what) + " " + std::to_string(bin.firstNumber);
    return std::string(what) + "s " + std::to_string(bin.firstNumber) + " to " +
           std::to_string(bin.lastNumber);
  }
};

// A long run's bins, each in the pixel column its middle falls in: one or
// two a column.
std::vector<ChartBin> pixelColumnsOf(const std::vector<ChartBin>& bins, std::size_t binWidth,
                                     std::size_t cycles) {
  std::vector<ChartBin> columns(kPixelColumns);
  const auto total = static_cast<double>(cycles);
  for (std::size_t b = 0; b < bins.size(); ++b) {
    const double middle = static_cast<double>(b * binWidth) + static_cast<double>(bins[b].cycles) / 2;
    const auto c = std::min(kPixelColumns - 1, static_cast<std::size_t>(middle / total * kPixelColumns));
    columns[c].add(bins[b]);
  }
  return columns;
}

// A value as a title names it: as a whole number where it is one.
std::string valueText(double value) { return number(value, value == std::floor(value) ? 0 : 2); }

// Neighbouring columns drawn as one: the first, the one past the last, and
// all their cycles together.
struct Stretch {
  std::size_t first = 0, end = 0;
  ChartBin cycles;
};

// The stretches of columns: each from a column that `starts` one, on while
// `alike` joins the next column to its first.
template <typename Starts, typename Alike>
std::vector<Stretch> stretchesOf(const std::vector<ChartBin>& columns, Starts starts, Alike alike) {
  std::vector<Stretch> stretches;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (!starts(columns[c])) continue;
    Stretch stretch{c, c + 1, columns[c]};
    for (; stretch.end < columns.size() && starts(columns[stretch.end]) &&
           alike(columns[c], columns[stretch.end]);
         ++stretch.end)
      stretch.cycles.add(columns[stretch.end]);
    c = stretch.end - 1;
    stretches.push_back(std::move(stretch));
  }
  return stretches;
}

// A band behind each stretch of columns with cycles that were not
// acknowledged: refused (red), refused as a plan's step had to be (grey
// blue: a pass), or answered with nothing at all (grey: a silent unit).
void drawRefused(MarkupWriter& svg, const ChartLayout& chart) {
  struct Kind {
    const char* className;
    std::size_t ChartBin::*count;
    const char* fill;
    const char* what;
  };
  const Kind kinds[] = {
      {"refused", &ChartBin::refused, "#f6c7c7", "refused"},
      {"refused-as-expected", &ChartBin::refusedAsExpected, "#dfe3ef", "refused, as the plan expected"},
      {"unanswered", &ChartBin::unanswered, "#e4e4e4", "no answer"}};
  auto always = [](const ChartBin&, const ChartBin&) { return true; };
  for (const Kind& kind : kinds) {
    auto has = [&](const ChartBin& column) {
      // A stretch shows its worst: unexpected refusals over the rest.
      if (kind.count != &ChartBin::refused && column.refused > 0) return false;
      return column.*kind.count > 0;
    };
    for (const Stretch& stretch : stretchesOf(chart.columns, has, always)) {
      svg.open("rect", {{"class", kind.className},
                        {"x", number(chart.leftOf(stretch.first))},
                        {"y", number(kValueTop)},
                        {"width", number(static_cast<double>(stretch.end - stretch.first) * chart.width)},
                        {"height", number(kValueBottom - kValueTop)},
                        {"fill", kind.fill}});
      const ChartBin& cycles = stretch.cycles;
      const std::string count = cycles.cycles == 1 ? "" : std::to_string(cycles.*kind.count) + " ";
      svg.element("title", chart.nameOf(cycles) + ": " + count + kind.what);
      svg.close();
    }
  }
}

// The tolerance bands within the chart, a rectangle for each stretch of
// columns that look alike.
void drawTolerance(MarkupWriter& svg, const ChartLayout& chart) {
  auto top = [&](const ChartBin& bin) {
    return std::clamp(chart.values.at(bin.band.high), kValueTop, kValueBottom);
  };
  auto bottom = [&](const ChartBin& bin) {
    return std::clamp(chart.values.at(bin.band.low), kValueTop, kValueBottom);
  };
  auto banded = [](const ChartBin& column) { return !column.band.empty(); };
  auto alike = [&](const ChartBin& first, const ChartBin& next) {
    return number(top(first)) == number(top(next)) && number(bottom(first)) == number(bottom(next));
  };
  for (const Stretch& stretch : stretchesOf(chart.columns, banded, alike)) {
    const ChartBin& cycles = stretch.cycles;
    if (bottom(cycles) <= top(cycles)) continue;
    svg.open("rect", {{"class", "tolerance"},
                      {"x", number(chart.leftOf(stretch.first))},
                      {"y", number(top(cycles))},
                      {"width", number(static_cast<double>(stretch.end - stretch.first) * chart.width)},
                      {"height", number(bottom(cycles) - top(cycles))},
                      {"fill", "#c9ebd2"}});
    svg.element("title", chart.nameOf(cycles) + ": tolerance " + number(cycles.band.low, 0) + " to " +
                             number(cycles.band.high, 0));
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

void drawAxesAndFrames(MarkupWriter& page, const ChartLayout& chart) {
  if (chart.anyValue) drawAxis(page, chart.values, "value", "value-tick");
  drawAxis(page, chart.times, "ms (log)", "time-tick");
  drawFrame(page, kValueTop, kValueBottom);
  drawFrame(page, kTimeTop, kTimeBottom);
}

// One column's piece of the setpoint line, from `from` to `to` as drawn:
// on from the piece before, or from the column's left edge.
void appendSetpointPiece(std::string& path, const ChartLayout& chart, std::size_t c, bool joined,
                         const std::string& from, const std::string& to) {
  const std::string in = number(chart.entryOf(c)), out = number(chart.exitOf(c));
  if (joined) {
    path += " L" + in + " " + from;
  } else {
    const std::string left = number(chart.leftOf(c));
    path += (path.empty() ? "M" : " M") + left + " " + from;
    if (in != left) path += " H" + in;
  }
  if (out != in)
    path += " L" + out + " " + to;
  else if (to != from)
    path += " V" + to;
}

// The setpoints as one line: level across each column of a cycle, upright
// through the middle of a column of many from its lowest to its highest
// (or the other way, from the end nearer to where the line stands, so that
// it does not zigzag); a column without one on the scale leaves a gap.
void drawSetpoints(MarkupWriter& svg, const ChartLayout& chart) {
  std::string path;
  bool joined = false;  // the column before drew a piece this one continues
  double lastY = 0;
  // A line through the middles goes on to the edge of its last column.
  auto endPiece = [&](std::size_t past) {
    if (!joined) return;
    const std::string edge = number(chart.rightOf(past - 1));
    if (number(chart.exitOf(past - 1)) != edge) path += " H" + edge;
    joined = false;
  };
  for (std::size_t c = 0; c < chart.columns.size(); ++c) {
    const ValueRange& setpoints = chart.columns[c].setpoints;
    if (setpoints.empty()) {
      endPiece(c);
      continue;
    }
    const double top = chart.values.at(setpoints.high);
    const double bottom = chart.values.at(setpoints.low);
    const bool downwards = !joined || std::fabs(lastY - top) <= std::fabs(lastY - bottom);
    appendSetpointPiece(path, chart, c, joined, number(downwards ? top : bottom),
                        number(downwards ? bottom : top));
    lastY = downwards ? bottom : top;
    joined = true;
  }
  endPiece(chart.columns.size());
  if (path.empty()) return;
  svg.emptyElement(
      "path",
      {{"class", "setpoint"}, {"d", path}, {"fill", "none"}, {"stroke", "#2b6cb0"}, {"stroke-width", "1.5"}});
}

// What a column of one cycle says of it: its setpoint and its reading.
std::string cycleTitle(const ChartLayout& chart, const ChartBin& column) {
  return chart.nameOf(column) + ": setpoint " + column.texts.setpoint + ", reading " + column.texts.reading;
}

// The column's readings: a point for the one of a cycle, a bar from the
// lowest to the highest of many. Their top, where there are any.
std::optional<double> drawReadingMark(MarkupWriter& svg, const ChartLayout& chart, std::size_t c) {
  const ChartBin& column = chart.columns[c];
  if (column.readings.empty()) return std::nullopt;
  const double top = chart.values.at(column.readings.high);
  if (chart.cyclePerColumn) {
    svg.open("circle", {{"class", "reading"},
                        {"cx", number(chart.xOf(c))},
                        {"cy", number(top)},
                        {"r", "3"},
                        {"fill", "#111"}});
    svg.element("title", cycleTitle(chart, column));
    svg.close();
    return top;
  }
  const double bottom = chart.values.at(column.readings.low);
  svg.open("rect", {{"class", "reading-range"},
                    {"x", number(chart.leftOf(c))},
                    {"y", number(top - 1)},
                    {"width", "1"},
                    {"height", number(bottom - top + 2)},
                    {"fill", "#111"}});
  std::string range = valueText(column.readings.low);
  if (column.readings.high != column.readings.low) range += " to " + valueText(column.readings.high);
  svg.element("title", chart.nameOf(column) + ": reading " + range);
  svg.close();
  return top;
}

// The column's values beyond one edge of the scale: a triangle at that edge,
// its title naming them, or counting them in a column of many cycles.
void drawBeyond(MarkupWriter& svg, const ChartLayout& chart, std::size_t c, bool above) {
  const ChartBin& column = chart.columns[c];
  const std::size_t count = above ? column.above : column.below;
  if (count == 0) return;
  const double x = chart.xOf(c);
  const double tip = above ? kValueTop + 1 : kValueBottom - 1;
  const double base = above ? tip + 7 : tip - 7;
  svg.open("path", {{"class", "outlier"},
                    {"d", "M" + number(x) + " " + number(tip) + " L" + number(x - 4) + " " + number(base) +
                              " L" + number(x + 4) + " " + number(base) + " Z"},
                    {"fill", "#b7791f"}});
  const std::string what = chart.cyclePerColumn ? (above ? column.texts.above : column.texts.below) + ","
                                                : counted(count, "value");
  svg.element("title",
              chart.nameOf(column) + ": " + what + " " + (above ? "above" : "below") + " the chart's scale");
  svg.close();
}

// A cross on the floor for the column's readings that are no number.
void drawNoNumber(MarkupWriter& svg, const ChartLayout& chart, std::size_t c) {
  const ChartBin& column = chart.columns[c];
  if (column.noNumber == 0) return;
  svg.open("path",
           {{"class", "reading no-number"},
            {"d", "M" + number(chart.xOf(c) - 3) + " " + number(kValueBottom - 7) + " l6 6 m0 -6 l-6 6"},
            {"stroke", "#111"},
            {"stroke-width", "1.2"}});
  svg.element("title", chart.cyclePerColumn ? cycleTitle(chart, column)
                                            : chart.nameOf(column) + ": " +
                                                  counted(column.noNumber, "reading") + " not a number");
  svg.close();
}

// The fault letters A to D a column holds: "C" for a cycle's, "A once, C 3
// times" when `counting`.
std::string lettersOf(const ChartBin& column, bool counting) {
  std::string letters;
  for (std::size_t k = 0; k < column.letters.size(); ++k) {
    if (column.letters[k] == 0) continue;
    if (!letters.empty()) letters += ", ";
    letters += static_cast<char>('A' + k);
    if (counting)
      letters += column.letters[k] == 1 ? " once" : " " + std::to_string(column.letters[k]) + " times";
  }
  return letters;
}

// The column's fault letters: the letter of a cycle above its reading, a
// mark above the readings of many, its title counting them.
void drawLetters(MarkupWriter& svg, const ChartLayout& chart, std::size_t c, std::optional<double> top) {
  const ChartBin& column = chart.columns[c];
  const std::string letters = lettersOf(column, !chart.cyclePerColumn);
  if (letters.empty()) return;
  if (chart.cyclePerColumn) {
    svg.element("text",
                {{"class", "status"},
                 {"x", number(chart.xOf(c))},
                 {"y", number(std::max(top ? *top - 7 : kValueBottom - 10, kValueTop + 9))},
                 {"text-anchor", "middle"},
                 {"font-size", "10"},
                 {"font-weight", "bold"},
                 {"fill", "#c05621"}},
                letters);
    return;
  }
  svg.open("rect", {{"class", "status-mark"},
                    {"x", number(chart.leftOf(c))},
                    {"y", number(std::max(top ? *top - 8 : kValueBottom - 16, kValueTop + 1))},
                    {"width", "1"},
                    {"height", "5"},
                    {"fill", "#c05621"}});
  svg.element("title", chart.nameOf(column) + ": status letter " + letters);
  svg.close();
}

// Each column's readings, its values beyond the scale, its readings that
// are no number and its fault letters.
void drawReadings(MarkupWriter& svg, const ChartLayout& chart) {
  for (std::size_t c = 0; c < chart.columns.size(); ++c) {
    if (chart.columns[c].cycles == 0) continue;
    const std::optional<double> top = drawReadingMark(svg, chart, c);
    drawBeyond(svg, chart, c, true);
    drawBeyond(svg, chart, c, false);
    drawNoNumber(svg, chart, c);
    drawLetters(svg, chart, c, top);
  }
}

// Each step time as one line through the columns, on the logarithmic
// scale, from the longest to the shortest of each: the acknowledgement and
// the reply in milliseconds beside the pause and the whole cycle in
// seconds. A column without it (a step stopped before its query) leaves a
// gap.
void drawStepTimes(MarkupWriter& svg, const ChartLayout& chart) {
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
      path += number(chart.xOf(c)) + " " + high;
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

// The number of the first cycle of every few columns, about twenty of them,
// under a part of the chart.
void drawCycleAxis(MarkupWriter& svg, const ChartLayout& chart, double bottom, bool named) {
  const std::size_t labelEvery = std::max<std::size_t>(1, (chart.columns.size() + 19) / 20);
  for (std::size_t c = 0; c < chart.columns.size(); c += labelEvery) {
    if (chart.columns[c].cycles == 0) continue;
    svg.element("text",
                {{"class", "column-label"},
                 {"x", number(chart.xOf(c))},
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

void drawLegend(MarkupWriter& svg, const ChartLayout& chart) {
  struct Entry {
    const char* colour;  // none: the text's own
    const char* label;
  };
  const bool ranges = !chart.cyclePerColumn;
  std::vector<Entry> entries = {
      {"#2b6cb0", "\u2014 setpoint"},
      {nullptr, ranges ? "\u258C reading, lowest to highest" : "\u25CF reading"},
      {"#c05621", ranges ? "\u258C A\u2013D status letter" : "A\u2013D status letter"},
      {"#d66", "\u25A0 refused"},
      {"#b7791f", "\u25B2 beyond the scale"},
  };
  if (chart.steps) entries.push_back({"#9aa3c0", "\u25A0 refused as expected"});
  if (chart.steps) entries.push_back({"#3c9a5f", "\u25A0 tolerance"});
  entries.insert(entries.end(), {{"#2f855a", "\u2014 ack"},
                                 {"#b7791f", "\u2014 pause"},
                                 {"#6b46c1", "\u2014 reply"},
                                 {"#555", chart.steps ? "\u2014 step ms" : "\u2014 cycle ms"}});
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

// The note above a long run's chart, and the svg element around the chart
// with its title.
void openChart(MarkupWriter& page, const ChartLayout& chart, std::size_t cycles) {
  std::string title = chart.steps ? "Setpoint, tolerance and reading" : "Setpoint and reading";
  if (chart.cyclePerColumn) {
    title += chart.steps ? " per step" : " per cycle";
  } else {
    const std::string what = std::to_string(cycles) + (chart.steps ? " steps" : " cycles");
    page.element("p", {{"class", "chart-note"}},
                 "The " + what + " are drawn in " + std::to_string(kPixelColumns) + " columns of about " +
                     number(static_cast<double>(cycles) / static_cast<double>(kPixelColumns), 0) +
                     " each: the lowest to the highest setpoint, reading and step time of each column, and a "
                     "mark where any of its " +
                     (chart.steps ? "steps" : "cycles") +
                     " was refused, had a fault letter or a value beyond the scale.");
    title += " over " + what + ", lowest to highest per column";
  }
  page.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                    {"viewBox", "0 0 " + number(kWidth, 0) + " " + number(kHeight, 0)},
                    {"role", "img"},
                    {"font-family", "DejaVu Sans, sans-serif"}});
  page.element("title", title + ", with the step times below");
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
  refusedAsExpected += other.refusedAsExpected;
  unanswered += other.unanswered;
  noNumber += other.noNumber;
  for (std::size_t k = 0; k < letters.size(); ++k) letters[k] += other.letters[k];
  setpoints.add(other.setpoints);
  readings.add(other.readings);
  band.add(other.band);
  for (std::size_t k = 0; k < times.size(); ++k) times[k].add(other.times[k]);
  above += other.above;
  below += other.below;
  texts = {};
}

void CycleChart::add(const LoggedCycle& cycle, std::optional<double> tolerance) {
  ChartColumn column;
  column.number = cycle.number;
  column.setpoint = numberOf(cycle.setpoint);
  column.reading = numberOf(cycle.reading);
  column.acknowledged = cycle.acknowledged;
  column.answered = cycle.answered;
  column.refusalExpected = cycle.refusalExpected;
  column.letter = statusClassOf(cycle.statusLetter);
  if (tolerance && column.setpoint && *tolerance > 0) {
    column.bandLow = *column.setpoint - *tolerance;
    column.bandHigh = *column.setpoint + *tolerance;
  }
  column.ackMs = cycle.acknowledgementMs;
  column.pauseMs = cycle.pauseMs;
  column.replyMs = cycle.replyMs;
  column.cycleMs = cycle.cycleMs;
  const std::size_t place = cycles_++;
  ChartBin& bin = binAt(place);
  if (!binned()) {
    // The texts only a column of its own shows, in its titles.
    bin.texts.setpoint = glyphsOf(cycle.setpoint);
    bin.texts.reading = glyphsOf(cycle.reading);
  }
  addToBin(bin, place, column);
}

std::optional<ValueRange> CycleChart::fence() const { return fenceAround(accepted_); }

// The bin of the cycle at `place`; bins are first joined in pairs where
// there would be too many.
ChartBin& CycleChart::binAt(std::size_t place) {
  const std::size_t most = binWidth_ == 1 ? kMostColumns : kMostBins;
  if (place / binWidth_ >= most) {
    const std::size_t joined = (bins_.size() + 1) / 2;
    for (std::size_t i = 0; i < joined; ++i) {
      ChartBin pair = bins_[2 * i];
      if (2 * i + 1 < bins_.size()) pair.add(bins_[2 * i + 1]);
      bins_[i] = std::move(pair);
    }
    bins_.resize(joined);
    binWidth_ *= 2;
  }
  if (place / binWidth_ >= bins_.size()) bins_.resize(place / binWidth_ + 1);
  return bins_[place / binWidth_];
}

void CycleChart::addToBin(ChartBin& bin, std::size_t place, const ChartColumn& column) {
  if (bin.cycles == 0) bin.firstNumber = bin.lastNumber = column.number;
  bin.firstNumber = std::min(bin.firstNumber, column.number);
  bin.lastNumber = std::max(bin.lastNumber, column.number);
  ++bin.cycles;
  if (!column.acknowledged) {
    if (!column.answered)
      ++bin.unanswered;
    else if (column.refusalExpected)
      ++bin.refusedAsExpected;
    else
      ++bin.refused;
  }
  if (column.letter.size() == 1 && column.letter[0] >= 'A' && column.letter[0] <= 'D')
    ++bin.letters[static_cast<std::size_t>(column.letter[0] - 'A')];
  const double times[] = {column.ackMs, column.pauseMs, column.replyMs, column.cycleMs};
  for (std::size_t k = 0; k < std::size(times); ++k) {
    if (times[k] > 0) bin.times[k].add(times[k]);
    slowest_ = std::max(slowest_, times[k]);
  }
  placeValues(bin, place, column);
  if (pending_.size() >= std::max<std::size_t>(1024, 2 * pendingSettled_)) settlePending();
}

// The cycle's setpoint, reading and band: on the scale as far as it is
// known, or waiting until it is.
void CycleChart::placeValues(ChartBin& bin, std::size_t place, const ChartColumn& column) {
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

// The values the scale is made for, now that every value is in: those known
// so far and those that waited within the fence; where none is, the
// refused setpoints.
ValueRange CycleChart::scaleValues() const {
  const std::optional<ValueRange> fenced = fence();
  ValueRange considered = considered_;
  for (const Pending& waiting : pending_)
    if (waiting.kind != Pending::Kind::refusedSetpoint && (!fenced || fenced->holds(waiting.value)))
      considered.add(waiting.value);
  return considered.empty() ? allSetpoints_ : considered;
}

// The bins with the values that waited: on the scale (`scale`, from its
// low to its high end), or counted beyond it and, in a bin of one cycle of a
// chart with a column per cycle, named.
std::vector<ChartBin> CycleChart::binsOnTheScale(const ValueRange& scale) const {
  std::vector<ChartBin> bins = bins_;
  for (const Pending& waiting : pending_) {
    if (waiting.kind == Pending::Kind::bandEdge) continue;
    ChartBin& bin = bins[waiting.place / binWidth_];
    const bool reading = waiting.kind == Pending::Kind::reading;
    if (scale.holds(waiting.value)) {
      (reading ? bin.readings : bin.setpoints).add(waiting.value);
      continue;
    }
    const bool above = waiting.value > scale.high;
    ++(above ? bin.above : bin.below);
    if (binned()) continue;
    std::string& named = above ? bin.texts.above : bin.texts.below;
    if (!named.empty()) named += " and ";
    named += reading ? "reading " + bin.texts.reading : "setpoint " + bin.texts.setpoint;
  }
  return bins;
}

void CycleChart::draw(MarkupWriter& page, bool steps) const {
  if (cycles_ == 0) {
    page.element("p", steps ? "No steps." : "No cycles.");
    return;
  }
  const ValueRange considered = scaleValues();
  ChartLayout chart;
  chart.steps = steps;
  chart.cyclePerColumn = !binned();
  chart.anyValue = !considered.empty();
  chart.values = valueScale(considered);
  chart.times = timeScale(slowest_);
  std::vector<ChartBin> bins = binsOnTheScale(ValueRange{chart.values.from, chart.values.to});
  if (chart.cyclePerColumn) {
    chart.width = (kRight - kLeft) / static_cast<double>(bins.size());
    chart.columns = std::move(bins);
  } else {
    chart.columns = pixelColumnsOf(bins, binWidth_, cycles_);
  }
  openChart(page, chart, cycles_);
  drawRefused(page, chart);
  drawTolerance(page, chart);
  drawAxesAndFrames(page, chart);
  drawSetpoints(page, chart);
  drawReadings(page, chart);
  drawStepTimes(page, chart);
  drawCycleAxis(page, chart, kValueBottom, true);
  drawCycleAxis(page, chart, kTimeBottom, false);
  drawLegend(page, chart);
  page.close();
}

}  // namespace mkq::report
