// Arbitrary bytes from the unit, the command line and the system in every
// line the cycle log writes (start, cycle, end; a plan's start, step and
// end, alone and as one unit's of several): every line stays one JSON
// object, and its hexadecimal fields give the bytes back exactly, also as
// the report reads them. The unit's fields that a signal's end line copies
// by hand keep such a line one object too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "records/log_lines.h"
#include "report/cycle_log_reader.h"

namespace {

std::string bytesOf(const nlohmann::json& hex) {
  std::optional<std::string> bytes = mkq::bytesOfHex(hex.get<std::string>());
  if (!bytes) std::abort();
  return *bytes;
}

void checkLine(const std::string& line) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  for (unsigned char c : line.substr(0, line.size() - 1))
    if (c < 0x20 || c == 0x7F) std::abort();  // no raw control byte anywhere
  if (!nlohmann::json::accept(line)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  mkq::CycleRecord record;
  record.number = 1;
  // The first byte is the acknowledgement, the rest the reply; reading and
  // status letter are taken from it where the program takes them.
  record.acknowledgement = bytes.substr(0, 1);
  record.acknowledged = record.acknowledgement == "\x06";
  record.reply = bytes.size() > 1 ? bytes.substr(1) : "";
  record.setpoint = record.reply.substr(0, std::min<std::size_t>(record.reply.size(), 8));
  record.reading = record.reply.size() >= 4 ? record.reply.substr(3, 6) : "";
  record.statusLetter = record.reply.size() >= 11 ? record.reply.substr(10, 1) : "";
  if (size % 2) record.statusText = record.reply;

  std::string cycle = mkq::LogLines::cycleLine("1-1", record);
  std::string end = mkq::LogLines::endLine("1-1", std::chrono::system_clock::now(), 1,
                                           mkq::RunEnd{mkq::RunEnding::failure, 57, bytes});
  checkLine(cycle);
  checkLine(end);

  nlohmann::json object = nlohmann::json::parse(cycle);
  if (bytesOf(object["reply_hex"]) != record.reply) std::abort();
  if (bytesOf(object["ack_byte_hex"]) != record.acknowledgement) std::abort();
  if (bytesOf(object["reading_hex"]) != record.reading) std::abort();
  if (bytesOf(object["status_letter_hex"]) != record.statusLetter) std::abort();
  if (record.statusText && bytesOf(object["status_text_hex"]) != *record.statusText) std::abort();
  if (bytesOf(nlohmann::json::parse(end)["failure_text_hex"]) != bytes) std::abort();

  std::istringstream in(mkq::LogLines::startLine("1-1", std::chrono::system_clock::now(), bytes, "0") +
                        cycle + end);
  mkq::report::CycleLogContents contents = mkq::report::readCycleLog(in);
  if (!contents.problems.empty() || contents.runs.size() != 1) std::abort();
  const mkq::report::LoggedRun& run = contents.runs[0];
  if (run.device != bytes || run.cycles.size() != 1 || run.cycles[0].reply != record.reply) std::abort();
  if (!run.end || run.end->failureText != bytes) std::abort();

  // The same bytes in a plan's step: its setpoint, acknowledgement and
  // reading, and a plan's start with them as the device and a --meta value.
  mkq::StepRecord step;
  step.step.number = 1;
  step.setpoint = record.setpoint;
  step.acknowledgementReceived = true;
  step.acknowledged = record.acknowledged;
  step.acknowledgement = record.acknowledgement;
  step.readings.push_back(
      {1000, record.reply, record.reading, record.statusLetter, std::nullopt, false, false});
  step.frames = {{0, true, record.setpoint},
                 {1, false, record.acknowledgement},
                 {1001, true, "q"},
                 {1012, false, record.reply}};
  // Each object of a plan's run has its place in it, the start being 1.
  std::string stepLine = mkq::LogLines::stepLine({"2-2", 2}, step);
  checkLine(stepLine);
  mkq::PlanStart plan{"p", bytes, std::string(64, '0'), 1, {{"k", bytes}}};
  std::istringstream planIn(
      mkq::LogLines::planStartLine({"2-2", 1}, std::chrono::system_clock::now(), bytes, "0", plan) +
      stepLine);
  contents = mkq::report::readCycleLog(planIn);
  if (!contents.problems.empty() || contents.runs.size() != 1) std::abort();
  const mkq::report::LoggedRun& planned = contents.runs[0];
  if (!planned.plan || planned.plan->file != bytes || planned.plan->meta.at(0).second != bytes) std::abort();
  if (planned.steps.size() != 1 || planned.steps[0].setpoint != record.setpoint) std::abort();
  if (planned.steps[0].readings.at(0).reply != record.reply) std::abort();
  if (planned.cycles.size() != 1 || planned.cycles[0].acknowledgement != record.acknowledgement) std::abort();

  // The same run as one unit's of several, the bytes its device and the
  // reason its JUnit file was lost (a text of the program's, kept as UTF-8
  // where it is: no hexadecimal twin gives its bytes back).
  const mkq::BenchUnit unit{3, bytes, "2-2"};
  const mkq::PlanEnd planEnd{mkq::Verdict::error, 1, 1, std::nullopt, 0, bytes};
  const auto now = std::chrono::system_clock::now();
  std::string unitLines[] = {mkq::LogLines::planStartLine({"2-2-3", 1}, now, bytes, "0", plan, &unit),
                             mkq::LogLines::stepLine({"2-2-3", 2}, step, &unit),
                             mkq::LogLines::planEndLine({"2-2-3", 3}, now, planEnd, &unit)};
  for (const std::string& line : unitLines) checkLine(line);
  std::istringstream unitIn(unitLines[0] + unitLines[1] + unitLines[2]);
  contents = mkq::report::readCycleLog(unitIn);
  if (!contents.problems.empty() || contents.runs.size() != 1) std::abort();
  const mkq::report::LoggedRun& ofUnit = contents.runs[0];
  if (!ofUnit.unit || ofUnit.unit->number != 3 || ofUnit.device != bytes) std::abort();
  if (!ofUnit.end || ofUnit.end->lost.empty() != bytes.empty() || ofUnit.end->verdict != "error")
    std::abort();

  std::string spliced = "{\"record\":\"end\"" + mkq::LogLines::unitFields(unit) + "}\n";
  checkLine(spliced);
  nlohmann::json fields = nlohmann::json::parse(spliced);
  if (fields["unit"] != 3 || bytesOf(fields["device_hex"]) != bytes || fields["bench"] != "2-2") std::abort();
  return 0;
}
