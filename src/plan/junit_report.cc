#include "plan/junit_report.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include <pugixml.hpp>

#include "common/failure_catalogue.h"
#include "common/file_replace.h"
#include "common/hex.h"
#include "common/visible_bytes.h"
#include "cycle/step_reason.h"
#include "plan/plan_lines.h"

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

// "2026-12-23T15:40:01": local time, as JUnit files carry it.
std::string timestamp(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

void attribute(pugi::xml_node node, const char* name, std::string_view value) {
  node.append_attribute(name).set_value(JUnitReport::xmlSafe(value).c_str());
}

void attribute(pugi::xml_node node, const char* name, std::size_t value) {
  node.append_attribute(name).set_value(std::to_string(value).c_str());
}

void text(pugi::xml_node node, std::string_view value) {
  node.append_child(pugi::node_pcdata).set_value(JUnitReport::xmlSafe(value).c_str());
}

std::string caseName(const PlannedStep& step, std::string_view sent) {
  std::string name = std::to_string(step.number) + ": ";
  if (!step.name.empty()) name += step.name + ", ";
  return name + "setpoint " + visibleBytes(sent) + " (" + PlanLines::origin(step) + ")";
}

// What a reader of the CI job wants to see of a step beyond its verdict.
std::string stepOutput(const StepRecord& record) {
  std::ostringstream out;
  out << "verdict " << verdictName(record.verdict) << ": " << stepReasonText(record) << "\n";
  const StepRules& rules = record.step.rules;
  out << "setpoint " << visibleBytes(record.setpoint) << ", tolerance " << record.toleranceCounts;
  if (record.marginalCounts) out << ", marginal " << *record.marginalCounts;
  out << ", settle time-out " << rules.settleTimeoutMs << " ms, query interval " << rules.queryIntervalMs
      << " ms, passing status " << visibleBytes(rules.statusPass) << "\n";
  if (record.acknowledgementReceived)
    out << "acknowledgement " << spacedHexOf(record.acknowledgement) << " after "
        << millis(record.acknowledgedAtMs) << "\n";
  for (const StepReading& reading : record.readings) {
    out << "reading " << visibleBytes(reading.reading) << " status " << visibleBytes(reading.statusLetter);
    if (reading.deviation) out << " deviation " << (*reading.deviation >= 0 ? "+" : "") << *reading.deviation;
    out << " at " << millis(reading.atMs) << "\n";
  }
  if (record.settleMs) out << "within the tolerance from " << millis(*record.settleMs) << "\n";
  if (record.exactMs) out << "on the setpoint from " << millis(*record.exactMs) << "\n";
  out << "frames (ms since the setpoint was sent, > to the unit, < from it):\n";
  for (const StepFrame& frame : record.frames) {
    char at[32];
    std::snprintf(at, sizeof at, "%10.1f", frame.atMs);
    out << at << (frame.sent ? " > " : " < ") << spacedHexOf(frame.bytes) << "\n";
  }
  return out.str();
}

void addOutcome(pugi::xml_node testcase, const StepRecord& record) {
  switch (record.verdict) {
    case Verdict::pass:
    case Verdict::marginal:
      return;
    case Verdict::fail: {
      auto failure = testcase.append_child("failure");
      attribute(failure, "type", stepReasonName(record.reason));
      attribute(failure, "message", stepReasonText(record));
      return;
    }
    case Verdict::error: {
      auto error = testcase.append_child("error");
      if (record.failure) {
        const int number = static_cast<int>(*record.failure);
        attribute(error, "type", "failure-" + std::to_string(number));
        attribute(error, "message", messageTextInUtf8(*record.failure));
        char where[16];
        std::snprintf(where, sizeof where, "%04X:%04X", record.failureLocation.module,
                      record.failureLocation.place);
        text(error, failureNamed(*record.failure) + " (at " + where + ")");
      } else {
        attribute(error, "type", "failure");
        attribute(error, "message", stepReasonText(record));
      }
      return;
    }
    case Verdict::aborted: {
      auto error = testcase.append_child("error");
      attribute(error, "type", "aborted");
      attribute(error, "message", stepReasonText(record));
      return;
    }
  }
}

// Why the steps after the last one run were not run.
std::string notRunBecause(const RunResult& result) {
  if (result.steps.empty()) return "not run: the run was stopped before its first step";
  std::string at = std::to_string(result.steps.back().step.number);
  if (result.verdict == Verdict::aborted && result.steps.back().verdict != Verdict::aborted)
    return "not run: the run was stopped after step " + at;
  if (result.stoppedOnFail) return "not run: step " + at + " failed and its plan says on_fail = \"stop\"";
  return "not run: the run ended at step " + at + " (" +
         std::string(verdictName(result.steps.back().verdict)) + ")";
}

void addSuite(pugi::xml_node root, const JUnitSuite& suite, std::size_t totals[4]) {
  const RunResult& result = *suite.result;
  const std::vector<PlannedStep>& planned = *suite.planned;
  std::size_t failures = 0;
  std::size_t errors = 0;
  for (const StepRecord& record : result.steps) {
    failures += record.verdict == Verdict::fail;
    errors += record.verdict == Verdict::error || record.verdict == Verdict::aborted;
  }
  const std::size_t skipped = planned.size() > result.steps.size() ? planned.size() - result.steps.size() : 0;

  auto testsuite = root.append_child("testsuite");
  attribute(testsuite, "name", suite.name);
  attribute(testsuite, "tests", planned.size());
  attribute(testsuite, "failures", failures);
  attribute(testsuite, "errors", errors);
  attribute(testsuite, "skipped", skipped);
  attribute(testsuite, "time", seconds(result.durationMs));
  attribute(testsuite, "timestamp", timestamp(result.start));
  totals[0] += planned.size();
  totals[1] += failures;
  totals[2] += errors;
  totals[3] += skipped;

  auto properties = testsuite.append_child("properties");
  for (const auto& [name, value] : suite.properties) {
    auto property = properties.append_child("property");
    attribute(property, "name", name);
    attribute(property, "value", value);
  }
  auto verdict = properties.append_child("property");
  attribute(verdict, "name", "verdict");
  attribute(verdict, "value", verdictName(result.verdict));

  for (std::size_t i = 0; i < planned.size(); ++i) {
    auto testcase = testsuite.append_child("testcase");
    const StepRecord* record = i < result.steps.size() ? &result.steps[i] : nullptr;
    attribute(testcase, "name",
              caseName(planned[i], record ? std::string_view(record->setpoint) : planned[i].setpoint));
    attribute(testcase, "classname", suite.name);
    attribute(testcase, "time", seconds(record ? record->durationMs : 0));
    if (!record) {
      attribute(testcase.append_child("skipped"), "message", notRunBecause(result));
      continue;
    }
    addOutcome(testcase, *record);
    text(testcase.append_child("system-out"), stepOutput(*record));
  }
}

}  // namespace

