/*
 * Turns one logged step into nested markup, sent piece by piece to the MarkupWriter that the
 * caller passes in. The single entry point opens the outer element, then the helpers add the
 * chart, the list of readings and the limits, in that order, before it is closed. Each function
 * closes what it opens, so the helpers can follow one another without knowing the nesting around
 * them. The step is only read, and its optional values are left out of the text or drawing when
 * absent.
 */
#include "report/step_details.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/hex.h"
#include "report/page_text.h"

namespace mkq::report {
namespace {

// These are viewBox units, not pixels: the plot area inside the margins is 252 wide and 72 high.
constexpr double kWidth = 260, kHeight = 84;
constexpr double kLeft = 4, kRight = 256, kTop = 4, kBottom = 76;
// Of many readings the list names the first and the last few.
constexpr std::size_t kListedAtEachEnd = 8;

std::string countsText(double counts) { return number(counts, counts == std::floor(counts) ? 0 : 2); }

// How far the chart reaches either side of the setpoint: the tolerance and
// the readings within reach of it, at least a count.
double reachOf(const LoggedStep& step) {
  double furthest = 0;
  for (const LoggedReading& reading : step.readings)
    if (reading.deviation) furthest = std::max(furthest, std::fabs(static_cast<double>(*reading.deviation)));
  // The cap keeps one far-off early reading from flattening the bands. With a tolerance of 10 and
  // a furthest deviation of 400, the cap is 30 and the reach 34.5; with a tolerance of 1, the
  // added 5 wins and the cap is 6.
  const double withinReach = std::max(3 * step.tolerance, step.tolerance + 5);
  return std::max({step.tolerance, std::min(furthest, withinReach), 1.0}) * 1.15;
}

// The deviations of the readings against their time since the
// acknowledgement, inside the bands; a reading that is no number breaks the line.
void drawSettling(MarkupWriter& page, const LoggedStep& step) {
  // Starting at 1 keeps the division in x from being by zero when there is no later reading.
  double lastMs = 1;
  for (const LoggedReading& reading : step.readings) lastMs = std::max(lastMs, reading.ms);
  const double reach = reachOf(step);
  // The factor 1.04 holds the last reading short of the right edge, at about 246 of 256.
  auto x = [&](double ms) { return kLeft + std::max(ms, 0.0) / (lastMs * 1.04) * (kRight - kLeft); };
  // SVG's y grows downwards, so positive deviations lie above the zero line at 40. The clamp pins
  // readings beyond the reach to the chart's edge.
  auto y = [&](double counts) {
    return kTop + (reach - std::clamp(counts, -reach, reach)) / (2 * reach) * (kBottom - kTop);
  };
  page.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                    {"class", "settling"},
                    {"viewBox", "0 0 " + number(kWidth, 0) + " " + number(kHeight, 0)},
                    {"role", "img"}});
  // Its colours are the page's style: a table of a thousand steps has a
  // thousand of these.
  page.element("title", "Deviations while settling, \u00B1" + countsText(reach / 1.15) + " counts");
  // With a half of 10 and a reach of 11.5, the band runs from about 8.7 down to 71.3.
  auto band = [&](const char* className, double half) {
    if (half <= 0) return;
    page.emptyElement("rect", {{"class", className},
                               {"x", number(kLeft)},
                               {"y", number(y(half))},
                               {"width", number(kRight - kLeft)},
                               {"height", number(y(-half) - y(half))}});
  };
  // SVG paints in document order, so the bands come first and the lines drawn later lie over them.
  band("tolerance", step.tolerance);
  if (step.marginal) band("marginal", *step.marginal);
  page.emptyElement(
      "path", {{"class", "zero"}, {"d", "M" + number(kLeft) + " " + number(y(0)) + " H" + number(kRight)}});
  if (step.settleMs)
    page.emptyElement("path",
                      {{"class", "settled"},
                       {"d", "M" + number(x(*step.settleMs)) + " " + number(kTop) + " V" + number(kBottom)}});
  std::string path;
  bool joined = false;
  for (const LoggedReading& reading : step.readings) {
    // The next reading with a deviation starts a new subpath with M, so deviations of 5, none, 2
    // and 1 give M, M, L.
    if (!reading.deviation) {
      joined = false;
      continue;
    }
    path += (joined ? " L" : " M") + number(x(reading.ms)) + " " +
            number(y(static_cast<double>(*reading.deviation)));
    joined = true;
  }
  // Every piece begins with a space, and substr drops the first one.
  if (!path.empty()) page.emptyElement("path", {{"class", "readings"}, {"d", path.substr(1)}});
  page.close();
}

