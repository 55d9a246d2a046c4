#include "report/report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/cp437.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "report/report_summary.h"

namespace mkq::report {
namespace {

// Scripts are forbidden from anywhere; only the page's own style and
// nothing fetched.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'none'; base-uri 'none'; form-action 'none'";

constexpr std::string_view kStyle = R"(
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
)";

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string number(double value, int decimals = 1) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string endText(const std::optional<LoggedEnd>& end) {
  if (!end) return "no end recorded (the run may still go on, or was killed hard)";
  if (!end->ending) return "ended: " + utf8Html(end->name);
  switch (*end->ending) {
    case RunEnding::normal:
      return "normal end";
    case RunEnding::interruption:
      return "break (Ctrl-C)";
    case RunEnding::endOfInput:
      return "end of input";
    case RunEnding::failure:
      return "failure " + std::to_string(end->failureNumber) + ": " + glyphsHtml(end->failureText);
    case RunEnding::startUpFailure:
      return "start-up failure: " + glyphsHtml(end->failureText);
    case RunEnding::signal: {
      std::string name;
      for (char c : end->signalName)
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
      return "signal " + std::to_string(end->signal) + (name.empty() ? "" : " (" + name + ")");
    }
  }
  return "ended: " + utf8Html(end->name);
}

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

void axis(std::string& svg, const Scale& scale, double left, double right, const char* unit) {
  double step = tickStep(scale.to - scale.from);
  for (double value = std::ceil(scale.from / step) * step; value <= scale.to + step / 1000; value += step) {
    std::string y = number(scale.at(value));
    svg += "<line class=\"grid\" x1=\"" + number(left) + "\" x2=\"" + number(right) + "\" y1=\"" + y +
           "\" y2=\"" + y + "\" stroke=\"#ddd\" stroke-width=\"0.5\"/>";
    svg += "<text x=\"" + number(left - 4) + "\" y=\"" + number(scale.at(value) + 3) +
           "\" text-anchor=\"end\" font-size=\"9\">" + number(value, step < 1 ? 1 : 0) + "</text>";
  }
  svg += "<text x=\"" + number(left - 4) + "\" y=\"" + number(scale.top - 6) +
         "\" text-anchor=\"end\" font-size=\"9\" fill=\"#555\">" + unit + "</text>";
}

std::string chartOf(const LoggedRun& run) {
  const std::size_t count = run.cycles.size();
  if (count == 0) return "<p>No cycles.</p>";
  constexpr double kWidth = 720, kLeft = 56, kRight = 708;
  constexpr double kValueTop = 24, kValueBottom = 214, kTimeTop = 254, kTimeBottom = 344, kHeight = 372;
  auto xOf = [&](std::size_t i) { return kLeft + (static_cast<double>(i) + 0.5) * (kRight - kLeft) / count; };

  std::vector<std::optional<double>> setpoints, readings;
  double low = 0, high = 0;
  bool any = false;
  for (const LoggedCycle& cycle : run.cycles) {
    setpoints.push_back(numberOf(cycle.setpoint));
    readings.push_back(numberOf(cycle.reading));
    for (const auto& value : {setpoints.back(), readings.back()}) {
      if (!value) continue;
      low = any ? std::min(low, *value) : *value;
      high = any ? std::max(high, *value) : *value;
      any = true;
    }
  }
  if (any && high == low) {
    low -= 1;
    high += 1;
  }
  double pad = (high - low) * 0.05;
  Scale values{low - pad, high + pad, kValueTop, kValueBottom};
  double slowest = 1;
  for (const LoggedCycle& cycle : run.cycles)
    slowest = std::max({slowest, cycle.acknowledgementMs, cycle.replyMs});
  Scale times{0, slowest * 1.1, kTimeTop, kTimeBottom};

  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + number(kWidth, 0) + " " +
                    number(kHeight, 0) + "\" role=\"img\" font-family=\"DejaVu Sans, sans-serif\">";
  svg += "<title>Setpoint and reading per cycle, with the step times below</title>";
  double band = (kRight - kLeft) / count;
  for (std::size_t i = 0; i < count; ++i) {
    if (run.cycles[i].acknowledged) continue;
    svg += "<rect class=\"refused\" x=\"" + number(xOf(i) - band / 2) + "\" y=\"" + number(kValueTop) +
           "\" width=\"" + number(band) + "\" height=\"" + number(kValueBottom - kValueTop) +
           "\" fill=\"#f6c7c7\"><title>cycle " + std::to_string(run.cycles[i].number) +
           ": refused</title></rect>";
  }
  if (any) axis(svg, values, kLeft, kRight, "value");
  axis(svg, times, kLeft, kRight, "ms");
  svg += "<rect x=\"" + number(kLeft) + "\" y=\"" + number(kValueTop) + "\" width=\"" +
         number(kRight - kLeft) + "\" height=\"" + number(kValueBottom - kValueTop) +
         "\" fill=\"none\" stroke=\"#888\" stroke-width=\"0.5\"/>";
  svg += "<rect x=\"" + number(kLeft) + "\" y=\"" + number(kTimeTop) + "\" width=\"" +
         number(kRight - kLeft) + "\" height=\"" + number(kTimeBottom - kTimeTop) +
         "\" fill=\"none\" stroke=\"#888\" stroke-width=\"0.5\"/>";

  // The setpoint as a step line, the readings as points on it.
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (!setpoints[i]) continue;
    std::string y = number(values.at(*setpoints[i]));
    path += (path.empty() ? "M" : " L") + number(xOf(i) - band / 2) + " " + y + " L" +
            number(xOf(i) + band / 2) + " " + y;
  }
  if (!path.empty())
    svg +=
        "<path class=\"setpoint\" d=\"" + path + "\" fill=\"none\" stroke=\"#2b6cb0\" stroke-width=\"1.5\"/>";
  for (std::size_t i = 0; i < count; ++i) {
    const LoggedCycle& cycle = run.cycles[i];
    std::string tip = "<title>cycle " + std::to_string(cycle.number) + ": setpoint " +
                      glyphsHtml(cycle.setpoint) + ", reading " + glyphsHtml(cycle.reading) + "</title>";
    if (readings[i]) {
      svg += "<circle class=\"reading\" cx=\"" + number(xOf(i)) + "\" cy=\"" +
             number(values.at(*readings[i])) + "\" r=\"3\" fill=\"#111\">" + tip + "</circle>";
    } else {
      // A reading that is no number still has its place, on the floor.
      svg += "<path class=\"reading no-number\" d=\"M" + number(xOf(i) - 3) + " " + number(kValueBottom - 7) +
             " l6 6 m0 -6 l-6 6\" stroke=\"#111\" stroke-width=\"1.2\">" + tip + "</path>";
    }
    std::string letter = statusClassOf(cycle.statusLetter);
    if (letter == "A" || letter == "B" || letter == "C" || letter == "D") {
      double y = readings[i] ? values.at(*readings[i]) - 7 : kValueBottom - 10;
      svg += "<text class=\"status\" x=\"" + number(xOf(i)) + "\" y=\"" + number(std::max(y, kValueTop + 9)) +
             "\" text-anchor=\"middle\" font-size=\"10\" font-weight=\"bold\" fill=\"#c05621\">" + letter +
             "</text>";
    }
  }
  // Step times: acknowledgement and reply, per cycle.
  std::string ackLine, replyLine;
  for (std::size_t i = 0; i < count; ++i) {
    ackLine += (i ? " " : "") + number(xOf(i)) + "," + number(times.at(run.cycles[i].acknowledgementMs));
    replyLine += (i ? " " : "") + number(xOf(i)) + "," + number(times.at(run.cycles[i].replyMs));
  }
  svg += "<polyline class=\"ack-ms\" points=\"" + ackLine +
         "\" fill=\"none\" stroke=\"#2f855a\" stroke-width=\"1.2\"/>";
  svg += "<polyline class=\"reply-ms\" points=\"" + replyLine +
         "\" fill=\"none\" stroke=\"#6b46c1\" stroke-width=\"1.2\"/>";
  std::size_t labelEvery = std::max<std::size_t>(1, (count + 19) / 20);
  for (std::size_t i = 0; i < count; i += labelEvery)
    svg += "<text x=\"" + number(xOf(i)) + "\" y=\"" + number(kValueBottom + 12) +
           "\" text-anchor=\"middle\" font-size=\"9\">" + std::to_string(run.cycles[i].number) + "</text>";
  svg += "<text x=\"" + number((kLeft + kRight) / 2) + "\" y=\"" + number(kValueBottom + 26) +
         "\" text-anchor=\"middle\" font-size=\"9\" fill=\"#555\">cycle</text>";
  svg +=
      "<text x=\"" + number(kLeft + 4) + "\" y=\"" + number(kHeight - 8) +
      "\" font-size=\"9\">"
      "<tspan fill=\"#2b6cb0\">\u2014 setpoint</tspan>  <tspan>\u25CF reading</tspan>  "
      "<tspan fill=\"#c05621\">A\u2013D status letter</tspan>  <tspan fill=\"#d66\">\u25A0 refused</tspan>  "
      "<tspan fill=\"#2f855a\">\u2014 acknowledgement ms</tspan>  <tspan fill=\"#6b46c1\">\u2014 reply "
      "ms</tspan></text>";
  svg += "</svg>";
  return svg;
}

