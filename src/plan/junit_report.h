// JUnitReport: runs of a plan as a JUnit XML document for CI: a testsuite
// per run (per unit), named by what stays the same from run to run (the
// plan and the unit's serial), a testcase per planned step with its
// failure, error or skip and its earlier attempts, the run's properties
// and each step's measured values, and each step's readings and frames.
// Whatever bytes the unit sent, the document stays well-formed XML 1.0,
// and it is valid against the schema most CI servers check JUnit by.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cycle/plan_run.h"
#include "cycle/test_plan.h"
#include "records/log_lines.h"

namespace mkq {

// Where a step's measured values go. xunit2 (the default) keeps to the
// schema CI servers check: suite properties named by step. xunit1 puts
// them in each testcase's own <properties>, as pytest does under that
// name, which that schema does not allow but many viewers show.
enum class JUnitFamily { xunit2, xunit1 };

struct JUnitOptions {
  JUnitFamily family = JUnitFamily::xunit2;
  bool marginalFails = false;  // a marginal step is a <failure type="marginal">
};

struct JUnitSuite {
  std::string plan;      // the plan's name: the suite's package
  std::string unit;      // the unit as the next run names it too: its serial, or "unit N"
  std::string hostname;  // the station
  std::string device;    // the unit's device, for the failure lines
  KeyValues properties;  // in order; any bytes
  const std::vector<PlannedStep>* planned = nullptr;  // every step of the plan
  const RunResult* result = nullptr;                  // what ran: a record per attempt
};

class JUnitReport {
 public:
  // "acceptance.SN-4711": the plan as the package, the unit as the class,
  // so that a consumer that splits at the last dot splits there; a dot of
  // the unit's own becomes '_'.
  static std::string suiteName(std::string_view plan, std::string_view unit);

  // Throws std::bad_alloc when there is no memory for all of it: never a
  // document with a part left out.
  static std::string document(std::string_view runName, const std::vector<JUnitSuite>& suites,
                              const JUnitOptions& options = {});
  // The document in place of the file at `path`, never half of it; an
  // empty text, or why it could not be written. Without memory for the
  // document: std::bad_alloc, the file untouched.
  static std::string write(const std::string& path, std::string_view runName,
                           const std::vector<JUnitSuite>& suites, const JUnitOptions& options = {});

  // UTF-8 that an XML 1.0 document can hold and a reader can see: a byte
  // that is no UTF-8 becomes \xHH, a character XML forbids or hides (C0
  // controls but tab and line ends, DEL, C1, U+FFFE, U+FFFF) \uHHHH.
  static std::string xmlSafe(std::string_view text);
};

}  // namespace mkq