// "1006 ms 000033 Z -7": a reading as the list names it.
std::string readingText(const LoggedReading& reading) {
  std::string text =
      number(reading.ms, 0) + " ms " + glyphsOf(reading.reading) + " " + glyphsOf(reading.statusLetter);
  if (reading.deviation) text += " " + signedNumber(static_cast<double>(*reading.deviation));
  return text;
}

void writeReadings(MarkupWriter& page, const LoggedStep& step) {
  const std::size_t count = step.readings.size();
  std::string said = counted(count + step.readingsOmitted, "reading");
  if (step.readingsOmitted > 0)
    said += " (" + std::to_string(step.readingsOmitted) +
            " not in the log: left out by its writer or this report)";
  if (step.settleMs) said += "; within the tolerance from " + number(*step.settleMs, 0) + " ms";
  if (step.exactMs) said += ", on the setpoint from " + number(*step.exactMs, 0) + " ms";
  page.element("p", said + ":");
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    // Up to 16 readings are listed in full. Of 20, indexes 0 to 7 are listed, then "4 more"; i
    // becomes 11 and the loop's increment resumes at 12.
    if (count > 2 * kListedAtEachEnd && i == kListedAtEachEnd) {
      list += (list.empty() ? "" : " \u00B7 ") + std::string("\u2026 ") +
              std::to_string(count - 2 * kListedAtEachEnd) + " more \u2026";
      i = count - kListedAtEachEnd - 1;
      continue;
    }
    list += (list.empty() ? "" : " \u00B7 ") + readingText(step.readings[i]);
  }
  if (!list.empty()) page.element("p", {{"class", "data readings"}}, list);
}

// The plan's limits for the step, and the step's frames and times.
void writeLimitsAndFrames(MarkupWriter& page, const LoggedStep& step) {
  std::string limits = "limits \u00B1" + countsText(step.tolerance);
  if (step.marginal) limits += ", marginal \u00B1" + countsText(*step.marginal);
  limits += ", time-out " + std::to_string(step.settleTimeoutMs) + " ms";
  if (step.queryIntervalMs) limits += ", a query every " + std::to_string(*step.queryIntervalMs) + " ms";
  if (step.stableMs) limits += ", stable " + std::to_string(*step.stableMs) + " ms";
  std::string times;
  // Joins only the times that were logged, so the comma depends on what is already there, not on
  // the position in the list.
  auto add = [&](const char* name, const std::optional<double>& ms) {
    if (ms) times += std::string(times.empty() ? "" : ", ") + name + " " + number(*ms);
  };
  add("ack", step.ackMs);
  add("pause", step.pauseMs);
  add("reply", step.replyMs);
  add("step", step.stepMs);
  page.element("p", limits + "; ms: " + times + ".");
  if (!step.reply.empty()) {
    page.open("p");
    page.text("last reply ");
    page.element("span", {{"class", "data"}}, glyphsOf(step.reply) + "  (" + spacedHexOf(step.reply) + ")");
    if (step.statusText) {
      page.text(", status text ");
      page.element("span", {{"class", "data"}}, glyphsOf(*step.statusText));
    }
    page.close();
  }
  // Zero stands for no failure.
  if (step.failureNumber != 0)
    page.element("p", "Failure " + std::to_string(step.failureNumber) + ": " + glyphsOf(step.failureText));
}

}  // namespace

void writeStepDetails(MarkupWriter& page, const LoggedStep& step) {
  page.open("details", {{"class", "step-details"}});
  // The count includes the omitted readings, to agree with the total that writeReadings gives.
  page.element("summary", counted(step.readings.size() + step.readingsOmitted, "reading"));
  if (!step.readings.empty()) drawSettling(page, step);
  writeReadings(page, step);
  writeLimitsAndFrames(page, step);
  page.close();
}

}  // namespace mkq::report
