#include "plan/junit_report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>
#include <sstream>

#include <pugixml.hpp>

#include "common/failure_catalogue.h"
#include "common/failure_explanation.h"
#include "common/file_replace.h"
#include "common/hex.h"
#include "common/visible_bytes.h"
#include "common/write_all.h"
#include "cycle/step_reason.h"
#include "plan/plan_lines.h"
#include "plan/unit_run.h"

namespace mkq {
namespace {

std::string seconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms / 1000.0);
  return text;
}

std::string millis(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f ms", ms);
  return text;
}

// A band in counts: "2", "0.5".
std::string counts(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value == std::floor(value) ? "%.0f" : "%.3g", value);
  return text;
}

// "2026-12-23T15:40:01": local time, as JUnit files carry it.
std::string timestamp(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// pugixml tells of a shortage by an empty node or a false, not by an
// exception: each is turned into one here, so that no part of the
// document is ever left out unseen.
pugi::xml_node child(pugi::xml_node parent, const char* name) {
  pugi::xml_node made = parent.append_child(name);
  if (!made) throw std::bad_alloc();
  return made;
}

void attribute(pugi::xml_node node, const char* name, std::string_view value) {
  pugi::xml_attribute made = node.append_attribute(name);
  if (!made || !made.set_value(JUnitReport::xmlSafe(value).c_str())) throw std::bad_alloc();
}

void attribute(pugi::xml_node node, const char* name, std::size_t value) {
  attribute(node, name, std::to_string(value));
}

void text(pugi::xml_node node, std::string_view value) {
  pugi::xml_node made = node.append_child(pugi::node_pcdata);
  if (!made || !made.set_value(JUnitReport::xmlSafe(value).c_str())) throw std::bad_alloc();
}

void property(pugi::xml_node properties, std::string_view name, std::string_view value) {
  pugi::xml_node one = child(properties, "property");
  attribute(one, "name", name);
  attribute(one, "value", value);
}

// How CI counts a step.
enum class Outcome { pass, failure, error, skipped };

Outcome outcomeOf(const StepRecord& record, const JUnitOptions& options) {
  switch (record.verdict) {
    case Verdict::pass:
      return Outcome::pass;
    case Verdict::marginal:
      return options.marginalFails ? Outcome::failure : Outcome::pass;
    case Verdict::fail:
      return Outcome::failure;
    case Verdict::error:
    case Verdict::aborted:
      break;
  }
  return Outcome::error;
}

// A planned step and the records of its attempts, in order; its outcome
// is its last attempt's.
struct StepAttempts {
  const PlannedStep* planned = nullptr;
  std::vector<const StepRecord*> attempts;
  Outcome outcome = Outcome::skipped;
};

// Whether the unit's run ended before it had a step: its first step then
// carries the failure that kept it from starting.
bool neverStarted(const RunResult& result) { return result.steps.empty() && result.failure.has_value(); }

std::vector<StepAttempts> attemptsOf(const JUnitSuite& suite, const JUnitOptions& options) {
  const RunResult& result = *suite.result;
  std::vector<StepAttempts> steps;
  steps.reserve(suite.planned->size());
  auto record = result.steps.begin();
  for (const PlannedStep& planned : *suite.planned) {
    StepAttempts step{&planned, {}, Outcome::skipped};
    while (record != result.steps.end() && record->step.number == planned.number)
      step.attempts.push_back(&*record++);
    if (!step.attempts.empty()) step.outcome = outcomeOf(*step.attempts.back(), options);
    steps.push_back(std::move(step));
  }
  if (neverStarted(result) && !steps.empty()) steps.front().outcome = Outcome::error;
  return steps;
}

struct Counts {
  std::size_t tests = 0, failures = 0, errors = 0, skipped = 0;
  double ms = 0;
};

void count(Counts& counts, const std::vector<StepAttempts>& steps) {
  for (const StepAttempts& step : steps) {
    ++counts.tests;
    counts.failures += step.outcome == Outcome::failure;
    counts.errors += step.outcome == Outcome::error;
    counts.skipped += step.outcome == Outcome::skipped;
  }
}

// The digits a step's number is written with, so that names sort: at
// least two, as many as the plan's last step has.
int numberWidth(std::size_t planned) {
  int width = 2;
  for (std::size_t limit = 100; planned >= limit && width < 20; limit *= 10) ++width;
  return width;
}

std::string padded(int number, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*d", width, number);
  return text;
}

std::string caseName(const PlannedStep& step, std::string_view sent, int width) {
  std::string name = padded(step.number, width) + ": ";
  if (!step.name.empty()) name += step.name + ", ";
  return name + "setpoint " + visibleBytes(sent) + " (" + PlanLines::origin(step) + ")";
}

// The step's rules and what it measured, a line each.
std::string readingsText(const StepRecord& record) {
  std::ostringstream out;
  const StepRules& rules = record.step.rules;
  out << "setpoint " << visibleBytes(record.setpoint) << ", tolerance " << counts(record.toleranceCounts);
  if (record.marginalCounts) out << ", marginal " << counts(*record.marginalCounts);
  out << ", settle time-out " << rules.settleTimeoutMs << " ms, query interval " << rules.queryIntervalMs
      << " ms, passing status " << visibleBytes(rules.statusPass) << "\n";
  if (record.acknowledgementReceived)
    out << "acknowledgement " << spacedHexOf(record.acknowledgement) << " after "
        << millis(record.acknowledgedAtMs) << "\n";
  for (const StepReading& reading : record.readings) {
    out << "reading " << visibleBytes(reading.reading) << " status " << visibleBytes(reading.statusLetter);
    if (reading.deviation) out << " deviation " << deviationText(*reading.deviation);
    out << " at " << millis(reading.atMs) << "\n";
  }
  if (record.settleMs) out << "within the tolerance from " << millis(*record.settleMs) << "\n";
  if (record.exactMs) out << "on the setpoint from " << millis(*record.exactMs) << "\n";
  return out.str();
}

// What a reader of the CI job wants to see of an attempt beyond its verdict.
std::string stepOutput(const StepRecord& record) {
  std::ostringstream out;
  if (record.attempt > 1) out << "attempt " << record.attempt << "\n";
  out << "verdict " << verdictName(record.verdict) << ": " << stepReasonText(record) << "\n";
  out << readingsText(record);
  out << "frames (ms since the setpoint was sent, > to the unit, < from it):\n";
  for (const StepFrame& frame : record.frames) {
    char at[32];
    std::snprintf(at, sizeof at, "%10.1f", frame.atMs);
    out << at << (frame.sent ? " > " : " < ") << spacedHexOf(frame.bytes) << "\n";
  }
  return out.str();
}

// The failure of an attempt, with what the system said of it where the
// run kept that (the one that ended the run).
Failure failureOf(const JUnitSuite& suite, const StepRecord& record) {
  const RunResult& result = *suite.result;
  if (result.failure && !result.steps.empty() && &record == &result.steps.back() &&
      result.failure->number() == *record.failure)
    return *result.failure;
  return Failure(*record.failure, record.failureLocation);
}

// An attempt's failure or error as element `name`: its type, its message
// and its body; nothing for an attempt that passed.
void addResult(pugi::xml_node testcase, const char* name, const JUnitSuite& suite, const StepRecord& record,
               const JUnitOptions& options) {
  const Outcome outcome = outcomeOf(record, options);
  if (outcome != Outcome::failure && outcome != Outcome::error) return;
  pugi::xml_node element = child(testcase, name);
  if (outcome == Outcome::failure) {
    const bool marginal = record.verdict == Verdict::marginal;
    const std::string reason = stepReasonText(record);
    attribute(element, "type", marginal ? std::string_view("marginal") : stepReasonName(record.reason));
    attribute(element, "message", reason);
    text(element, reason + "\n" + readingsText(record));
  } else if (record.verdict == Verdict::aborted) {
    attribute(element, "type", "aborted");
    attribute(element, "message", stepReasonText(record));
    text(element, readingsText(record));
  } else if (record.failure) {
    const Failure failure = failureOf(suite, record);
    attribute(element, "type", "failure-" + std::to_string(static_cast<int>(failure.number())));
    // The line standard error has, in English; the report's German line below.
    attribute(element, "message", failureLine(failure, suite.device));
    text(element, reportLineInUtf8(failure.number(), failure.location()));
  } else {
    attribute(element, "type", "failure");
    attribute(element, "message", stepReasonText(record));
  }
}

// An earlier attempt, as test runners that rerun failures write it: the
// step passed in the end (flaky), or failed every time (rerun).
void addEarlierAttempt(pugi::xml_node testcase, const JUnitSuite& suite, const StepRecord& record,
                       bool passedInTheEnd, const JUnitOptions& options) {
  const Outcome outcome = outcomeOf(record, options);
  if (outcome != Outcome::failure && outcome != Outcome::error) return;
  const char* name = passedInTheEnd ? (outcome == Outcome::failure ? "flakyFailure" : "flakyError")
                                    : (outcome == Outcome::failure ? "rerunFailure" : "rerunError");
  addResult(testcase, name, suite, record, options);
  pugi::xml_node element = testcase.last_child();
  // Its own output in the element: the testcase's is the last attempt's.
  element.remove_children();
  text(child(element, "system-out"), stepOutput(record));
}

// Why the steps after the last one run were not run.
std::string notRunBecause(const RunResult& result) {
  if (result.steps.empty()) {
    if (result.failure) return "not run: the unit's run could not start";
    return "not run: the run was stopped before its first step";
  }
  std::string at = std::to_string(result.steps.back().step.number);
  if (result.verdict == Verdict::aborted && result.steps.back().verdict != Verdict::aborted)
    return "not run: the run was stopped after step " + at;
  if (result.stoppedOnFail) return "not run: step " + at + " failed and its plan says on_fail = \"stop\"";
  return "not run: the run ended at step " + at + " (" +
         std::string(verdictName(result.steps.back().verdict)) + ")";
}

// What a step measured, as properties: setpoint, reading, deviation, the
// bands, the settle time, the attempts and the verdict (none that it has
// no value for).
KeyValues measuredValues(const StepAttempts& step) {
  const StepRecord& last = *step.attempts.back();
  KeyValues values;
  values.emplace_back("setpoint", visibleBytes(last.setpoint));
  if (!last.readings.empty()) {
    values.emplace_back("reading", visibleBytes(last.readings.back().reading));
    values.emplace_back("status_letter", visibleBytes(last.readings.back().statusLetter));
  }
  if (last.deviation) values.emplace_back("deviation", std::to_string(*last.deviation));
  values.emplace_back("tolerance", counts(last.toleranceCounts));
  if (last.marginalCounts) values.emplace_back("marginal", counts(*last.marginalCounts));
  if (last.settleMs) values.emplace_back("settle_ms", counts(std::round(*last.settleMs)));
  values.emplace_back("attempts", std::to_string(step.attempts.size()));
  values.emplace_back("verdict", verdictName(last.verdict));
  return values;
}

Verdict runVerdict(const RunResult& result, const JUnitOptions& options) {
  if (options.marginalFails && result.verdict == Verdict::marginal) return Verdict::fail;
  return result.verdict;
}

void addCase(pugi::xml_node testsuite, const JUnitSuite& suite, const StepAttempts& step, int width,
             const std::string& classname, const JUnitOptions& options) {
  const RunResult& result = *suite.result;
  const StepRecord* last = step.attempts.empty() ? nullptr : step.attempts.back();
  pugi::xml_node testcase = child(testsuite, "testcase");
  attribute(testcase, "name",
            caseName(*step.planned, last ? std::string_view(last->setpoint) : step.planned->setpoint, width));
  attribute(testcase, "classname", classname);
  double ms = 0;
  for (const StepRecord* attempt : step.attempts) ms += attempt->durationMs;
  attribute(testcase, "time", seconds(ms));
  if (last && options.family == JUnitFamily::xunit1) {
    pugi::xml_node properties = child(testcase, "properties");
    for (const auto& [name, value] : measuredValues(step)) property(properties, name, value);
  }
  if (!last) {
    if (step.outcome == Outcome::error) {
      // The run never began: its failure, where CI counts errors.
      pugi::xml_node error = child(testcase, "error");
      const Failure& failure = *result.failure;
      attribute(error, "type", "failure-" + std::to_string(static_cast<int>(failure.number())));
      attribute(error, "message", unitFailureLine(result, suite.device));
      text(error, reportLineInUtf8(failure.number(), failure.location()));
      return;
    }
    attribute(child(testcase, "skipped"), "message", notRunBecause(result));
    return;
  }
  addResult(testcase, step.outcome == Outcome::error ? "error" : "failure", suite, *last, options);
  const bool passed = step.outcome == Outcome::pass;
  for (std::size_t i = 0; i + 1 < step.attempts.size(); ++i)
    addEarlierAttempt(testcase, suite, *step.attempts[i], passed, options);
  text(child(testcase, "system-out"), stepOutput(*last));
}

void addSuite(pugi::xml_node root, const JUnitSuite& suite, const std::vector<StepAttempts>& steps,
              const JUnitOptions& options) {
  const RunResult& result = *suite.result;
  Counts counted;
  count(counted, steps);
  const std::string name = JUnitReport::suiteName(suite.plan, suite.unit);

  pugi::xml_node testsuite = child(root, "testsuite");
  attribute(testsuite, "name", name);
  attribute(testsuite, "tests", counted.tests);
  attribute(testsuite, "failures", counted.failures);
  attribute(testsuite, "errors", counted.errors);
  attribute(testsuite, "skipped", counted.skipped);
  attribute(testsuite, "time", seconds(result.durationMs));
  attribute(testsuite, "timestamp", timestamp(result.start));
  attribute(testsuite, "hostname", suite.hostname.empty() ? std::string_view("localhost") : suite.hostname);
  attribute(testsuite, "package", suite.plan);

  pugi::xml_node properties = child(testsuite, "properties");
  for (const auto& [key, value] : suite.properties) property(properties, key, value);
  property(properties, "verdict", verdictName(runVerdict(result, options)));
  const int width = numberWidth(suite.planned->size());
  if (options.family == JUnitFamily::xunit2) {
    for (const StepAttempts& step : steps) {
      if (step.attempts.empty()) continue;
      const std::string prefix = "step " + padded(step.planned->number, width) + " ";
      for (const auto& [key, value] : measuredValues(step)) property(properties, prefix + key, value);
    }
  }
  for (const StepAttempts& step : steps) addCase(testsuite, suite, step, width, name, options);
}

// Collects the document's text; a shortage is kept and thrown once pugixml
// is done, rather than thrown through it.
class TextWriter : public pugi::xml_writer {
 public:
  explicit TextWriter(std::string& text) : text_(text) {}
  void write(const void* data, std::size_t size) override {
    if (short_) return;
    try {
      text_.append(static_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
      short_ = true;
    }
  }
  bool fell_short() const { return short_; }

 private:
  std::string& text_;
  bool short_ = false;
};

// Writes the document to a descriptor as it is made, so that a large one
// is never held twice; the first failed write ends it, its errno kept.
class FdWriter : public pugi::xml_writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(const void* data, std::size_t size) override {
    if (error_ != 0) return;
    if (!writeAll(fd_, std::string_view(static_cast<const char*>(data), size)))
      error_ = errno != 0 ? errno : EIO;
  }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

void build(pugi::xml_document& doc, std::string_view runName, const std::vector<JUnitSuite>& suites,
           const JUnitOptions& options) {
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  if (!declaration) throw std::bad_alloc();
  attribute(declaration, "version", "1.0");
  attribute(declaration, "encoding", "UTF-8");
  std::vector<std::vector<StepAttempts>> steps;
  steps.reserve(suites.size());
  Counts total;
  for (const JUnitSuite& suite : suites) {
    steps.push_back(attemptsOf(suite, options));
    count(total, steps.back());
    total.ms = std::max(total.ms, suite.result->durationMs);
  }
  // The root carries only what the schema CI servers check allows there.
  pugi::xml_node root = child(doc, "testsuites");
  attribute(root, "name", runName);
  attribute(root, "tests", total.tests);
  attribute(root, "failures", total.failures);
  attribute(root, "errors", total.errors);
  attribute(root, "time", seconds(total.ms));
  for (std::size_t i = 0; i < suites.size(); ++i) addSuite(root, suites[i], steps[i], options);
}

constexpr const char* kIndent = "  ";

}  // namespace

std::string JUnitReport::xmlSafe(std::string_view text) { return visibleText(text, true); }

std::string JUnitReport::suiteName(std::string_view plan, std::string_view unit) {
  std::string name(plan);
  name += '.';
  for (char c : unit) name += c == '.' ? '_' : c;
  return name;
}

std::string JUnitReport::document(std::string_view runName, const std::vector<JUnitSuite>& suites,
                                  const JUnitOptions& options) {
  pugi::xml_document doc;
  build(doc, runName, suites, options);
  std::string text;
  TextWriter writer(text);
  doc.save(writer, kIndent, pugi::format_default, pugi::encoding_utf8);
  if (writer.fell_short()) throw std::bad_alloc();
  return text;
}

std::string JUnitReport::write(const std::string& path, std::string_view runName,
                               const std::vector<JUnitSuite>& suites, const JUnitOptions& options) {
  // Made whole before the file is touched: a shortage leaves it as it was.
  pugi::xml_document doc;
  build(doc, runName, suites, options);
  return replaceFileWith(path, [&doc](int fd) {
    FdWriter writer(fd);
    doc.save(writer, kIndent, pugi::format_default, pugi::encoding_utf8);
    errno = writer.error();
    return writer.error() == 0;
  });
}

}  // namespace mkq
