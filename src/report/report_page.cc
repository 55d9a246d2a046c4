/*
 * Builds the whole report as one HTML string from a LogDigest. Writers for the problems,
 * contradictions, verdicts, benches, summary and single runs append in turn to one MarkupWriter,
 * each closing the elements it opens, and the result goes into the skeleton's holes. The digest is
 * only read, but rows and links are worked out from the addresses of its runs and benches, so
 * these functions need references into it, not copies. A run's number is its place in the digest
 * plus one, the same in the table of runs and in its section's anchor.
 */
#include "report/report_page.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "common/hex.h"
#include "common/markup_writer.h"
#include "report/bench_section.h"
#include "report/log_digest.h"
#include "report/page_text.h"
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
    "{{policy}}"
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
.device, td.when, td.what, th.unit { white-space: nowrap; overflow-wrap: normal; }
table.cycles, table.plan-steps, table.setpoint-figures { font-size: 7.5pt; width: 100%; }
table.cycles tr.refused td { background: #fde8e8; }
table.plan-steps tr.refused-as-expected td { background: #f1f1f6; }
table.plan-steps tr.earlier-attempt td { color: #666; }
details.step-details summary { color: #2b6cb0; font-size: 7pt; cursor: default; }
details.step-details p { margin: 1pt 0; font-size: 7pt; color: #333; }
details.step-details svg { width: 44mm; }
svg.settling .tolerance { fill: #d7f0dd; } svg.settling .marginal { fill: #a9dcb6; }
svg.settling .zero { stroke: #888; stroke-width: 0.6; } svg.settling .settled { stroke: #2b6cb0; stroke-dasharray: 2 2; stroke-width: 0.8; }
svg.settling .readings { fill: none; stroke: #111; stroke-width: 1; stroke-linejoin: round; }
p.contradiction, ul.contradictions { color: #a00; font-weight: bold; }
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
tr.left-out td { text-align: center; font-style: italic; color: #555; background: #f4f4f4; }
p.left-out, p.chart-note { font-size: 8pt; color: #555; margin: 2pt 0; }
table.bench-verdicts, table.bench-setpoints { font-size: 8pt; }
td.furthest { font-weight: bold; }
)"
    "</style></head><body><h1>807qmk cycle report</h1><p>From <span class=\"data\">{{log}}</span>.</p>"
    "{{body}}</body></html>\n";

// Besides being shown, this text is the key by which writeBenchRunsRow counts a bench's endings,
// so runs that ended alike must get the same words.
std::string endText(const std::optional<LoggedEnd>& end) {
  if (!end) return "no end recorded (the run may still go on, or was killed hard)";
  // An end whose kind was not made out is told by the name it carries.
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
      // Keeps only capitals and digits of the recorded name: SIGUSR1 stays whole, and a name with
      // none of them leaves the signal's number alone, without empty brackets.
      for (char c : end->signalName)
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
      return "signal " + std::to_string(end->signal) + (name.empty() ? "" : " (" + name + ")");
    }
  }
  // Reached only by a value outside the cases above, each of which returns.
  return "ended: " + end->name;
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

// The id goes on the value's cell, so that one figure can be found in the page whatever its label
// says.
void summaryRow(MarkupWriter& page, std::string_view label, const std::string& value, std::string id) {
  page.open("tr");
  page.element("th", label);
  page.element("td", {{"class", "n"}, {"id", std::move(id)}}, value);
  page.close();
}

// The figures of every cycle: the dialogue's and the attempts of a plan's
// steps alike. A refusal is a byte other than ACK, and one a plan's step
// had to get is counted apart; a silent unit refused nothing.
void writeCounts(MarkupWriter& page, const ReportSummary& summary) {
  page.open("table", {{"class", "summary"}});
  summaryRow(page, "runs", std::to_string(summary.runs), "runs");
  summaryRow(page, "cycles", std::to_string(summary.cycles), "cycles");
  // Without cycles there is nothing to divide by and a dash stands for the share. 100.0 comes
  // first to keep the division out of whole numbers: 9 of 12 is 75, not 0.
  std::string share = summary.cycles ? number(100.0 * summary.acknowledged / summary.cycles) + " %" : "-";
  summaryRow(page, "acknowledged", std::to_string(summary.acknowledged), "acknowledged");
  summaryRow(page, "acknowledged share", share, "acknowledged-share");
  // The expected refusals are part of `refused`, so they are taken off here and shown in the next
  // row: 5 refused with 3 expected give 2 and 3. The label changes only when the log has a plan's
  // cycles.
  summaryRow(page, summary.planCycles ? "refused, not as a plan expected" : "refused",
             std::to_string(summary.refused - summary.refusedAsExpected), "refused");
  if (summary.planCycles)
    summaryRow(page, "refused as the plan expected", std::to_string(summary.refusedAsExpected),
               "refused-as-expected");
  // With a plan's cycles this row stands even at 0; without them only when a unit was silent.
  if (summary.planCycles || summary.unanswered)
    summaryRow(page, "no answer (the unit was silent)", std::to_string(summary.unanswered), "unanswered");
  // Shown only if some cycle is outside a plan; steps of a plan are judged by their tolerance in
  // the row after.
  if (summary.cycles > summary.planCycles)
    summaryRow(page, "reading differs from setpoint", std::to_string(summary.differing), "differing");
  if (summary.steps)
    summaryRow(page, "plan steps with the reading outside the tolerance",
               std::to_string(summary.outsideTolerance), "outside-tolerance");
  page.close();
}

// A row of the summary's table of runs: a run on its own, or a bench's
// first run standing for the bench.
struct RunsRow {
  // Points into the digest, which must outlive the row. `bench` is null for a run on its own, and
  // the writers tell the two kinds of row apart by that.
  const RunDigest* run;
  const BenchDigest* bench;
};

// Keeps the order of the runs, a bench standing where its first run stands: runs of bench 1,
// alone, bench 1 give two rows, the bench and then the lone run.
std::vector<RunsRow> runsRowsOf(const LogDigest& digest) {
  std::vector<RunsRow> rows;
  std::vector<bool> benchDone(digest.benches().size());
  for (const RunDigest& run : digest.runs()) {
    const BenchDigest* bench = digest.benchOf(run);
    if (!bench) {
      rows.push_back({&run, nullptr});
      continue;
    }
    // The bench's index, from its distance to the start of the array. This holds only while
    // benchOf gives a pointer into benches() itself.
    const auto place = static_cast<std::size_t>(bench - digest.benches().data());
    if (!benchDone[place]) rows.push_back({&run, bench});
    benchDone[place] = true;
  }
  return rows;
}

// A bench as one row: its units' cycles together, and how they ended.
void writeBenchRunsRow(MarkupWriter& page, const LogDigest& digest, const RunsRow& row) {
  // Benches are numbered from 1 by their place in the digest, not by the row they get here.
  const auto bench = static_cast<std::size_t>(row.bench - digest.benches().data()) + 1;
  page.element("td", {{"class", "what"}}, "bench " + std::to_string(bench));
  page.element("td", {{"class", "when"}}, row.run->started ? row.run->time : "(no start record)");
  page.element("td", counted(row.bench->runs.size(), "unit") + ", listed in the bench's own table");
  std::size_t cycles = 0;
  // Counts the units per ending, in the order of the texts: three normal ends and one break read
  // "1 × break (Ctrl-C); 3 × normal end".
  std::map<std::string, std::size_t> ends;
  // Each entry is a run's index in digest.runs(), from 0.
  for (std::size_t unit : row.bench->runs) {
    cycles += digest.runs()[unit].cycles;
    ++ends[endText(digest.runs()[unit].end)];
  }
  page.element("td", {{"class", "n"}}, std::to_string(cycles));
  std::string said;
  for (const auto& [end, count] : ends)
    said += (said.empty() ? "" : "; ") + std::to_string(count) + " \u00D7 " + end;
  page.element("td", {{"class", "end"}}, said);
}

void writeLoneRunsRow(MarkupWriter& page, const LogDigest& digest, const RunDigest& run) {
  // Worked out from the address, so `run` must be an element of digest.runs(); a copy would give a
  // meaningless number.
  const std::size_t number = static_cast<std::size_t>(&run - digest.runs().data()) + 1;
  page.open("td", {{"class", "n"}});
  // Only runs with detail get a section from writeRuns, so for the others a link would lead
  // nowhere.
  if (run.detail)
    page.element("a", {{"href", "#" + runAnchor(number)}}, std::to_string(number));
  else
    page.text(std::to_string(number));
  page.close();
  page.element("td", {{"class", "when"}}, run.started ? run.time : "(no start record)");
  writeDeviceCell(page, run.device);
  page.element("td", {{"class", "n"}}, std::to_string(run.cycles));
  page.element("td", {{"class", "end"}}, endText(run.end));
}

// The summary's table of runs: a row for each run on its own and one for
// each bench, whose units its own section lists.
void writeRunsTable(MarkupWriter& page, const LogDigest& digest) {
  const std::vector<RunsRow> rows = runsRowsOf(digest);
  // Marks a run with no recorded end or with a known ending other than the normal one. An end of
  // unknown kind is not marked, nor is a bench's row, whatever its units did.
  auto troubled = [&](std::size_t i) {
    const RunDigest& run = *rows[i].run;
    return !rows[i].bench && (!run.end || (run.end->ending && *run.end->ending != RunEnding::normal));
  };
  const std::vector<std::size_t> shown = placesWorthPrinting(rows.size(), troubled);
  if (shown.size() < rows.size())
    page.element("p", {{"class", "left-out"}},
                 "Of the " + std::to_string(rows.size()) + " rows this table holds the first and the last " +
                     std::to_string(KeptRows<int>::kEnds) + " and the first " +
                     std::to_string(KeptRows<int>::kMostMarked) + " runs that did not end normally.");
  page.open("table", {{"class", "runs"}});
  headingRow(page, {"run", "started", "device", "cycles", "end"});
  // The place the next row would have if none were left out. With places 0, 1 and 5 shown, it is 2
  // on reaching 5, and a line tells of 3 rows left out. This needs the places in rising order.
  std::size_t next = 0;
  for (std::size_t i : shown) {
    // The 5 is the number of columns in the heading above; a new column must change it here and
    // after the loop.
    if (i > next) writeLeftOutRow(page, counted(i - next, "row") + " left out", 5);
    next = i + 1;
    page.open("tr");
    if (rows[i].bench)
      writeBenchRunsRow(page, digest, rows[i]);
    else
      writeLoneRunsRow(page, digest, *rows[i].run);
    page.close();
  }
  // Tells of rows left out after the last one shown, which the loop cannot see.
  if (rows.size() > next) writeLeftOutRow(page, counted(rows.size() - next, "row") + " left out", 5);
  page.close();
}

void writeSummary(MarkupWriter& page, const LogDigest& digest) {
  // An object of its own and not const, because looking up a status letter with [] below may add
  // an entry.
  ReportSummary summary = digest.summary();
  page.element("h2", "Summary");
  writeCounts(page, summary);

  page.open("table", {{"class", "letters"}});
  // These words are at once the keys into statusLetters and the ends of the cells' ids, as in
  // status-Z and status-other. Their order must be that of the headings below.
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
  // Makes two ids from one: "ack-ms" gives ack-ms-median and ack-ms-worst.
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
  writeRunsTable(page, digest);
}

// The acknowledgement as the cycle table shows it: ACK, or the byte that
// refused the setpoint by its name and in hexadecimal.
std::string acknowledgementText(const LoggedCycle& cycle) {
  if (cycle.acknowledged) return "ACK";
  // Tested before the hexadecimal is made, which would otherwise be a bare 0x.
  if (cycle.acknowledgement.empty()) return "refused: no byte";
  std::string hex = "0x" + spacedHexOf(cycle.acknowledgement);
  // 0x15 is the ASCII code NAK, the one refusing byte given a name: it reads "refused: NAK
  // (0x15)", another just its hexadecimal.
  if (cycle.acknowledgement == "\x15") return "refused: NAK (" + hex + ")";
  return "refused: " + hex;
}

using CycleRows = std::vector<const KeptRows<LoggedCycle>::Entry*>;

// Must equal the number of headings and of cells per row in writeCycleTable, as the rows for what
// is left out are given this width.
constexpr std::size_t kCycleColumns = 13;

// The cycles of `rows`; in the table of every cycle, with a row for each
// stretch left out between them (and after the last, of `count` cycles).
void writeCycleTable(MarkupWriter& page, const RunDigest& run, const CycleRows& rows, bool lookFirst,
                     std::size_t count) {
  // The class look-first tells the short table of picked cycles from that of every cycle, as both
  // can stand in one run's section.
  if (lookFirst)
    page.open("table", {{"class", "cycles look-first"}});
  else
    page.open("table", {{"class", "cycles"}});
  headingRow(page,
             {run.plan ? "step" : "cycle", "time", "setpoint", "ack", "reply", "reply bytes", "reading",
              "letter", "status text", "ack ms", "pause ms", "reply ms", run.plan ? "step ms" : "cycle ms"});
  page.open("tbody");
  const char* what = run.plan ? "step" : "cycle";
  std::size_t next = 0;  // the place the next row would have if none were left out
  for (const auto* entry : rows) {
    // Entries must come by rising place: after places 0 and 1, one at 7 tells of 5 left out. The
    // table of picked cycles skips this, since gaps are its nature and its heading gives the
    // count.
    if (!lookFirst && entry->place > next) writeLeftOutRow(page, entry->place - next, what, kCycleColumns);
    next = entry->place + 1;
    const LoggedCycle& cycle = entry->row;
    if (cycle.acknowledged)
      page.open("tr");
    else
      page.open("tr", {{"class", "refused"}});
    // The number, then the time. A time of 23 characters or more is cut to the 12 from index 11,
    // which drops a date of 10 characters and its separator; a shorter one is shown whole, so the
    // cut never starts past its end.
    page.element("td", {{"class", "n"}}, std::to_string(cycle.number));
    // The time of day alone: the date stands in the run's heading.
    page.element("td", cycle.time.size() >= 23 ? cycle.time.substr(11, 12) : cycle.time);
    page.element("td", {{"class", "data"}}, glyphsOf(cycle.setpoint));
    page.element("td", acknowledgementText(cycle));
    page.element("td", {{"class", "data reply"}}, glyphsOf(cycle.reply));
    page.element("td", {{"class", "data"}}, spacedHexOf(cycle.reply));
    page.element("td", {{"class", "data reading"}}, glyphsOf(cycle.reading));
    page.element("td", {{"class", "data"}}, glyphsOf(cycle.statusLetter));
    // A dash means there was no status text at all; one that was there but empty is not turned
    // into a dash.
    page.element("td", {{"class", "data"}}, cycle.statusText ? glyphsOf(*cycle.statusText) : "-");
    for (double ms : {cycle.acknowledgementMs, cycle.pauseMs, cycle.replyMs, cycle.cycleMs})
      page.element("td", {{"class", "n"}}, number(ms));
    page.close();
  }
  // `count` is of all the run's cycles, so with 100 of them and the last row at place 89, 10 are
  // told as left out.
  if (!lookFirst && count > next) writeLeftOutRow(page, count - next, what, kCycleColumns);
  // Closes the table's body, then the table.
  page.close();
  page.close();
}

// Of a long run, this many of those to look at first go ahead of the
// chart, so that it stays in view; the table of cycles below has the rest.
constexpr std::size_t kMostAheadOfTheChart = 10;

// The refused cycles and those with a fault letter, ahead of the rest.
void writeLookFirst(MarkupWriter& page, const RunDigest& run) {
  // Needs run.detail, which writeRuns makes sure of before it calls writeRun.
  const KeptRows<LoggedCycle>& cycles = run.detail->cycles;
  // The number of such cycles in the run, which can be more than the entries kept of them.
  const std::size_t count = cycles.lookFirstCount();
  const char* what = "cycle";
  if (count == 0) {
    page.element("p", {{"class", "look-first"}},
                 std::string("No ") + what + " was refused or carried a fault letter.");
    return;
  }
  const auto& kept = cycles.lookFirst();
  // A run kept whole shows all of them. Of a longer one with 40 such cycles kept, 10 are shown,
  // and the heading says 40 and names the first 10.
  const std::size_t shown = cycles.whole() ? kept.size() : std::min(kept.size(), kMostAheadOfTheChart);
  std::string heading = counted(count, what) + " refused or with a fault letter (any but Z)";
  if (shown < count) heading += "; the first " + std::to_string(shown) + " of them";
  page.element("h3", heading);
  CycleRows rows;
  // The rows point at entries inside the run's detail; nothing is copied.
  for (std::size_t i = 0; i < shown; ++i) rows.push_back(&kept[i]);
  writeCycleTable(page, run, rows, true, count);
  if (shown < count)
    page.element("p", {{"class", "left-out"}},
                 "The table of " + std::string(what) + "s below the chart holds the first " +
                     std::to_string(kept.size()) + " of them.");
}

// Every cycle; of a long run the first and the last ones and those worth
// a look, saying how many are left out.
void writeEveryCycle(MarkupWriter& page, const RunDigest& run) {
  using Kept = KeptRows<LoggedCycle>;
  const Kept& cycles = run.detail->cycles;
  // All the cycles of the run; rows() may hold fewer, and the difference is what the note below
  // tells as left out.
  const std::size_t count = cycles.count();
  const CycleRows rows = cycles.rows();
  if (cycles.whole()) {
    page.element("h3", "Every cycle");
  } else {
    page.element("h3", "Cycles: the first " + std::to_string(Kept::kEnds) + ", the last " +
                           std::to_string(Kept::kEnds) + " and those to look at");
    // With 5000 cycles and 300 rows it says 4700 are left out. A cycle both at an end and marked
    // must be one row, or this sum would come out too small.
    page.element(
        "p", {{"class", "left-out"}},
        std::to_string(count - rows.size()) + " of the " + std::to_string(count) +
            " cycles are left out. This table holds the first and the last " + std::to_string(Kept::kEnds) +
            " and those refused, with a fault letter or with a reading that differs from the setpoint (" +
            std::to_string(cycles.markedCount()) + " cycles, the first " + std::to_string(Kept::kMostMarked) +
            " of either kind kept).");
  }
  // Passing the full count lets the table tell of a stretch left out after its last row too.
  writeCycleTable(page, run, rows, false, count);
}

void writeProblems(MarkupWriter& page, const LogDigest& digest) {
  // No heading is written over an empty list.
  if (digest.problemCount() == 0) return;
  page.open("div", {{"class", "problems"}});
  page.element("h2", "Lines that could not be read");
  page.open("ul");
  for (const LogProblem& problem : digest.problems()) page.element("li", problem.message);
  page.close();
  // The digest can count more problems than it keeps messages for: 50 counted with 20 kept gives
  // "and 30 more".
  if (digest.problemCount() > digest.problems().size())
    page.element("p", "and " + std::to_string(digest.problemCount() - digest.problems().size()) +
                          " more, which standard error names as it names these.");
  page.close();
}

// What the runs' records say against each other, run by run.
void writeContradictions(MarkupWriter& page, const LogDigest& digest) {
  if (digest.contradictions().empty()) return;
  page.open("div", {{"class", "contradictions"}});
  page.element("h2", "Where the log contradicts itself");
  page.open("ul", {{"class", "contradictions"}});
  for (const std::string& said : digest.contradictions()) page.element("li", said);
  // Two closes, for the list and for the div around it.
  page.close();
  page.close();
}

// Needs a run with detail, and its number from 1, which makes the anchor that the table of runs
// links to. A plan's run and a dialogue's share only the heading and the line under it; what
// follows is chosen by run.plan.
void writeRun(MarkupWriter& page, const RunDigest& run, std::size_t number) {
  page.open("section", {{"class", "run"}, {"id", runAnchor(number)}});
  const std::string unit = unitName(run);
  page.element("h2", "Run " + std::to_string(number) + ": " + (unit.empty() ? "" : unit + ", ") + run.device +
                         (run.started ? ", " + run.time : ""));
  // Counts steps for a plan, since one step can take several attempts and so several cycles. The
  // version is left out when none was recorded.
  page.element("p", std::to_string(run.plan ? run.steps : run.cycles) +
                        (run.plan ? " steps; " : " cycles; ") + endText(run.end) +
                        (run.version.empty() ? "" : "; 807qmk " + run.version) + ".");
  if (run.plan) {
    writePlanHead(page, run, number);
    writeStepsToLookAt(page, run, number);
    page.element("h3", "Deviation per step");
    run.detail->deviations.draw(page);
    page.element("h3", "Setpoint and reading per attempt");
    run.detail->chart.draw(page, true);
    writePlanSteps(page, run, number);
  } else {
    // Goes before the chart and keeps to a few rows in a long run; the full table comes after it.
    writeLookFirst(page, run);
    run.detail->chart.draw(page, false);
    writeEveryCycle(page, run);
  }
  page.close();
}

// The runs with a section of their own, and what the tables above say of
// the others.
void writeRuns(MarkupWriter& page, const LogDigest& digest) {
  // With 200 runs of which 150 are folded, the note speaks of 150 in the tables above and 50
  // below.
  const std::size_t folded = digest.foldedRuns();
  if (folded > 0)
    page.element("p", {{"class", "folded"}},
                 counted(folded, "run") + " of " + std::to_string(digest.runs().size()) +
                     " are folded into the tables above, their counts and verdicts all there; the " +
                     std::to_string(digest.runs().size() - folded) +
                     " below have a section of their own: those that came to the worst, then the latest.");
  // Sections follow the digest's order, not how bad the runs were. Folded runs still count in the
  // number, so sections may go from run 3 to run 7 and still match the table of runs.
  for (std::size_t i = 0; i < digest.runs().size(); ++i)
    if (digest.runs()[i].detail) writeRun(page, digest.runs()[i], i + 1);
}

}  // namespace

std::string reportPage(const LogDigest& digest, std::string_view logName) {
  // The name gets a writer of its own, because its hole in the skeleton is filled with finished
  // markup just as the body's is.
  MarkupWriter log;
  log.text(logName);
  MarkupWriter body;
  // What could not be read or does not agree comes before the figures it bears on. The runs must
  // stay last: their note on folded runs speaks of the tables above and the sections below.
  writeProblems(body, digest);
  writeContradictions(body, digest);
  writeVerdicts(body, digest);
  writeBenches(body, digest);
  writeSummary(body, digest);
  writeRuns(body, digest);
  // The names here must match those in double braces in the skeleton.
  return fillHoles(kSkeleton, {{"policy", policyMeta()}, {"log", log.take()}, {"body", body.take()}});
}

std::string reportPage(const CycleLogContents& contents, std::string_view logName) {
  // The temporary digest lives until the call has returned, and the page is a string of its own,
  // so nothing in it points back to the digest.
  return reportPage(LogDigest::of(contents), logName);
}

}  // namespace mkq::report