std::string row(std::string_view label, const std::string& value, std::string_view id = {}) {
  std::string html = "<tr><th>" + std::string(label) + "</th><td class=\"n\"";
  if (!id.empty()) html += " id=\"" + std::string(id) + "\"";
  return html + ">" + value + "</td></tr>";
}

std::string summaryOf(const CycleLogContents& contents) {
  ReportSummary summary = summarize(contents.runs);
  std::string html = "<h2>Summary</h2><table class=\"summary\">";
  html += row("runs", std::to_string(summary.runs), "runs");
  html += row("cycles", std::to_string(summary.cycles), "cycles");
  std::string share = summary.cycles ? number(100.0 * summary.acknowledged / summary.cycles) + " %" : "-";
  html += row("acknowledged", std::to_string(summary.acknowledged), "acknowledged");
  html += row("acknowledged share", share, "acknowledged-share");
  html += row("refused", std::to_string(summary.cycles - summary.acknowledged), "refused");
  html += row("reading differs from setpoint", std::to_string(summary.differing), "differing");
  html += "</table><table class=\"letters\"><tr><th>status letter</th>";
  const char* letters[] = {"Z", "A", "B", "C", "D", "other", "none"};
  for (const char* letter : letters) html += std::string("<th>") + letter + "</th>";
  html += "</tr><tr><td>cycles</td>";
  for (const char* letter : letters)
    html += std::string("<td class=\"n\" id=\"status-") + letter + "\">" +
            std::to_string(summary.statusLetters[letter]) + "</td>";
  html += "</tr></table>";
  html += "<table class=\"steps\"><tr><th>step time, ms</th><th>median</th><th>worst</th></tr>";
  auto step = [&](const char* label, const char* id, const StepFigures& figures) {
    html += std::string("<tr><td>") + label + "</td><td class=\"n\" id=\"" + id + "-median\">" +
            number(figures.median) + "</td><td class=\"n\" id=\"" + id + "-worst\">" + number(figures.worst) +
            "</td></tr>";
  };
  step("setpoint frame to acknowledgement", "ack-ms", summary.acknowledgement);
  step("pause", "pause-ms", summary.pause);
  step("query frame to the reply's ETX", "reply-ms", summary.reply);
  step("whole cycle", "cycle-ms", summary.cycle);
  html += "</table>";
  html +=
      "<table class=\"runs\"><tr><th>run</th><th>started</th><th>device</th><th>cycles</th><th>end</th></tr>";
  for (std::size_t i = 0; i < contents.runs.size(); ++i) {
    const LoggedRun& run = contents.runs[i];
    html += "<tr><td class=\"n\">" + std::to_string(i + 1) + "</td><td>" +
            (run.started ? utf8Html(run.time) : "(no start record)") + "</td><td class=\"data\">" +
            utf8Html(run.device) + "</td><td class=\"n\">" + std::to_string(run.cycles.size()) +
            "</td><td class=\"end\">" + endText(run.end) + "</td></tr>";
  }
  html += "</table>";
  return html;
}

