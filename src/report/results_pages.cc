/*
 * Builds an HTML page about the results store, either one unit's history or the figures of the
 * whole fleet. writeStorePage reads the store, hands the query results to unitHistoryPage or
 * fleetPage, and writes the finished text to a file or to standard output. Those two write the
 * body's tables and SVG charts through a MarkupWriter, and filledPage sets the body into the fixed
 * skeleton. For a history, seriesOf first regroups the runs by setpoint, and one ChartFrame per
 * setpoint gives all the drawing functions the same scale. Failures end as a message on standard
 * error and an exit status.
 */
#include "report/results_pages.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "common/markup_writer.h"
#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "records/results_store.h"
#include "report/page_text.h"
#include "report/report_command_line.h"

namespace mkq::report {
namespace {

// The page around its holes: what it is of and everything from the store.
// The report page's policy: no scripts from anywhere, only the page's own
// style, nothing fetched.
constexpr char kSkeleton[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "{{policy}}"
    "<title>{{title}}</title><style>"
    R"(
@page { size: A4; margin: 12mm; }
body { font-family: "DejaVu Sans", sans-serif; font-size: 10pt; color: #111; max-width: 186mm; margin: 0 auto; }
h1 { font-size: 15pt; margin: 0 0 4pt 0; }
h2 { font-size: 12pt; margin: 14pt 0 4pt 0; break-after: avoid; }
table { border-collapse: collapse; margin: 4pt 0; font-size: 8pt; }
th, td { border: 0.5pt solid #bbb; padding: 1pt 4pt; text-align: left; vertical-align: top; }
th { background: #eee; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.data { font-family: "DejaVu Sans Mono", monospace; white-space: pre-wrap; overflow-wrap: anywhere; unicode-bidi: isolate; }
thead { display: table-header-group; }
tr { break-inside: avoid; }
svg { display: block; width: 100%; height: auto; break-inside: avoid; }
svg text { font-size: 9px; fill: #333; }
rect.band { fill: #e3f1e6; }
line.zero { stroke: #888; stroke-width: 0.5; }
line.marginal { stroke: #9c9; stroke-width: 0.5; stroke-dasharray: 3 2; }
circle.deviation { stroke: #fff; stroke-width: 0.5; }
.verdict-pass, .verdict-marginal { color: #1f6f3a; fill: #1f6f3a; }
.verdict-fail, .verdict-error, .verdict-aborted, .verdict-none { color: #a00; fill: #a00; }
path.no-deviation { stroke: #a00; stroke-width: 1; fill: none; }
table.matrix td span { white-space: nowrap; }
td.cpk-good { background: #dff0e2; }
td.cpk-fair { background: #fbf0d0; }
td.cpk-poor { background: #f8dcdc; }
rect.yield { fill: #4a8a5c; }
rect.yield-rest { fill: #eee; }
p.note { font-size: 8pt; color: #555; margin: 2pt 0; }
)"
    "</style></head><body><h1>{{heading}}</h1><p>From the results store <span "
    "class=\"data\">{{store}}</span>.</p>"
    "{{body}}</body></html>\n";

// Turns plain text into Markup by way of the writer, so that a title or a store name enters the
// skeleton as the same type as the body.
Markup textMarkup(std::string_view text) {
  MarkupWriter writer;
  writer.text(text);
  return writer.take();
}

// The names here must match the {{holes}} of kSkeleton. The title fills two of them, the
// document's title and the visible heading.
std::string filledPage(std::string_view title, std::string_view store, const Markup& body) {
  const Markup titled = textMarkup(title);
  const Markup named = textMarkup(store);
  return fillHoles(
      kSkeleton,
      {{"policy", policyMeta()}, {"title", titled}, {"heading", titled}, {"store", named}, {"body", body}});
}

// A share is a fraction: 0.985 is passed to number as 98.5 with one decimal. A missing share is
// "-", which keeps it apart from a true 0 %.
std::string shareText(const std::optional<double>& share) {
  return share ? number(100 * *share, 1) + " %" : std::string("-");
}

std::string optionalNumber(const std::optional<double>& value, int decimals) {
  return value ? number(*value, decimals) : std::string("-");
}

// The verdict word becomes part of a CSS class, so a new verdict needs its own rule in kSkeleton
// to be coloured. A missing or empty verdict becomes verdict-none, which is red like a failure.
std::string verdictClass(const std::optional<std::string>& verdict) {
  return "verdict-" + (verdict && !verdict->empty() ? *verdict : std::string("none"));
}

void cell(MarkupWriter& page, std::string_view text, bool numeric = false) {
  if (numeric)
    page.element("td", {{"class", "n"}}, text);
  else
    page.element("td", text);
}

// Writes the whole thead and closes it, so the caller needs an open table before and opens the
// tbody after. close() takes no name: each open needs its own close, in nesting order.
void headRow(MarkupWriter& page, std::initializer_list<std::string_view> names) {
  page.open("thead");
  page.open("tr");
  for (std::string_view name : names) page.element("th", name);
  page.close();
  page.close();
}

// --- one unit's history ---

// A step's deviation in one run, as a point of a setpoint's chart.
struct Point {
  // Indexes SetpointSeries::runs, not the unit's runs, and so is also the chart column.
  std::size_t run = 0;  // its place among the runs that had the setpoint
  // None when the step had no reading; drawPoints then draws a cross.
  std::optional<std::int64_t> deviation;
  std::string verdict;
};

// Each setpoint's steps over the runs, and its runs' tolerance bands.
struct SetpointSeries {
  std::string setpoint;
  std::vector<std::size_t> runs;                           // indexes into the unit's runs, in time order
  std::vector<std::optional<double>> tolerance, marginal;  // per entry of runs
  // Can be longer than runs, since a run may measure the same setpoint in several steps; those
  // points share a column.
  std::vector<Point> points;
};

// Regroups steps from per run to per setpoint. Example: if runs 0 and 2 have setpoint 000100, its
// series has runs {0, 2}, and a step of run 2 becomes a point with run 1, the second column.
std::vector<SetpointSeries> seriesOf(const std::vector<HistoryRun>& runs) {
  std::vector<SetpointSeries> series;
  std::map<std::string, std::size_t> index;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (const HistoryStep& step : runs[r].steps) {
      // emplace stores the position the new series is about to get, and leaves the entry alone if
      // the setpoint is known. Positions are kept rather than pointers because push_back may move
      // the series.
      auto [at, made] = index.emplace(step.setpoint, series.size());
      if (made) series.push_back(SetpointSeries{step.setpoint, {}, {}, {}, {}});
      SetpointSeries& one = series[at->second];
      // Opens a column once per run; comparing with the last entry is enough because r only rises.
      // The three vectors grow together and stay parallel. With several steps at one setpoint in a
      // run, the first one's tolerance and marginal limit count.
      if (one.runs.empty() || one.runs.back() != r) {
        one.runs.push_back(r);
        one.tolerance.push_back(step.tolerance);
        one.marginal.push_back(step.marginal);
      }
      one.points.push_back(Point{one.runs.size() - 1, step.deviation, step.verdict});
    }
  }
  // Compares the setpoints as text, character by character. The positions held in index are no
  // longer right after this, so it must stay the last step.
  std::sort(series.begin(), series.end(),
            [](const SetpointSeries& a, const SetpointSeries& b) { return a.setpoint < b.setpoint; });
  return series;
}

// The chart's frame: a column per run, deviations symmetric about zero.
struct ChartFrame {
  // In viewBox units, which the style sheet scales to the page's width. The margins leave a plot
  // of 648 by 136, with room for the count labels on the left and the dates below.
  static constexpr double kWidth = 700, kHeight = 170, kLeft = 44, kRight = 8, kTop = 8, kBottom = 26;
  // Must not be 0, as x() and columnWidth() divide by it.
  std::size_t columns = 1;
  // Must be above 0, as y() divides by it.
  double reach = 1;  // counts from zero to the top

  // The middle of a column, not its left edge: with 4 columns each is 648 / 4 = 162 wide, and x(0)
  // is 44 + 81 = 125.
  double x(std::size_t column) const {
    const double span = (kWidth - kLeft - kRight) / static_cast<double>(columns);
    return kLeft + span * (static_cast<double>(column) + 0.5);
  }
  double columnWidth() const { return (kWidth - kLeft - kRight) / static_cast<double>(columns); }
  // SVG's y grows downwards, so a positive deviation is subtracted. Zero lies at 8 + 68 = 76,
  // +reach at 8 and -reach at 144.
  double y(double counts) const {
    const double middle = kTop + (kHeight - kTop - kBottom) / 2;
    return middle - counts / reach * (kHeight - kTop - kBottom) / 2;
  }
};

// The scale covers the largest deviation in either direction and the widest tolerance, plus a
// quarter of headroom, rounded up to a whole count. A largest deviation of -5 with a tolerance of
// 3 gives 5 * 1.25 = 6.25, so 7. With neither, reach starts at 1 and ends as 2.
ChartFrame frameOf(const SetpointSeries& series) {
  ChartFrame frame;
  frame.columns = std::max<std::size_t>(series.runs.size(), 1);
  double reach = 1;
  for (const Point& point : series.points)
    if (point.deviation) reach = std::max(reach, std::abs(static_cast<double>(*point.deviation)));
  for (const std::optional<double>& tolerance : series.tolerance)
    if (tolerance) reach = std::max(reach, *tolerance);
  frame.reach = std::ceil(reach * 1.25);
  return frame;
}

void drawBands(MarkupWriter& svg, const SetpointSeries& series, const ChartFrame& frame) {
  for (std::size_t c = 0; c < series.runs.size(); ++c) {
    const std::optional<double>& tolerance = series.tolerance[c];
    // A run without a tolerance leaves a gap in the band, and its marginal limit is not drawn
    // either.
    if (!tolerance) continue;
    const double left = frame.x(c) - frame.columnWidth() / 2;
    // The top edge is at +tolerance and the height runs down to -tolerance. With tolerance 3 and
    // reach 4 the edges are y = 25 and y = 127, so the height is 102. The rect stays open to take
    // a title, which browsers show as a tooltip.
    svg.open("rect", {{"class", "band"},
                      {"x", number(left, 2)},
                      {"y", number(frame.y(*tolerance), 2)},
                      {"width", number(frame.columnWidth(), 2)},
                      {"height", number(frame.y(-*tolerance) - frame.y(*tolerance), 2)}});
    svg.element("title", "tolerance \u00B1" + number(*tolerance, 0));
    svg.close();
    if (const std::optional<double>& marginal = series.marginal[c]) {
      for (double at : {*marginal, -*marginal})
        svg.emptyElement("line", {{"class", "marginal"},
                                  {"x1", number(left, 2)},
                                  {"x2", number(left + frame.columnWidth(), 2)},
                                  {"y1", number(frame.y(at), 2)},
                                  {"y2", number(frame.y(at), 2)}});
    }
  }
}

void drawAxes(MarkupWriter& svg, const SetpointSeries& series, const std::vector<HistoryRun>& runs,
              const ChartFrame& frame) {
  svg.emptyElement("line", {{"class", "zero"},
                            {"x1", number(ChartFrame::kLeft, 2)},
                            {"x2", number(ChartFrame::kWidth - ChartFrame::kRight, 2)},
                            {"y1", number(frame.y(0), 2)},
                            {"y2", number(frame.y(0), 2)}});
  // The labels of the top, the zero line and the bottom. Text is placed by its baseline, so 3
  // units are added to bring it level with its line.
  for (double at : {frame.reach, 0.0, -frame.reach})
    svg.element(
        "text",
        {{"x", number(ChartFrame::kLeft - 4, 2)}, {"y", number(frame.y(at) + 3, 2)}, {"text-anchor", "end"}},
        signedNumber(at));
  // The runs' dates, as many as fit.
  const std::size_t every = std::max<std::size_t>(1, series.runs.size() / 8);
  // c is a column; series.runs[c] leads back to the unit's run. The label is the first ten
  // characters of its start time.
  for (std::size_t c = 0; c < series.runs.size(); c += every)
    svg.element(
        "text",
        {{"x", number(frame.x(c), 2)}, {"y", number(ChartFrame::kHeight - 10, 2)}, {"text-anchor", "middle"}},
        runs[series.runs[c]].startTime.substr(0, 10));
}

void drawPoints(MarkupWriter& svg, const SetpointSeries& series, const std::vector<HistoryRun>& runs,
                const ChartFrame& frame) {
  for (const Point& point : series.points) {
    // Two lookups: the point gives the column, and the series gives the run that stands in that
    // column.
    const HistoryRun& run = runs[series.runs[point.run]];
    const std::string title =
        run.startTime + " " + run.station.value_or("") + ": " +
        (point.deviation ? signedNumber(static_cast<double>(*point.deviation)) : "no reading") + " " +
        point.verdict;
    // Both branches leave their element open; the title and the close after them serve the circle
    // and the cross alike.
    if (point.deviation) {
      svg.open("circle", {{"class", "deviation " + verdictClass(point.verdict)},
                          {"data-run", run.runId},
                          {"cx", number(frame.x(point.run), 2)},
                          {"cy", number(frame.y(static_cast<double>(*point.deviation)), 2)},
                          {"r", "3"}});
    } else {
      // No reading to place: a cross on the zero line.
      const double x = frame.x(point.run), y = frame.y(0);
      // Two strokes, from top left to bottom right and from bottom left to top right, 3 units each
      // way from the centre.
      svg.open("path", {{"class", "no-deviation"},
                        {"data-run", run.runId},
                        {"d", "M" + number(x - 3, 2) + " " + number(y - 3, 2) + "L" + number(x + 3, 2) + " " +
                                  number(y + 3, 2) + "M" + number(x - 3, 2) + " " + number(y + 3, 2) + "L" +
                                  number(x + 3, 2) + " " + number(y - 3, 2)}});
    }
    svg.element("title", title);
    svg.close();
  }
}

void writeSetpointChart(MarkupWriter& page, const SetpointSeries& series,
                        const std::vector<HistoryRun>& runs) {
  page.element("h2", "Setpoint " + series.setpoint);
  const ChartFrame frame = frameOf(series);
  page.open("svg",
            {{"class", "history"},
             {"data-setpoint", series.setpoint},
             {"viewBox", "0 0 " + number(ChartFrame::kWidth, 0) + " " + number(ChartFrame::kHeight, 0)},
             {"role", "img"}});
  page.element("title", "deviation at " + series.setpoint + " run after run, against the tolerance band");
  // SVG paints in document order, so the bands must come first: drawn later, their fill would
  // cover the zero line and the points.
  drawBands(page, series, frame);
  drawAxes(page, series, runs, frame);
  drawPoints(page, series, runs, frame);
  page.close();
}

void writeRunTable(MarkupWriter& page, const std::vector<HistoryRun>& runs) {
  page.element("h2", "Runs");
  page.open("table", {{"class", "runs"}});
  headRow(page, {"started", "station", "operator", "plan", "verdict", "failure", "steps"});
  page.open("tbody");
  for (const HistoryRun& run : runs) {
    page.open("tr", {{"data-run", run.runId}});
    cell(page, run.startTime);
    cell(page, run.station.value_or(""));
    cell(page, run.operatorName.value_or(""));
    cell(page, run.planName.value_or(""));
    // A run without a verdict is still listed, with words in place of the verdict and the class
    // verdict-none.
    page.element("td", {{"class", verdictClass(run.verdict)}}, run.verdict.value_or("no end stored"));
    cell(page, run.failure ? std::to_string(*run.failure) + " " + run.failureText.value_or("") : "");
    cell(page, std::to_string(run.steps.size()), true);
    page.close();
  }
  page.close();
  page.close();
}

// --- the fleet ---

std::string cpkClass(const std::optional<double>& cpk) {
  // The limits apply to the unrounded figure: 1.33 is good, 1.2 fair, 0.99 poor. cpk-none has no
  // rule in kSkeleton and so stays uncoloured.
  if (!cpk) return "cpk-none";
  if (*cpk >= 1.33) return "cpk-good";
  return *cpk >= 1.0 ? "cpk-fair" : "cpk-poor";
}

// For display only; the data-station attributes keep the name as stored, even when it is empty.
std::string stationName(const std::string& station) { return station.empty() ? "(none named)" : station; }

void writeStationTable(MarkupWriter& page, const Stats& fleet) {
  page.element("h2", "Stations");
  page.open("table", {{"class", "stations"}});
  headRow(page, {"station", "runs", "units", "passed", "failed", "errors", "aborted", "unfinished",
                 "first-pass yield", "failures"});
  page.open("tbody");
  for (const StationFigures& one : fleet.stations) {
    page.open("tr", {{"data-station", one.station}});
    cell(page, stationName(one.station));
    // The order of the counts must follow the headings above, as nothing else ties a figure to its
    // column.
    for (std::int64_t count :
         {one.runs, one.units, one.passed, one.failed, one.errors, one.aborted, one.unfinished})
      cell(page, std::to_string(count), true);
    page.element("td", {{"class", "n yield"}}, shareText(one.firstPassYield));
    std::string failures;
    for (const FailureCount& failure : one.failures) {
      if (!failures.empty()) failures += ", ";
      failures += std::to_string(failure.number) + " \u00D7" + std::to_string(failure.runs);
    }
    cell(page, failures);
    page.close();
  }
  page.close();
  page.close();
}

// First-pass yield per station as bars, the whole width a hundred percent.
void writeYieldBars(MarkupWriter& page, const Stats& fleet) {
  constexpr double kRow = 16, kLeft = 110, kWidth = 700;
  // 16 units per station plus 3 above the first bar and 3 below the last row: three stations make
  // 54.
  const double height = kRow * static_cast<double>(fleet.stations.size()) + 6;
  page.open("svg", {{"class", "yields"},
                    {"viewBox", "0 0 " + number(kWidth, 0) + " " + number(height, 0)},
                    {"role", "img"}});
  page.element("title", "first-pass yield per station");
  double y = 3;
  for (const StationFigures& one : fleet.stations) {
    // A station without a yield gets a bar of width 0, and its label reads "-" instead of a
    // percentage.
    const double share = one.firstPassYield.value_or(0);
    // 700 - 110 - 60 = 530 units stand for 100 %, the 60 being kept for the figure on the right. A
    // share of 0.9 makes a bar of 477.
    const double full = kWidth - kLeft - 60;
    page.element("text", {{"x", number(kLeft - 6, 2)}, {"y", number(y + 11, 2)}, {"text-anchor", "end"}},
                 stationName(one.station));
    page.emptyElement("rect", {{"class", "yield-rest"},
                               {"x", number(kLeft, 2)},
                               {"y", number(y, 2)},
                               {"width", number(full, 2)},
                               {"height", number(kRow - 4, 2)}});
    // Lies over the grey bar just drawn, so the grey left visible is the missing share.
    page.open("rect", {{"class", "yield"},
                       {"data-station", one.station},
                       {"x", number(kLeft, 2)},
                       {"y", number(y, 2)},
                       {"width", number(full * share, 2)},
                       {"height", number(kRow - 4, 2)}});
    page.element("title", stationName(one.station) + ": " + shareText(one.firstPassYield));
    page.close();
    page.element("text", {{"x", number(kLeft + full + 4, 2)}, {"y", number(y + 11, 2)}},
                 shareText(one.firstPassYield));
    y += kRow;
  }
  page.close();
}

// The tolerance is part of the label because one setpoint can have several entries that differ
// only in it.
std::string setpointLabel(const SetpointStats& figures) {
  return figures.setpoint + (figures.tolerance ? " \u00B1" + number(*figures.tolerance, 0) : std::string());
}

// The figures of one setpoint at one station (or all of them) in a cell.
void figuresCell(MarkupWriter& page, const SetpointStats* figures, const std::string& station) {
  // The station has no figures for this setpoint and tolerance. A cell is written all the same, so
  // that the later stations stay under their headings.
  if (figures == nullptr) {
    page.element("td", {{"class", "cpk-none"}, {"data-station", station}}, "-");
    return;
  }
  page.open(
      "td",
      {{"class", cpkClass(figures->cpk)}, {"data-station", station}, {"data-setpoint", figures->setpoint}});
  page.element("span", {{"class", "cpk"}}, "Cpk " + optionalNumber(figures->cpk, 2));
  page.voidElement("br", {});
  page.element("span", {{"class", "yield"}}, "yield " + shareText(figures->firstPassYield));
  page.close();
}

void writeMatrix(MarkupWriter& page, const Stats& fleet, const std::vector<StationStats>& stations) {
  page.element("h2", "Cpk and first-pass yield per setpoint and station");
  page.element(
      "p", {{"class", "note"}},
      "Cpk over each step's last attempt against its tolerance: 1.33 and more in green, 1 to 1.33 in "
      "yellow, below 1 in red. Yield: of the units whose first run had the setpoint, the share whose "
      "first attempts at it all passed.");
  page.open("table", {{"class", "matrix"}});
  // Written out here because headRow takes a fixed list of names, and the number of stations is
  // known only at run time.
  page.open("thead");
  page.open("tr");
  page.element("th", "setpoint");
  page.element("th", "all stations");
  for (const StationStats& one : stations) page.element("th", stationName(one.station));
  page.close();
  page.close();
  page.open("tbody");
  for (const SetpointStats& all : fleet.setpoints) {
    page.open("tr", {{"data-setpoint", all.setpoint}});
    page.element("th", setpointLabel(all));
    figuresCell(page, &all, "");
    // Goes through the stations in the same order as the heading row, with exactly one cell each.
    for (const StationStats& one : stations) {
      const SetpointStats* found = nullptr;
      // The tolerance must match too, or figures taken against another tolerance would land in
      // this row. Two missing tolerances count as equal. found points into stations, which does
      // not change meanwhile.
      for (const SetpointStats& figures : one.stats.setpoints)
        if (figures.setpoint == all.setpoint && figures.tolerance == all.tolerance) found = &figures;
      figuresCell(page, found, one.station);
    }
    page.close();
  }
  page.close();
  page.close();
}

void writeSetpointTable(MarkupWriter& page, const Stats& fleet) {
  page.element("h2", "Setpoints over all stations");
  page.open("table", {{"class", "setpoints"}});
  headRow(page, {"setpoint", "units", "steps", "measured", "mean", "sd", "Cpk", "first-pass yield"});
  page.open("tbody");
  for (const SetpointStats& one : fleet.setpoints) {
    page.open("tr", {{"data-setpoint", one.setpoint}});
    cell(page, setpointLabel(one));
    for (std::int64_t count : {one.units, one.steps, one.measured}) cell(page, std::to_string(count), true);
    cell(page, one.mean ? signedNumber(*one.mean, 2) : "-", true);
    cell(page, optionalNumber(one.standardDeviation, 2), true);
    // Two classes in one attribute: n aligns the number to the right, and the Cpk class colours
    // the cell.
    page.element("td", {{"class", "n " + cpkClass(one.cpk)}}, optionalNumber(one.cpk, 2));
    cell(page, shareText(one.firstPassYield), true);
    page.close();
  }
  page.close();
  page.close();
}

// Goes to standard error, since standard output may be carrying the page itself.
void say(const std::string& words) { std::cerr << kReportProgramName << ": " << words << "\n"; }

constexpr int kExitUnusable = 2;

// The page written whole: 0, or the exit status.
int writePage(const std::string& html, const std::string& pagePath) {
  // An empty path means standard output, which is written to but not closed here.
  int fd = STDOUT_FILENO;
  if (!pagePath.empty()) {
    // An existing file is emptied at this point, so the page has to be complete before the call.
    fd = ::open(pagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
      say("cannot open the page " + visibleText(pagePath) + ": " + std::strerror(errno));
      return kExitUnusable;
    }
  }
  const bool written = writeAll(fd, html);
  // Saved at once, because the close below may change errno.
  const int error = errno;
  // The close stands first in the condition so that it also runs after a failed write. If both
  // fail, the write's error is the one reported.
  if ((fd != STDOUT_FILENO && ::close(fd) != 0) || !written) {
    say(std::string("cannot write the page: ") + std::strerror(written ? errno : error));
    return kExitUnusable;
  }
  return 0;
}

}  // namespace

std::string unitHistoryPage(std::string_view store, std::string_view serial,
                            const std::vector<HistoryRun>& runs) {
  MarkupWriter page;
  page.open("p");
  page.text("Unit ");
  page.element("span", {{"class", "data"}, {"id", "serial"}}, serial);
  page.text(": ");
  page.element("span", {{"id", "runs"}}, std::to_string(runs.size()));
  page.text(runs.size() == 1 ? " run" : " runs");
  // Relies on the runs being in time order, oldest first; the chart columns rely on it as well.
  if (!runs.empty()) page.text(", from " + runs.front().startTime + " to " + runs.back().startTime);
  page.text(".");
  page.close();
  if (runs.empty()) {
    page.element("p", {{"class", "note"}}, "The store holds no run of this unit.");
  } else {
    page.element("p", {{"class", "note"}},
                 "Each chart: the deviation of each step's last attempt at the setpoint, one column per run, "
                 "oldest on the left, on the run's tolerance band (the marginal band dashed); a cross where "
                 "the step had no reading.");
    for (const SetpointSeries& series : seriesOf(runs)) writeSetpointChart(page, series, runs);
    writeRunTable(page, runs);
  }
  return filledPage("807qmk unit history", store, page.take());
}

std::string fleetPage(std::string_view store, const Stats& fleet, const std::vector<StationStats>& stations) {
  MarkupWriter page;
  std::int64_t runs = 0;
  // Summed over the stations, where runs that name no station have an entry of their own. That
  // entry counts in the number of stations too.
  for (const StationFigures& one : fleet.stations) runs += one.runs;
  page.open("p");
  page.element("span", {{"id", "runs"}}, std::to_string(runs));
  page.text(runs == 1 ? " run at " : " runs at ");
  page.element("span", {{"id", "stations"}}, std::to_string(fleet.stations.size()));
  page.text(fleet.stations.size() == 1 ? " station." : " stations.");
  page.close();
  if (runs == 0) {
    page.element("p", {{"class", "note"}}, "The store holds no run.");
  } else {
    writeStationTable(page, fleet);
    writeYieldBars(page, fleet);
    writeMatrix(page, fleet, stations);
    writeSetpointTable(page, fleet);
  }
  return filledPage("807qmk fleet figures", store, page.take());
}

int writeStorePage(const std::string& results, const std::string& unit, const std::string& pagePath) {
  const results::ResultsTarget target = results::resultsTargetOf(results);
  std::string html;
  try {
    results::ResultsStore store(target, results::ResultsStore::Access::read, MKQ_VERSION);
    if (!unit.empty()) {
      html = unitHistoryPage(target.shown, unit, unitHistory(store.db(), unit));
    } else {
      // An empty filter takes in all the runs. This first query also gives the station names that
      // the loop below asks for one by one.
      const Stats fleet = resultStats(store.db(), {});
      std::vector<StationStats> stations;
      for (const StationFigures& one : fleet.stations) {
        RunFilter filter;
        filter.station = one.station;
        // Runs that name no station are in the fleet's figures alone.
        if (!one.station.empty()) stations.push_back({one.station, resultStats(store.db(), filter)});
      }
      html = fleetPage(target.shown, fleet, stations);
    }
  } catch (const results::StoreError& error) {
    // Only the store's own errors are turned into a message and a status here; other exceptions
    // pass on to the caller.
    say(visibleText(error.what()));
    return kExitUnusable;
  }
  // Reached only once the queries are done and the store object is gone, so a store that cannot be
  // read leaves an existing page as it was.
  return writePage(html, pagePath);
}

}  // namespace mkq::report
