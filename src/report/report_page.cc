#include "report/report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/cp437.h"
#include "common/hex.h"
#include "report/markup_writer.h"
#include "report/plan_sections.h"
#include "report/report_summary.h"

namespace mkq::report {
namespace {

// The page around its two holes: the log's name and everything read from
// it. Scripts are forbidden from anywhere; only the page's own style and
// nothing fetched.
constexpr char kSkeleton[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
    "img-src 'none'; base-uri 'none'; form-action 'none'\">"
    "<title>807qmk cycle report</title><style>"
    R"(
@page { size: A4; margin: 12mm; }
body { font-family: "DejaVu Sans", sans-serif; font-size: 10pt; color: #111; max-width: 186mm; margin: 0 auto; }
h1 { font-size: 15pt; margin: 0 0 4pt 0; }
h2 { font-size: 12pt; margin: 14pt 0 4pt 0; break-after: avoid; }
table { border-collapse: collapse; margin: 4pt 0; }
th, td { border: 0.5pt solid #bbb; padding: 1pt 4pt; text-align: left; vertical-align: top; }
th { background: #eee; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.data { font-family: "DejaVu Sans Mono", monospace; white-space: pre-wrap; overflow-wrap: anywhere; unicode-bidi: isolate; }
table.cycles, table.plan-steps, table.setpoint-figures { font-size: 7.5pt; width: 100%; }
table.cycles tr.refused td { background: #fde8e8; }
table.plan-steps td.why { min-width: 30mm; }
table.plan-steps td.pass { white-space: nowrap; }
thead { display: table-header-group; }
tr { break-inside: avoid; }
h3 { font-size: 10.5pt; margin: 10pt 0 3pt 0; break-after: avoid; }
.verdict-pass, .verdict-marginal { color: #1f6f3a; }
.verdict-fail, .verdict-error, .verdict-aborted, .verdict-none { color: #a00; }
p.verdict { font-size: 13pt; font-weight: bold; margin: 6pt 0; }
svg { display: block; width: 100%; height: auto; break-inside: avoid; }
.problems { color: #a00; }
.legend span { margin-right: 12pt; }
)"
    "</style></head><body><h1>807qmk cycle report</h1><p>From <span class=\"data\">{{log}}</span>.</p>"
    "{{body}}</body></html>\n";

// A value as the page shows it; one that rounds to zero is 0, never -0.
std::string number(double value, int decimals = 1) {
  if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0;
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Code page 437 bytes as the glyphs a PC console shows them with.
std::string glyphsOf(std::string_view bytes) {
  std::string shown;
  for (unsigned char byte : bytes) shown += cp437Glyph(byte, GlyphEncoding::utf8);
  return shown;
}

std::string endText(const std::optional<LoggedEnd>& end) {
  if (!end) return "no end recorded (the run may still go on, or was killed hard)";
  if (!end->ending) return "ended: " + end->name;
  switch (*end->ending) {
    case RunEnding::normal:
      return "normal end";
    case RunEnding::interruption:
      return "break (Ctrl-C)";
    case RunEnding::endOfInput:
      return "end of input";
    case RunEnding::failure:
      return "failure " + std::to_string(end->failureNumber) + ": " + glyphsOf(end->failureText);
    case RunEnding::startUpFailure:
      return "start-up failure: " + glyphsOf(end->failureText);
    case RunEnding::signal: {
      std::string name;
      for (char c : end->signalName)
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
      return "signal " + std::to_string(end->signal) + (name.empty() ? "" : " (" + name + ")");
    }
  }
  return "ended: " + end->name;
}

// --- The chart: one column per cycle (a plan's step is one), the values
// above, the step times below. Each part is drawn by a function of its own
// over the same layout, from the columns alone, so that many cycles can
// later be drawn as fewer columns of bins.

// What the chart shows of one cycle.
struct ChartColumn {
  int number = 0;  // the cycle's (or step's)
  std::string setpointText, readingText;
  std::optional<double> setpoint, reading;  // where the texts are numbers
  bool acknowledged = false;
  std::string letter;  // the status letter's class: Z, A to D, other, none
  // The tolerance band of a plan's step, where its setpoint is a number.
  std::optional<double> bandLow, bandHigh;
  double ackMs = 0, pauseMs = 0, replyMs = 0, cycleMs = 0;
};

std::vector<ChartColumn> columnsOf(const LoggedRun& run) {
  std::vector<ChartColumn> columns;
  columns.reserve(run.cycles.size());
  // A plan's run has a step for each of its cycles, in the same order.
  const bool steps = run.plan && run.steps.size() == run.cycles.size();
  for (std::size_t i = 0; i < run.cycles.size(); ++i) {
    const LoggedCycle& cycle = run.cycles[i];
    ChartColumn column;
    column.number = cycle.number;
    column.setpointText = glyphsOf(cycle.setpoint);
    column.readingText = glyphsOf(cycle.reading);
    column.setpoint = numberOf(cycle.setpoint);
    column.reading = numberOf(cycle.reading);
    column.acknowledged = cycle.acknowledged;
    column.letter = statusClassOf(cycle.statusLetter);
    if (steps && column.setpoint && run.steps[i].tolerance > 0) {
      column.bandLow = *column.setpoint - run.steps[i].tolerance;
      column.bandHigh = *column.setpoint + run.steps[i].tolerance;
    }
    column.ackMs = cycle.acknowledgementMs;
    column.pauseMs = cycle.pauseMs;
    column.replyMs = cycle.replyMs;
    column.cycleMs = cycle.cycleMs;
    columns.push_back(std::move(column));
  }
  return columns;
}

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
std::pair<double, double> plausibleRange(const std::vector<ChartColumn>& columns, bool& any) {
  std::vector<double> accepted;
  for (const ChartColumn& column : columns)
    if (column.acknowledged && column.setpoint) accepted.push_back(*column.setpoint);
  std::optional<std::pair<double, double>> fence;
  if (!accepted.empty()) {
    auto [low, high] = std::minmax_element(accepted.begin(), accepted.end());
    double margin = std::max({*high - *low, std::max(std::fabs(*low), std::fabs(*high)), 1000.0});
    fence = std::pair{*low - margin, *high + margin};
  }
  double low = 0, high = 0;
  any = false;
  auto consider = [&](const std::optional<double>& value) {
    if (!value || (fence && (*value < fence->first || *value > fence->second))) return;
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
  std::vector<ChartColumn> columns;
  double band = 0;  // the width of a column
  bool anyValue = false;
  bool steps = false;  // the columns are a plan's steps
  Scale values{0, 0, kValueTop, kValueBottom};
  Scale times{0.1, 1, kTimeTop, kTimeBottom, true};

  double xOf(std::size_t i) const { return kLeft + (static_cast<double>(i) + 0.5) * band; }
};

ChartLayout layoutOf(const LoggedRun& run) {
  ChartLayout chart;
  chart.columns = columnsOf(run);
  chart.steps = run.plan.has_value();
  chart.band = (kRight - kLeft) / static_cast<double>(chart.columns.size());
  auto [low, high] = plausibleRange(chart.columns, chart.anyValue);
  if (chart.anyValue && high == low) {
    low -= 1;
    high += 1;
  }
  double pad = (high - low) * 0.05;
  chart.values = Scale{low - pad, high + pad, kValueTop, kValueBottom};
  double slowest = 1;
  for (const ChartColumn& column : chart.columns)
    slowest = std::max({slowest, column.ackMs, column.pauseMs, column.replyMs, column.cycleMs});
  // Whole decades, from a tenth of a millisecond up.
  chart.times = Scale{0.1, std::pow(10, std::ceil(std::log10(slowest * 1.05))), kTimeTop, kTimeBottom, true};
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

void drawLegend(MarkupWriter& svg, const ChartLayout& chart) {
  struct Entry {
    const char* colour;  // none: the text's own
    const char* label;
  };
  std::vector<Entry> entries = {
      {"#2b6cb0", "\u2014 setpoint"},         {nullptr, "\u25CF reading"},
      {"#c05621", "A\u2013D status letter"},  {"#d66", "\u25A0 refused"},
      {"#b7791f", "\u25B2 beyond the scale"},
  };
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

void drawChart(MarkupWriter& page, const LoggedRun& run) {
  if (run.cycles.empty()) {
    page.element("p", run.plan ? "No steps." : "No cycles.");
    return;
  }
  ChartLayout chart = layoutOf(run);
  page.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                    {"viewBox", "0 0 " + number(kWidth, 0) + " " + number(kHeight, 0)},
                    {"role", "img"},
                    {"font-family", "DejaVu Sans, sans-serif"}});
  page.element("title", chart.steps ? "Setpoint, tolerance and reading per step, with the step times below"
                                    : "Setpoint and reading per cycle, with the step times below");
  drawRefusedBands(page, chart);
  drawToleranceBands(page, chart);
  if (chart.anyValue) drawAxis(page, chart.values, "value", "value-tick");
  drawAxis(page, chart.times, "ms (log)", "time-tick");
  drawFrame(page, kValueTop, kValueBottom);
  drawFrame(page, kTimeTop, kTimeBottom);
  drawSetpointLine(page, chart);
  drawReadings(page, chart);
  drawStepTimes(page, chart);
  drawCycleAxis(page, chart, kValueBottom, true);
  drawCycleAxis(page, chart, kTimeBottom, false);
  drawLegend(page, chart);
  page.close();
}

// --- The tables.

// A table's row of headings, in a head of its own so that print repeats it
// on every page the table runs over.
void headingRow(MarkupWriter& page, std::initializer_list<const char*> headings) {
  page.open("thead");
  page.open("tr");
  for (const char* heading : headings) page.element("th", heading);
  page.close();
  page.close();
}

void summaryRow(MarkupWriter& page, std::string_view label, const std::string& value, std::string id) {
  page.open("tr");
  page.element("th", label);
  page.element("td", {{"class", "n"}, {"id", std::move(id)}}, value);
  page.close();
}

void writeSummary(MarkupWriter& page, const CycleLogContents& contents) {
  ReportSummary summary = summarize(contents.runs);
  page.element("h2", "Summary");
  page.open("table", {{"class", "summary"}});
  summaryRow(page, "runs", std::to_string(summary.runs), "runs");
  summaryRow(page, "cycles", std::to_string(summary.cycles), "cycles");
  std::string share = summary.cycles ? number(100.0 * summary.acknowledged / summary.cycles) + " %" : "-";
  summaryRow(page, "acknowledged", std::to_string(summary.acknowledged), "acknowledged");
  summaryRow(page, "acknowledged share", share, "acknowledged-share");
  summaryRow(page, "refused", std::to_string(summary.cycles - summary.acknowledged), "refused");
  summaryRow(page, "reading differs from setpoint", std::to_string(summary.differing), "differing");
  page.close();

  page.open("table", {{"class", "letters"}});
  const char* letters[] = {"Z", "A", "B", "C", "D", "other", "none"};
  headingRow(page, {"status letter", "Z", "A", "B", "C", "D", "other", "none"});
  page.open("tr");
  page.element("td", "cycles");
  for (const char* letter : letters)
    page.element("td", {{"class", "n"}, {"id", std::string("status-") + letter}},
                 std::to_string(summary.statusLetters[letter]));
  page.close();
  page.close();

  page.open("table", {{"class", "steps"}});
  headingRow(page, {"step time, ms", "median", "worst"});
  auto step = [&](const char* label, const std::string& id, const StepFigures& figures) {
    page.open("tr");
    page.element("td", label);
    page.element("td", {{"class", "n"}, {"id", id + "-median"}}, number(figures.median));
    page.element("td", {{"class", "n"}, {"id", id + "-worst"}}, number(figures.worst));
    page.close();
  };
  step("setpoint frame to acknowledgement", "ack-ms", summary.acknowledgement);
  step("pause", "pause-ms", summary.pause);
  step("query frame to the reply's ETX", "reply-ms", summary.reply);
  step("whole cycle", "cycle-ms", summary.cycle);
  page.close();

  page.open("table", {{"class", "runs"}});
  headingRow(page, {"run", "started", "device", "cycles", "end"});
  for (std::size_t i = 0; i < contents.runs.size(); ++i) {
    const LoggedRun& run = contents.runs[i];
    page.open("tr");
    page.element("td", {{"class", "n"}}, std::to_string(i + 1));
    page.element("td", run.started ? run.time : "(no start record)");
    page.element("td", {{"class", "data"}}, run.device);
    page.element("td", {{"class", "n"}}, std::to_string(run.cycles.size()));
    page.element("td", {{"class", "end"}}, endText(run.end));
    page.close();
  }
  page.close();
}

// The acknowledgement as the cycle table shows it: ACK, or the byte that
// refused the setpoint by its name and in hexadecimal.
std::string acknowledgementText(const LoggedCycle& cycle) {
  if (cycle.acknowledged) return "ACK";
  if (cycle.acknowledgement.empty()) return "refused: no byte";
  std::string hex = "0x" + spacedHexOf(cycle.acknowledgement);
  if (cycle.acknowledgement == "\x15") return "refused: NAK (" + hex + ")";
  return "refused: " + hex;
}

// A cycle to look at first: the unit refused its setpoint or reported a
// fault (any status letter but Z, or none).
bool needsALook(const LoggedCycle& cycle) {
  return !cycle.acknowledged || statusClassOf(cycle.statusLetter) != "Z";
}

void writeCycleTable(MarkupWriter& page, const LoggedRun& run, bool onlyThoseToLookAt = false) {
  if (onlyThoseToLookAt)
    page.open("table", {{"class", "cycles look-first"}});
  else
    page.open("table", {{"class", "cycles"}});
  headingRow(page,
             {run.plan ? "step" : "cycle", "time", "setpoint", "ack", "reply", "reply bytes", "reading",
              "letter", "status text", "ack ms", "pause ms", "reply ms", run.plan ? "step ms" : "cycle ms"});
  page.open("tbody");
  for (const LoggedCycle& cycle : run.cycles) {
    if (onlyThoseToLookAt && !needsALook(cycle)) continue;
    if (cycle.acknowledged)
      page.open("tr");
    else
      page.open("tr", {{"class", "refused"}});
    page.element("td", {{"class", "n"}}, std::to_string(cycle.number));
    // The time of day alone: the date stands in the run's heading.
    page.element("td", cycle.time.size() >= 23 ? cycle.time.substr(11, 12) : cycle.time);
    page.element("td", {{"class", "data"}}, glyphsOf(cycle.setpoint));
    page.element("td", acknowledgementText(cycle));
    page.element("td", {{"class", "data reply"}}, glyphsOf(cycle.reply));
    page.element("td", {{"class", "data"}}, spacedHexOf(cycle.reply));
    page.element("td", {{"class", "data reading"}}, glyphsOf(cycle.reading));
    page.element("td", {{"class", "data"}}, glyphsOf(cycle.statusLetter));
    page.element("td", {{"class", "data"}}, cycle.statusText ? glyphsOf(*cycle.statusText) : "-");
    for (double ms : {cycle.acknowledgementMs, cycle.pauseMs, cycle.replyMs, cycle.cycleMs})
      page.element("td", {{"class", "n"}}, number(ms));
    page.close();
  }
  page.close();
  page.close();
}

// The refused cycles and those with a fault, ahead of the rest.
void writeLookFirst(MarkupWriter& page, const LoggedRun& run) {
  std::size_t count = std::count_if(run.cycles.begin(), run.cycles.end(), needsALook);
  const char* what = run.plan ? "step" : "cycle";
  if (count == 0) {
    page.element("p", {{"class", "look-first"}},
                 std::string("No ") + what + " was refused or carried a fault letter.");
    return;
  }
  page.element("h3", std::to_string(count) + " " + what + (count == 1 ? "" : "s") +
                         " refused or with a fault letter (any but Z)");
  writeCycleTable(page, run, true);
}

void writeProblems(MarkupWriter& page, const std::vector<LogProblem>& problems) {
  if (problems.empty()) return;
  page.open("div", {{"class", "problems"}});
  page.element("h2", "Lines that could not be read");
  page.open("ul");
  for (const LogProblem& problem : problems) page.element("li", problem.message);
  page.close();
  page.close();
}

void writeRun(MarkupWriter& page, const LoggedRun& run, std::size_t number) {
  page.open("section", {{"class", "run"}});
  page.element("h2",
               "Run " + std::to_string(number) + ": " + run.device + (run.started ? ", " + run.time : ""));
  page.element("p", std::to_string(run.cycles.size()) + (run.plan ? " steps; " : " cycles; ") +
                        endText(run.end) + (run.version.empty() ? "" : "; 807qmk " + run.version) + ".");
  if (run.plan) writePlanHead(page, run, number);
  writeLookFirst(page, run);
  drawChart(page, run);
  if (run.plan) writePlanSteps(page, run, number);
  page.element("h3", run.plan ? "Every step as a cycle" : "Every cycle");
  writeCycleTable(page, run);
  page.close();
}

}  // namespace

std::string reportPage(const CycleLogContents& contents, std::string_view logName) {
  MarkupWriter log;
  log.text(logName);
  MarkupWriter body;
  writeProblems(body, contents.problems);
  writeVerdicts(body, contents);
  writeSummary(body, contents);
  for (std::size_t i = 0; i < contents.runs.size(); ++i) writeRun(body, contents.runs[i], i + 1);
  return fillHoles(kSkeleton, {{"log", log.take()}, {"body", body.take()}});
}

}  // namespace mkq::report