std::string cycleTable(const LoggedRun& run) {
  std::string html =
      "<table class=\"cycles\"><tr><th>cycle</th><th>time</th><th>setpoint</th><th>ack</th>"
      "<th>reply</th><th>reply bytes</th><th>reading</th><th>letter</th><th>status text</th>"
      "<th>ack ms</th><th>pause ms</th><th>reply ms</th><th>cycle ms</th></tr>";
  for (const LoggedCycle& cycle : run.cycles) {
    html += cycle.acknowledged ? "<tr>" : "<tr class=\"refused\">";
    html += "<td class=\"n\">" + std::to_string(cycle.number) + "</td>";
    std::string time = cycle.time.size() >= 23 ? cycle.time.substr(11, 12) : cycle.time;
    html += "<td>" + utf8Html(time) + "</td>";
    html += "<td class=\"data\">" + glyphsHtml(cycle.setpoint) + "</td>";
    html += "<td>" + std::string(cycle.acknowledged ? "ACK" : "refused ") +
            (cycle.acknowledged ? "" : spacedHexOf(cycle.acknowledgement)) + "</td>";
    html += "<td class=\"data reply\">" + glyphsHtml(cycle.reply) + "</td>";
    html += "<td class=\"data\">" + spacedHexOf(cycle.reply) + "</td>";
    html += "<td class=\"data reading\">" + glyphsHtml(cycle.reading) + "</td>";
    html += "<td class=\"data\">" + glyphsHtml(cycle.statusLetter) + "</td>";
    html += "<td class=\"data\">" + (cycle.statusText ? glyphsHtml(*cycle.statusText) : "-") + "</td>";
    html += "<td class=\"n\">" + number(cycle.acknowledgementMs) + "</td><td class=\"n\">" +
            number(cycle.pauseMs) + "</td><td class=\"n\">" + number(cycle.replyMs) +
            "</td><td class=\"n\">" + number(cycle.cycleMs) + "</td></tr>";
  }
  return html + "</table>";
}

