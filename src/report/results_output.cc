/*
 * Turns the results of the store's queries into one string in the format asked for. JSON is built
 * straight from the structures and returned first; the other two formats go through a Table of
 * Cells, which tableText aligns for a terminal and csvText writes as comma-separated lines. A
 * missing value travels as an empty optional or an empty Cell and ends as null in JSON, "-" in a
 * table and an empty field in CSV. Nothing here keeps state or prints: the caller gets the whole
 * text, line end included.
 */
#include "report/results_output.h"

#include <cstdio>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "common/visible_bytes.h"

namespace mkq::report {
namespace {

using Json = nlohmann::ordered_json;

// One cell of a table or a CSV row: nothing, a text, or a number written
// out already (right-aligned in a table).
struct Cell {
  std::string text;
  // Also exempts the cell from the formula guard in csvField, so it belongs only on text made here
  // from a number: a deviation of "+3" must reach the spreadsheet without a ' in front.
  bool number = false;
  // Nothing to show, as opposed to a text that happens to be "": tableText prints "-" for the
  // first and blanks for the second.
  bool empty = false;
};

Cell text(const std::string& value) { return {value, false, false}; }
Cell text(const std::optional<std::string>& value) { return value ? text(*value) : Cell{"", false, true}; }
Cell whole(std::int64_t value) { return {std::to_string(value), true, false}; }
// A missing deviation is still marked as a number. tableText takes a heading's alignment from the
// first row, so an empty cell counted as text there would put the heading on the wrong side of its
// column.
Cell deviationCell(const std::optional<std::int64_t>& value) {
  return value ? Cell{signedCount(*value), true, false} : Cell{"", true, true};
}
// The layout must take exactly one double. snprintf cuts the result to the buffer, so a very long
// number is shortened and never written past the end.
Cell real(const std::optional<double>& value, const char* layout) {
  if (!value) return {"", true, true};
  char shown[48];
  std::snprintf(shown, sizeof shown, layout, *value);
  return {shown, true, false};
}

// Each row needs one cell per column, in the same order: tableText indexes its widths by cell, and
// its heading line looks into the first row by column.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

// Characters a terminal shows one column wide each, near enough.
std::size_t widthOf(const std::string& text) {
  std::size_t width = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is the bytes C3 A9,
  // of which only C3 counts, so its width is 1.
  for (unsigned char c : text) width += (c & 0xC0) != 0x80 ? 1 : 0;
  return width;
}

// Aligned columns; what came from outside cannot act on the terminal.
std::string tableText(const Table& table) {
  // Two passes: the first makes every cell printable and finds the widest per column, the second
  // pads. Widths are taken after visibleText, since that may change a text's length.
  std::vector<std::vector<std::string>> shown;
  std::vector<std::size_t> widths;
  for (const std::string& column : table.columns) widths.push_back(widthOf(column));
  for (const auto& row : table.rows) {
    std::vector<std::string> line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line.push_back(row[c].empty ? "-" : visibleText(row[c].text));
      widths[c] = std::max(widths[c], widthOf(line.back()));
    }
    shown.push_back(std::move(line));
  }
  std::string out;
  auto put = [&](const std::string& cell, std::size_t c, bool right) {
    // Cannot go below zero, because widths[c] is the maximum over the heading and all the cells of
    // the column.
    const std::string pad(widths[c] - widthOf(cell), ' ');
    if (c > 0) out += "  ";
    // A left-aligned last column gets no padding, so one long text does not fill the other lines
    // with blanks out to its width.
    if (c + 1 == widths.size() && !right) {
      out += cell;
      return;
    }
    out += right ? pad + cell : cell + pad;
  };
  // Blanks can still end a line, for instance after an empty text in the last column. The loop
  // stops at the latest at the line end of the line before.
  auto endLine = [&out] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  };
  // With no rows there is no cell to ask, and the headings are left-aligned.
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    put(table.columns[c], c, !table.rows.empty() && table.rows.front()[c].number);
  endLine();
  for (std::size_t r = 0; r < shown.size(); ++r) {
    for (std::size_t c = 0; c < shown[r].size(); ++c) put(shown[r][c], c, table.rows[r][c].number);
    endLine();
  }
  return out;
}