std::string JUnitReport::xmlSafe(std::string_view text) { return visibleText(text, true); }

std::string JUnitReport::document(std::string_view runName, const std::vector<JUnitSuite>& suites) {
  pugi::xml_document doc;
  auto declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("UTF-8");
  auto root = doc.append_child("testsuites");
  attribute(root, "name", runName);
  std::size_t totals[4] = {};
  double durationMs = 0;
  for (const JUnitSuite& suite : suites) {
    addSuite(root, suite, totals);
    durationMs = std::max(durationMs, suite.result->durationMs);
  }
  // Counted before the suites are known, so set in front of them now.
  root.insert_attribute_after("tests", root.attribute("name")).set_value(std::to_string(totals[0]).c_str());
  root.insert_attribute_after("failures", root.attribute("tests"))
      .set_value(std::to_string(totals[1]).c_str());
  root.insert_attribute_after("errors", root.attribute("failures"))
      .set_value(std::to_string(totals[2]).c_str());
  root.insert_attribute_after("skipped", root.attribute("errors"))
      .set_value(std::to_string(totals[3]).c_str());
  root.insert_attribute_after("time", root.attribute("skipped")).set_value(seconds(durationMs).c_str());
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

std::string JUnitReport::write(const std::string& path, std::string_view runName,
                               const std::vector<JUnitSuite>& suites) {
  return replaceFile(path, document(runName, suites));
}

}  // namespace mkq