// Characters that would act instead of show: controls, and those that turn
// the direction of the text around them.
bool actsInsteadOfShowing(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string glyphsHtml(std::string_view bytes) {
  std::string shown;
  for (unsigned char byte : bytes) shown += cp437Glyph(byte, GlyphEncoding::utf8);
  return escapeHtml(shown);
}

std::string utf8Html(std::string_view text) {
  std::string shown;
  while (!text.empty()) {
    Utf8Character next = decodeUtf8(text);
    text.remove_prefix(next.length);
    if (actsInsteadOfShowing(next.codePoint)) {
      char code[16];
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(next.codePoint));
      shown += code;
    } else {
      appendUtf8(shown, next.codePoint);  // U+FFFD for what is no character
    }
  }
  return escapeHtml(shown);
}

std::string reportPage(const CycleLogContents& contents, std::string_view logName) {
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  html +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kContentSecurityPolicy) + "\">";
  html +=
      "<title>" + std::string(kPageTitle) + "</title><style>" + std::string(kStyle) + "</style></head><body>";
  html += "<h1>807qmk cycle report</h1><p>From <span class=\"data\">" + utf8Html(logName) + "</span>.</p>";
  if (!contents.problems.empty()) {
    html += "<div class=\"problems\"><h2>Lines that could not be read</h2><ul>";
    for (const LogProblem& problem : contents.problems)
      html += "<li>" + escapeHtml(problem.message) + "</li>";
    html += "</ul></div>";
  }
  html += summaryOf(contents);
  for (std::size_t i = 0; i < contents.runs.size(); ++i) {
    const LoggedRun& run = contents.runs[i];
    html += "<section class=\"run\"><h2>Run " + std::to_string(i + 1) + ": " + utf8Html(run.device) +
            (run.started ? ", " + utf8Html(run.time) : std::string()) + "</h2>";
    html += "<p>" + std::to_string(run.cycles.size()) + " cycles; " + endText(run.end) +
            (run.version.empty() ? "" : "; 807qmk " + utf8Html(run.version)) + ".</p>";
    html += chartOf(run);
    html += cycleTable(run);
    html += "</section>";
  }
  html += "</body></html>\n";
  return html;
}

}  // namespace mkq::report