// RFC 4180: a field with a comma, a quote or a line end in quotes, its
// quotes doubled. A text that a spreadsheet would take for a formula (it
// starts with =, +, -, @, a tab or a CR) gets a ' in front, so that a
// serial from the command line can never run as one when the file is opened.
std::string csvField(const Cell& cell) {
  if (cell.empty) return "";
  std::string field = cell.text;
  // The ' goes in before the quoting below, so that it ends up inside the quotes: =A1,"x" becomes
  // '=A1,"x" and then "'=A1,""x""".
  if (!cell.number && !field.empty() && std::string_view("=+-@\t\r").find(field[0]) != std::string_view::npos)
    field = "'" + field;
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string csvText(const Table& table) {
  std::string out;
  auto line = [&out](const std::vector<Cell>& cells) {
    for (std::size_t c = 0; c < cells.size(); ++c) out += (c > 0 ? "," : "") + csvField(cells[c]);
    out += "\r\n";
  };
  // The headings become text cells, so they pass through the same quoting as the data. Without
  // rows the result is the header line alone.
  std::vector<Cell> header;
  for (const std::string& column : table.columns) header.push_back(text(column));
  line(header);
  for (const auto& row : table.rows) line(row);
  return out;
}

// Indented by two blanks, with non-ASCII characters kept as they are. Bytes that are not valid
// UTF-8 become the replacement character; with the library's default handler dump would throw on
// them.
std::string jsonText(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Keeps the key in the object with a null value, so a program reading the output finds the same
// keys in each entry.
template <class T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// "000040 +0, 000100 +1 (2 attempts), 00012x refused": a run's steps in a line.
std::string stepsInALine(const HistoryRun& run) {
  // The verdict stands in for a missing deviation and otherwise follows it unless it is "pass":
  // deviation 3, verdict "fail" and 2 attempts at 000100 give "000100 +3 fail (2 attempts)".
  std::string line;
  for (const HistoryStep& step : run.steps) {
    if (!line.empty()) line += ", ";
    line += step.setpoint + " ";
    line += step.deviation ? signedCount(*step.deviation) : step.verdict;
    if (step.deviation && step.verdict != "pass") line += " " + step.verdict;
    if (step.attempts > 1) line += " (" + std::to_string(step.attempts) + " attempts)";
  }
  return line;
}

// Takes a fraction, not a percentage: 0.985 gives "98.5%". The text for a missing share is empty,
// and the callers mark such a cell as empty themselves.
std::string percent(const std::optional<double>& share) {
  if (!share) return "";
  char shown[16];
  std::snprintf(shown, sizeof shown, "%.1f%%", *share * 100);
  return shown;
}

// Failure number and how many runs had it, in the order the query gave: "3 x2, 7 x1". The
// failure's text appears in the JSON only.
std::string failuresInALine(const StationFigures& station) {
  std::string line;
  for (const FailureCount& failure : station.failures)
    line += (line.empty() ? "" : ", ") + std::to_string(failure.number) + " x" + std::to_string(failure.runs);
  return line;
}

}  // namespace

// to_string already writes the minus, so only values above zero need a sign added; zero stays
// bare.
std::string signedCount(std::int64_t value) { return (value > 0 ? "+" : "") + std::to_string(value); }

std::string historyOutput(const std::string& serial, const std::vector<HistoryRun>& runs,
                          OutputFormat format) {
  // Without runs this gives an empty array, while CSV gives its header line and the table format a
  // sentence. A run without steps is kept here with an empty list but has no row in the CSV.
  if (format == OutputFormat::json) {
    Json out = Json::array();
    for (const HistoryRun& run : runs) {
      Json steps = Json::array();
      for (const HistoryStep& step : run.steps)
        steps.push_back({{"step", step.number},
                         {"attempts", step.attempts},
                         {"setpoint", step.setpoint},
                         {"direction", orNull(step.direction)},
                         {"deviation", orNull(step.deviation)},
                         {"verdict", step.verdict}});
      out.push_back({{"run", run.runId},
                     {"serial", serial},
                     {"time", run.startTime},
                     {"station", orNull(run.station)},
                     {"operator", orNull(run.operatorName)},
                     {"device", orNull(run.device)},
                     {"unit", orNull(run.unitNumber)},
                     {"plan", orNull(run.planName)},
                     {"verdict", orNull(run.verdict)},
                     {"failure", orNull(run.failure)},
                     {"failure_text", orNull(run.failureText)},
                     {"steps", std::move(steps)}});
    }
    return jsonText(out);
  }
  Table table;
  if (format == OutputFormat::csv) {
    // A row per step, so that a spreadsheet can sort and chart them.
    table.columns = {"time", "run",      "station",  "operator",  "plan",      "run_verdict",
                     "step", "attempts", "setpoint", "direction", "deviation", "verdict"};
    for (const HistoryRun& run : runs)
      for (const HistoryStep& step : run.steps)
        table.rows.push_back({text(run.startTime), text(run.runId), text(run.station), text(run.operatorName),
                              text(run.planName), text(run.verdict), whole(step.number), whole(step.attempts),
                              text(step.setpoint), text(step.direction), deviationCell(step.deviation),
                              text(step.verdict)});
    return csvText(table);
  }
  table.columns = {"time", "station", "plan", "verdict", "failure", "deviation per setpoint"};
  // One row per run. Where a run has no verdict its ending is shown in that column instead.
  for (const HistoryRun& run : runs) {
    Cell failure = run.failure ? whole(*run.failure) : Cell{"", true, true};
    table.rows.push_back({text(run.startTime), text(run.station), text(run.planName),
                          text(run.verdict ? run.verdict : run.ending), failure, text(stepsInALine(run))});
  }
  // The serial does not pass through tableText on this path, so it needs its own visibleText.
  if (runs.empty()) return "no runs of unit " + visibleText(serial) + " in the store\n";
  return tableText(table);
}

std::string driftOutput(const std::string& serial, const std::vector<DriftPoint>& points,
                        OutputFormat format) {
  if (format == OutputFormat::json) {
    Json out = Json::array();
    for (const DriftPoint& point : points)
      out.push_back({{"serial", serial},
                     {"setpoint", point.setpoint},
                     {"time", point.startTime},
                     {"run", point.runId},
                     {"station", orNull(point.station)},
                     {"steps", point.steps},
                     {"deviation", point.deviation},
                     {"change", point.change}});
    return jsonText(out);
  }
  Table table;
  table.columns = {"setpoint", "time", "station", "steps", "deviation", "change"};
  // The run's id is in the CSV only. It goes in at index 2, after the time, both here and in each
  // row below; the two places must change together.
  if (format == OutputFormat::csv) table.columns.insert(table.columns.begin() + 2, "run");
  for (const DriftPoint& point : points) {
    std::vector<Cell> row = {
        text(point.setpoint), text(point.startTime),          text(point.station),
        whole(point.steps),   real(point.deviation, "%+.2f"), real(point.change, "%+.2f")};
    if (format == OutputFormat::csv) row.insert(row.begin() + 2, text(point.runId));
    table.rows.push_back(std::move(row));
  }
  if (format == OutputFormat::csv) return csvText(table);
  if (points.empty()) return "no deviations of unit " + visibleText(serial) + " in the store\n";
  return tableText(table);
}

namespace {

// Figures stay unrounded, and yields are fractions from 0 to 1. The unfinished runs per station
// are given here but not in the table or the CSV.
std::string statsJson(const Stats& stats) {
  Json setpoints = Json::array();
  for (const SetpointStats& one : stats.setpoints)
    setpoints.push_back({{"setpoint", one.setpoint},
                         {"tolerance", orNull(one.tolerance)},
                         {"units", one.units},
                         {"steps", one.steps},
                         {"measured", one.measured},
                         {"mean", orNull(one.mean)},
                         {"standard_deviation", orNull(one.standardDeviation)},
                         {"cpk", orNull(one.cpk)},
                         {"first_runs", one.firstRuns},
                         {"first_passed", one.firstPassed},
                         {"first_pass_yield", orNull(one.firstPassYield)}});
  Json stations = Json::array();
  for (const StationFigures& one : stats.stations) {
    Json failures = Json::array();
    for (const FailureCount& failure : one.failures)
      failures.push_back({{"failure", failure.number}, {"text", failure.text}, {"runs", failure.runs}});
    stations.push_back({{"station", one.station.empty() ? Json(nullptr) : Json(one.station)},
                        {"runs", one.runs},
                        {"units", one.units},
                        {"passed", one.passed},
                        {"failed", one.failed},
                        {"errors", one.errors},
                        {"aborted", one.aborted},
                        {"unfinished", one.unfinished},
                        {"first_runs", one.firstRuns},
                        {"first_passed", one.firstPassed},
                        {"first_pass_yield", orNull(one.firstPassYield)},
                        {"failures", std::move(failures)}});
  }
  // Both lists are pairs that start with a string, which the library reads as an object;
  // ordered_json keeps the keys in the order written.
  return jsonText(Json{{"setpoints", std::move(setpoints)}, {"stations", std::move(stations)}});
}

}  // namespace

std::string statsOutput(const Stats& stats, OutputFormat format) {
  if (format == OutputFormat::json) return statsJson(stats);
  // CSV gets up to six significant digits and the yield as a fraction, for further calculation;
  // the table gets rounded figures and a percentage. A yield of 0.9875 is 0.9875 in the CSV.
  const bool csv = format == OutputFormat::csv;
  Table setpoints;
  setpoints.columns = {"setpoint", "tolerance", "units", "steps",           "measured",
                       "mean",     "sd",        "cpk",   "first_pass_yield"};
  for (const SetpointStats& one : stats.setpoints)
    setpoints.rows.push_back({text(one.setpoint), real(one.tolerance, "%g"), whole(one.units),
                              whole(one.steps), whole(one.measured), real(one.mean, csv ? "%.6g" : "%+.2f"),
                              real(one.standardDeviation, csv ? "%.6g" : "%.2f"),
                              real(one.cpk, csv ? "%.6g" : "%.2f"),
                              csv ? real(one.firstPassYield, "%.6g")
                                  : Cell{percent(one.firstPassYield), true, !one.firstPassYield}});
  Table stations;
  stations.columns = {"station",          "runs",    "units", "passed", "failed", "errors", "aborted",
                      "first_pass_yield", "failures"};
  for (const StationFigures& one : stats.stations) {
    // Runs that name no station arrive under an empty name. Marking the cell empty shows "-"
    // rather than a blank.
    Cell name = one.station.empty() ? Cell{"", false, true} : text(one.station);
    stations.rows.push_back({name, whole(one.runs), whole(one.units), whole(one.passed), whole(one.failed),
                             whole(one.errors), whole(one.aborted),
                             csv ? real(one.firstPassYield, "%.6g")
                                 : Cell{percent(one.firstPassYield), true, !one.firstPassYield},
                             text(failuresInALine(one))});
  }
  // CSV: the two tables one after the other, an empty line between.
  if (csv) return csvText(setpoints) + "\r\n" + csvText(stations);
  if (stats.stations.empty()) return "no runs in the store match\n";
  return "per setpoint\n" + tableText(setpoints) + "\nper station\n" + tableText(stations);
}

}  // namespace mkq::report
