#include "report/report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/cp437.h"
#include "common/hex.h"
#include "report/markup_writer.h"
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
table.cycles { font-size: 7.5pt; width: 100%; }
table.cycles tr.refused td { background: #fde8e8; }
svg { display: block; width: 100%; height: auto; break-inside: avoid; }
.problems { color: #a00; }
.legend span { margin-right: 12pt; }
)"
    "</style></head><body><h1>807qmk cycle report</h1><p>From <span class=\"data\">{{log}}</span>.</p>"
    "{{body}}</body></html>\n";

std::string number(double value, int decimals = 1) {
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

// --- The chart: one column per cycle, the values above, the step times
// below. Each part is drawn by a function of its own over the same layout.

struct Scale {
  double from, to;     // data range
  double top, bottom;  // pixels
  double at(double value) const {
    if (to == from) return (top + bottom) / 2;
    return bottom - (value - from) / (to - from) * (bottom - top);
  }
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

constexpr double kWidth = 720, kHeight = 372;
constexpr double kLeft = 56, kRight = 708;
constexpr double kValueTop = 24, kValueBottom = 214;
constexpr double kTimeTop = 254, kTimeBottom = 344;

// Where everything of one run's chart goes.
struct ChartLayout {
  std::size_t columns = 0;
  double band = 0;  // the width of a column
  std::vector<std::optional<double>> setpoints, readings;
  bool anyValue = false;
  Scale values{0, 0, kValueTop, kValueBottom};
  Scale times{0, 0, kTimeTop, kTimeBottom};

  double xOf(std::size_t i) const { return kLeft + (static_cast<double>(i) + 0.5) * band; }
};

ChartLayout layoutOf(const LoggedRun& run) {
  ChartLayout chart;
  chart.columns = run.cycles.size();
  chart.band = (kRight - kLeft) / static_cast<double>(chart.columns);
  double low = 0, high = 0;
  for (const LoggedCycle& cycle : run.cycles) {
    chart.setpoints.push_back(numberOf(cycle.setpoint));
    chart.readings.push_back(numberOf(cycle.reading));
    for (const auto& value : {chart.setpoints.back(), chart.readings.back()}) {
      if (!value) continue;
      low = chart.anyValue ? std::min(low, *value) : *value;
      high = chart.anyValue ? std::max(high, *value) : *value;
      chart.anyValue = true;
    }
  }
  if (chart.anyValue && high == low) {
    low -= 1;
    high += 1;
  }
  double pad = (high - low) * 0.05;
  chart.values = Scale{low - pad, high + pad, kValueTop, kValueBottom};
  double slowest = 1;
  for (const LoggedCycle& cycle : run.cycles)
    slowest = std::max({slowest, cycle.acknowledgementMs, cycle.replyMs});
  chart.times = Scale{0, slowest * 1.1, kTimeTop, kTimeBottom};
  return chart;
}

// A band behind each refused cycle.
void drawRefusedBands(MarkupWriter& svg, const ChartLayout& chart, const LoggedRun& run) {
  for (std::size_t i = 0; i < chart.columns; ++i) {
    if (run.cycles[i].acknowledged) continue;
    svg.open("rect", {{"class", "refused"},
                      {"x", number(chart.xOf(i) - chart.band / 2)},
                      {"y", number(kValueTop)},
                      {"width", number(chart.band)},
                      {"height", number(kValueBottom - kValueTop)},
                      {"fill", "#f6c7c7"}});
    svg.element("title", "cycle " + std::to_string(run.cycles[i].number) + ": refused");
    svg.close();
  }
}

// Grid lines at round values, their labels on the left, the unit on top.
void drawAxis(MarkupWriter& svg, const Scale& scale, std::string_view unit) {
  double step = tickStep(scale.to - scale.from);
  for (double value = std::ceil(scale.from / step) * step; value <= scale.to + step / 1000; value += step) {
    std::string y = number(scale.at(value));
    svg.emptyElement("line", {{"class", "grid"},
                              {"x1", number(kLeft)},
                              {"x2", number(kRight)},
                              {"y1", y},
                              {"y2", y},
                              {"stroke", "#ddd"},
                              {"stroke-width", "0.5"}});
    svg.element("text",
                {{"x", number(kLeft - 4)},
                 {"y", number(scale.at(value) + 3)},
                 {"text-anchor", "end"},
                 {"font-size", "9"}},
                number(value, step < 1 ? 1 : 0));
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

// The setpoint as a step line across each cycle's column.
void drawSetpointLine(MarkupWriter& svg, const ChartLayout& chart) {
  std::string path;
  for (std::size_t i = 0; i < chart.columns; ++i) {
    if (!chart.setpoints[i]) continue;
    std::string y = number(chart.values.at(*chart.setpoints[i]));
    path += path.empty() ? "M" : " L";
    path += number(chart.xOf(i) - chart.band / 2);
    path += ' ';
    path += y;
    path += " L";
    path += number(chart.xOf(i) + chart.band / 2);
    path += ' ';
    path += y;
  }
  if (path.empty()) return;
  svg.emptyElement(
      "path",
      {{"class", "setpoint"}, {"d", path}, {"fill", "none"}, {"stroke", "#2b6cb0"}, {"stroke-width", "1.5"}});
}

// A point for each reading, a cross on the floor for one that is no number,
// and a fault's status letter above it.
void drawReadings(MarkupWriter& svg, const ChartLayout& chart, const LoggedRun& run) {
  for (std::size_t i = 0; i < chart.columns; ++i) {
    const LoggedCycle& cycle = run.cycles[i];
    std::string tip = "cycle " + std::to_string(cycle.number) + ": setpoint " + glyphsOf(cycle.setpoint) +
                      ", reading " + glyphsOf(cycle.reading);
    if (chart.readings[i]) {
      svg.open("circle", {{"class", "reading"},
                          {"cx", number(chart.xOf(i))},
                          {"cy", number(chart.values.at(*chart.readings[i]))},
                          {"r", "3"},
                          {"fill", "#111"}});
    } else {
      svg.open("path",
               {{"class", "reading no-number"},
                {"d", "M" + number(chart.xOf(i) - 3) + " " + number(kValueBottom - 7) + " l6 6 m0 -6 l-6 6"},
                {"stroke", "#111"},
                {"stroke-width", "1.2"}});
    }
    svg.element("title", tip);
    svg.close();
    std::string letter = statusClassOf(cycle.statusLetter);
    if (letter == "A" || letter == "B" || letter == "C" || letter == "D") {
      double y = chart.readings[i] ? chart.values.at(*chart.readings[i]) - 7 : kValueBottom - 10;
      svg.element("text",
                  {{"class", "status"},
                   {"x", number(chart.xOf(i))},
                   {"y", number(std::max(y, kValueTop + 9))},
                   {"text-anchor", "middle"},
                   {"font-size", "10"},
                   {"font-weight", "bold"},
                   {"fill", "#c05621"}},
                  letter);
    }
  }
}

// Acknowledgement and reply times, one line each across the cycles.
void drawStepTimes(MarkupWriter& svg, const ChartLayout& chart, const LoggedRun& run) {
  std::string ackLine, replyLine;
  for (std::size_t i = 0; i < chart.columns; ++i) {
    std::string x = number(chart.xOf(i));
    if (i) ackLine += ' ', replyLine += ' ';
    ackLine += x + "," + number(chart.times.at(run.cycles[i].acknowledgementMs));
    replyLine += x + "," + number(chart.times.at(run.cycles[i].replyMs));
  }
  svg.emptyElement("polyline", {{"class", "ack-ms"},
                                {"points", ackLine},
                                {"fill", "none"},
                                {"stroke", "#2f855a"},
                                {"stroke-width", "1.2"}});
  svg.emptyElement("polyline", {{"class", "reply-ms"},
                                {"points", replyLine},
                                {"fill", "none"},
                                {"stroke", "#6b46c1"},
                                {"stroke-width", "1.2"}});
}

// Cycle numbers under the values, at most about twenty of them.
void drawCycleAxis(MarkupWriter& svg, const ChartLayout& chart, const LoggedRun& run) {
  std::size_t labelEvery = std::max<std::size_t>(1, (chart.columns + 19) / 20);
  for (std::size_t i = 0; i < chart.columns; i += labelEvery)
    svg.element("text",
                {{"x", number(chart.xOf(i))},
                 {"y", number(kValueBottom + 12)},
                 {"text-anchor", "middle"},
                 {"font-size", "9"}},
                std::to_string(run.cycles[i].number));
  svg.element("text",
              {{"x", number((kLeft + kRight) / 2)},
               {"y", number(kValueBottom + 26)},
               {"text-anchor", "middle"},
               {"font-size", "9"},
               {"fill", "#555"}},
              "cycle");
}

void drawLegend(MarkupWriter& svg) {
  struct Entry {
    const char* colour;  // none: the text's own
    const char* label;
  };
  const Entry entries[] = {
      {"#2b6cb0", "\u2014 setpoint"},           {nullptr, "\u25CF reading"},
      {"#c05621", "A\u2013D status letter"},    {"#d66", "\u25A0 refused"},
      {"#2f855a", "\u2014 acknowledgement ms"}, {"#6b46c1", "\u2014 reply ms"},
  };
  svg.open("text", {{"x", number(kLeft + 4)}, {"y", number(kHeight - 8)}, {"font-size", "9"}});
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
    page.element("p", "No cycles.");
    return;
  }
  ChartLayout chart = layoutOf(run);
  page.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                    {"viewBox", "0 0 " + number(kWidth, 0) + " " + number(kHeight, 0)},
                    {"role", "img"},
                    {"font-family", "DejaVu Sans, sans-serif"}});
  page.element("title", "Setpoint and reading per cycle, with the step times below");
  drawRefusedBands(page, chart, run);
  if (chart.anyValue) drawAxis(page, chart.values, "value");
  drawAxis(page, chart.times, "ms");
  drawFrame(page, kValueTop, kValueBottom);
  drawFrame(page, kTimeTop, kTimeBottom);
  drawSetpointLine(page, chart);
  drawReadings(page, chart, run);
  drawStepTimes(page, chart, run);
  drawCycleAxis(page, chart, run);
  drawLegend(page);
  page.close();
}

// --- The tables.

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
  page.open("tr");
  page.element("th", "status letter");
  for (const char* letter : letters) page.element("th", letter);
  page.close();
  page.open("tr");
  page.element("td", "cycles");
  for (const char* letter : letters)
    page.element("td", {{"class", "n"}, {"id", std::string("status-") + letter}},
                 std::to_string(summary.statusLetters[letter]));
  page.close();
  page.close();

  page.open("table", {{"class", "steps"}});
  page.open("tr");
  for (const char* heading : {"step time, ms", "median", "worst"}) page.element("th", heading);
  page.close();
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
  page.open("tr");
  for (const char* heading : {"run", "started", "device", "cycles", "end"}) page.element("th", heading);
  page.close();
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

void writeCycleTable(MarkupWriter& page, const LoggedRun& run) {
  page.open("table", {{"class", "cycles"}});
  page.open("tr");
  for (const char* heading : {"cycle", "time", "setpoint", "ack", "reply", "reply bytes", "reading", "letter",
                              "status text", "ack ms", "pause ms", "reply ms", "cycle ms"})
    page.element("th", heading);
  page.close();
  for (const LoggedCycle& cycle : run.cycles) {
    if (cycle.acknowledged)
      page.open("tr");
    else
      page.open("tr", {{"class", "refused"}});
    page.element("td", {{"class", "n"}}, std::to_string(cycle.number));
    // The time of day alone: the date stands in the run's heading.
    page.element("td", cycle.time.size() >= 23 ? cycle.time.substr(11, 12) : cycle.time);
    page.element("td", {{"class", "data"}}, glyphsOf(cycle.setpoint));
    page.element("td", cycle.acknowledged ? "ACK" : "refused " + spacedHexOf(cycle.acknowledgement));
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
  page.element("p", std::to_string(run.cycles.size()) + " cycles; " + endText(run.end) +
                        (run.version.empty() ? "" : "; 807qmk " + run.version) + ".");
  drawChart(page, run);
  writeCycleTable(page, run);
  page.close();
}

}  // namespace

std::string reportPage(const CycleLogContents& contents, std::string_view logName) {
  MarkupWriter log;
  log.text(logName);
  MarkupWriter body;
  writeProblems(body, contents.problems);
  writeSummary(body, contents);
  for (std::size_t i = 0; i < contents.runs.size(); ++i) writeRun(body, contents.runs[i], i + 1);
  return fillHoles(kSkeleton, {{"log", log.take()}, {"body", body.take()}});
}

}  // namespace mkq::report
