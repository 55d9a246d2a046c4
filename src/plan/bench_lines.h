// BenchLines: the texts of a plan's run on several units at once: each
// unit's line while the run goes, a step's line with its unit, the table of
// the units at the end and the bench's verdict line. UTF-8; devices and the
// units' bytes made visible, so that a column is a byte wide.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/verdict.h"
#include "cycle/plan_run.h"
#include "cycle/step_record.h"

namespace mkq {

// What the screen shows of one unit while the run goes.
struct UnitShown {
  std::size_t step = 0;             // the step under way or last done; 0 before the first
  std::string setpoint;             // its setpoint as sent
  std::string doing;                // "sent", "acknowledged", "reading 000303 after 1400 ms"
  std::size_t done = 0;             // steps done
  Verdict soFar = Verdict::pass;    // the worst of them
  bool finished = false;            // the unit's run has ended
  Verdict verdict = Verdict::pass;  // once finished: its run's
};

// One unit's place in the table at the end.
struct UnitOutcome {
  std::string device;
  const RunResult* result = nullptr;
  Verdict verdict = Verdict::pass;  // the run's, with the records' fate
};

class BenchLines {
 public:
  // "unit  3  /dev/pts/5  step 2/5  setpoint 000300  reading 000303 after 1400 ms  so far FAIL"; the
  // device padded to `deviceWidth`, the unit's number to `unitWidth`.
  static std::string unitLine(std::size_t unit, std::string_view device, const UnitShown& shown,
                              std::size_t planned, std::size_t unitWidth, std::size_t deviceWidth);
  // "unit 3  step 2/5  setpoint ...": the one-unit step line, with its unit.
  static std::string stepLine(std::size_t unit, std::size_t unitWidth, const StepRecord& record,
                              std::size_t planned);
  // "unit 3  /dev/pts/5": which unit is which, before the run.
  static std::string unitNamed(std::size_t unit, std::size_t unitWidth, std::string_view device);
  // What the step under way has done so far: "sent", "acknowledged",
  // "refused", "reading 000303 after 1400 ms".
  static std::string doing(const StepRecord& record);

  // The table at the end: a heading, then a row per unit with its steps
  // run, how many passed, were marginal, failed and erred, and its verdict
  // (with the failure or the signal that ended it).
  static std::vector<std::string> table(const std::vector<UnitOutcome>& units, std::size_t planned);
  // "verdict FAIL: acceptance on 4 units: 2 pass, 0 marginal, 1 fail, 1 error"
  static std::string verdictLine(std::string_view planName, const std::vector<UnitOutcome>& units,
                                 Verdict bench);

  // The number of digits of `count`, for the width of the units' numbers.
  static std::size_t digits(std::size_t count);
  // `device` as a screen shows it.
  static std::string shownDevice(std::string_view device);
  // `device` as the device column of the units' lines and of the table
  // shows it: a name wider than kDeviceColumn (a device server's URL with
  // an IPv4 address fits) is cut in its middle to that width
  // ("/dev/serial...9K1B2C3-if00-port0"), so that one long name does not
  // make every row wrap; unitNamed() has it whole.
  static std::string deviceInColumn(std::string_view device);
  static bool cutInColumn(std::string_view device);
  static constexpr std::size_t kDeviceColumn = 32;
};

}  // namespace mkq
