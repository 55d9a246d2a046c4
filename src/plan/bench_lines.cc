/*
 * Builds the lines of text for a run on several units: one per unit while it runs, one per step,
 * the closing table and the verdict line. The functions keep no state, so the caller hands in the
 * same widths for each line that is to align with the others. Devices and setpoints are made
 * visible before they are measured, cut or padded, because the widths count bytes. The wording of
 * a step and the verdict counts come from PlanLines; the table adds why a unit ended.
 */
#include "plan/bench_lines.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/failure_catalogue.h"
#include "common/visible_bytes.h"
#include "cycle/step_reason.h"
#include "plan/plan_lines.h"

namespace mkq {
namespace {

// Text already wider than `width` comes back whole: a width too small shifts the columns but loses
// nothing.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string rightAligned(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// The step is filled to the digits of the total, so step 3 of 12 gives " 3/12" and the line keeps
// its length as the run goes on.
std::string stepOf(std::size_t step, std::size_t planned) {
  return rightAligned(std::to_string(step), BenchLines::digits(planned)) + "/" + std::to_string(planned);
}

// Why a unit's run ended as it did, where that is more than its verdict;
// else which steps passed only on a retry, if any did.
std::string endedBecause(const UnitOutcome& unit) {
  // The first reason that holds is the only one shown, so the order of the checks ranks them.
  // `result` must not be null.
  const RunResult& result = *unit.result;
  if (result.verdict == Verdict::aborted) return "stopped by " + stopNamed(result.signal);
  if (result.failure) return failureNamed(result.failure->number());
  // The unit's verdict is the run's with the records' fate added, so a difference between the two
  // comes from the records.
  if (unit.verdict != result.verdict) return "the records are not complete";
  if (result.stoppedOnFail) return "stopped at the failed step";
  return PlanLines::passedOnRetry(result);
}

}  // namespace

std::size_t BenchLines::digits(std::size_t count) { return std::to_string(count).size(); }

std::string BenchLines::shownDevice(std::string_view device) { return visibleBytes(device); }

bool BenchLines::cutInColumn(std::string_view device) { return shownDevice(device).size() > kDeviceColumn; }

std::string BenchLines::deviceInColumn(std::string_view device) {
  std::string shown = shownDevice(device);
  if (shown.size() <= kDeviceColumn) return shown;
  // More of its end than of its start: a port's number, a server's port or
  // an adapter's serial number come last.
  constexpr std::string_view kCut = "...";
  // 32 less the 3 dots keeps 29 bytes: 29 * 2 / 5 = 11 from the start and the other 18 from the
  // end.
  constexpr std::size_t kKept = kDeviceColumn - kCut.size();
  constexpr std::size_t kStart = kKept * 2 / 5;
  return shown.substr(0, kStart) + std::string(kCut) + shown.substr(shown.size() - (kKept - kStart));
}

std::string BenchLines::doing(const StepRecord& record) {
  // The latest stage is looked for first: once there is a reading, the acknowledgement is no
  // longer mentioned.
  if (!record.readings.empty()) {
    const StepReading& last = record.readings.back();
    return "reading " + visibleBytes(last.reading) + " after " + std::to_string(std::lround(last.atMs)) +
           " ms";
  }
  if (record.acknowledgementReceived) return record.acknowledged ? "acknowledged" : "refused";
  return "sent";
}

std::string BenchLines::unitNamed(std::size_t unit, std::size_t unitWidth, std::string_view device) {
  return "unit " + rightAligned(std::to_string(unit), unitWidth) + "  " + shownDevice(device);
}

std::string BenchLines::unitLine(std::size_t unit, std::string_view device, const UnitShown& shown,
                                 std::size_t planned, std::size_t unitWidth, std::size_t deviceWidth) {
  std::string line = "unit " + rightAligned(std::to_string(unit), unitWidth) + "  " +
                     padded(deviceInColumn(device), deviceWidth) + "  ";
  // Checked before the step number, so that a unit that ended without reaching a step shows as
  // done, not as still opening its port.
  if (shown.finished) return line + "done " + stepOf(shown.done, planned) + "  " + verdictWord(shown.verdict);
  if (shown.step == 0) return line + "opening the port";
  line += "step " + stepOf(shown.step, planned) + "  setpoint " + padded(visibleBytes(shown.setpoint), 6) +
          "  " + shown.doing;
  // `soFar` starts out as pass, which would claim a result before any step is done.
  if (shown.done > 0) line += "  so far " + verdictWord(shown.soFar);
  return line;
}

std::string BenchLines::stepLine(std::size_t unit, std::size_t unitWidth, const StepRecord& record,
                                 std::size_t planned) {
  return "unit " + rightAligned(std::to_string(unit), unitWidth) + "  " +
         PlanLines::stepLine(record, planned);
}

std::vector<std::string> BenchLines::table(const std::vector<UnitOutcome>& units, std::size_t planned) {
  // The least widths 4, 6 and 5 are those of the headings "unit", "device" and "steps".
  const std::size_t unitWidth = std::max<std::size_t>(4, digits(units.size()));
  std::size_t deviceWidth = 6;
  for (const UnitOutcome& unit : units)
    deviceWidth = std::max(deviceWidth, deviceInColumn(unit.device).size());
  // Room for the total on both sides of the slash: 120 steps need 2 * 3 + 1 = 7 for "120/120".
  const std::size_t stepsWidth = std::max<std::size_t>(5, 2 * digits(planned) + 1);
  // A column for each verdict but aborted, which the verdict column says.
  constexpr std::size_t kCounted = static_cast<std::size_t>(Verdict::aborted);

  std::vector<std::string> lines;
  std::string heading = rightAligned("unit", unitWidth) + "  " + padded("device", deviceWidth) + "  " +
                        rightAligned("steps", stepsWidth);
  // The columns go by the enum's numbers, so a verdict numbered after aborted would get none.
  for (std::size_t c = 0; c < kCounted; ++c) heading += "  " + std::string(kVerdictNames[c]);
  lines.push_back(heading + "  verdict");
  for (std::size_t i = 0; i < units.size(); ++i) {
    const UnitOutcome& unit = units[i];
    const std::array<std::size_t, kVerdictCount> counts = PlanLines::stepVerdicts(*unit.result);
    std::string row =
        rightAligned(std::to_string(i + 1), unitWidth) + "  " +
        padded(deviceInColumn(unit.device), deviceWidth) + "  " +
        rightAligned(std::to_string(unit.result->stepsRun()) + "/" + std::to_string(planned), stepsWidth);
    for (std::size_t c = 0; c < kCounted; ++c)
      row += "  " + rightAligned(std::to_string(counts[c]), kVerdictNames[c].size());
    row += "  " + verdictWord(unit.verdict);
    // The reason comes last because its length varies and nothing after it has to align.
    if (std::string because = endedBecause(unit); !because.empty()) row += "  " + because;
    lines.push_back(row);
  }
  return lines;
}

std::string BenchLines::verdictLine(std::string_view planName, const std::vector<UnitOutcome>& units,
                                    Verdict bench) {
  std::array<std::size_t, kVerdictCount> counts{};
  // Counts units, by the verdict that includes the records' fate, where the table's columns count
  // steps.
  for (const UnitOutcome& unit : units) ++counts[static_cast<std::size_t>(unit.verdict)];
  return "verdict " + verdictWord(bench) + ": " + visibleText(planName) + " on " +
         std::to_string(units.size()) + " units: " + PlanLines::verdictCounts(counts);
}

}  // namespace mkq
