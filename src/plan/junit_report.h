// JUnitReport: runs of a plan as a JUnit XML document for CI: a testsuite
// per run (per unit), a testcase per planned step with its failure, error
// or skip, the run's properties, and each step's readings and frames.
// Whatever bytes the unit sent, the document stays well-formed XML 1.0.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cycle/plan_run.h"
#include "cycle/test_plan.h"

namespace mkq {

struct JUnitSuite {
  std::string name;  // the plan's name
  // In order: device, version, then the --meta pairs; any bytes.
  std::vector<std::pair<std::string, std::string>> properties;
  const std::vector<PlannedStep>* planned = nullptr;  // every step of the plan
  const RunResult* result = nullptr;                  // what ran
};

class JUnitReport {
 public:
  static std::string document(std::string_view runName, const std::vector<JUnitSuite>& suites);
  // The document in place of the file at `path`, never half of it; an
  // empty text, or why it could not be written.
  static std::string write(const std::string& path, std::string_view runName,
                           const std::vector<JUnitSuite>& suites);

  // UTF-8 that an XML 1.0 document can hold and a reader can see: a byte
  // that is no UTF-8 becomes \xHH, a character XML forbids or hides (C0
  // controls but tab and line ends, DEL, C1, U+FFFE, U+FFFF) \uHHHH.
  static std::string xmlSafe(std::string_view text);
};

}  // namespace mkq
