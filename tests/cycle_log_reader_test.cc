/*
 * Log text is built in memory, fed through a string stream to readCycleLog, and the runs and
 * problems that come back are compared with what went in. Dialogue lines come from LogLines
 * directly; format-2 plan lines are LogLines output with newer fields stripped by formatTwo, and
 * ofUnit adds the unit fields; format-3 lines come from the PlanRunLog builder, which hands out
 * sequence numbers as it is called. The order of those calls and of the joined lines matters,
 * because the expected messages quote line and sequence numbers. One last test reads a stored log
 * from disk instead.
 */
#include "report/cycle_log_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "records/log_lines.h"
#include "report/log_line_parser.h"
#include "support/plan_log_objects.h"

namespace mkq::report {
namespace {

using namespace std::string_literals;

// The reading is cut from the reply, so the two agree: skipping the first three bytes of
// "\00200000042 Z\003" (the control byte and two digits) leaves "000042". A reply of three bytes
// or fewer, such as the lone "\x03" used below, gives an empty reading instead of making substr
// throw.
CycleRecord recordOf(int number, std::string reply) {
  CycleRecord record;
  record.number = number;
  record.setpoint = "000042";
  record.acknowledged = true;
  record.acknowledgement = "\x06";
  record.reply = std::move(reply);
  record.reading = record.reply.size() > 3 ? record.reply.substr(3, 6) : "";
  record.statusLetter = "Z";
  record.statusText = " ";
  return record;
}

// Begins a dialogue's run, which the reader knows as format 1. The wall-clock time varies from one
// test run to the next, so no expectation here looks at it.
std::string startOf(const std::string& run, const std::string& device = "/dev/pts/4") {
  return LogLines::startLine(run, std::chrono::system_clock::now(), device, "0.1.0");
}

TEST(CycleLogReaderTest, ReadsTheBytesBackAndKeepsInterleavedRunsApart) {
  // The s suffix keeps the NUL byte: as a plain literal the string would end there, and the escape
  // sequence, the \xFF byte and the closing \x03 would go untested.
  std::string hostile = "\x02<script>\"&\x00\x1B[2J\xFF\x03"s;
  // The device name ends in the three UTF-8 bytes of a right-to-left override, and the failure
  // text holds \x84, which is not valid UTF-8 on its own. Both must come back byte for byte. Both
  // runs number their first cycle 1, so only the run's id can tell the two apart.
  std::string log = startOf("1-1") + startOf("2-2", "/dev/ttyUSB\xE2\x80\xAE") +
                    LogLines::cycleLine("1-1", recordOf(1, hostile)) +
                    LogLines::cycleLine("2-2", recordOf(1, "\00200000099 A\003")) +
                    LogLines::cycleLine("1-1", recordOf(2, "\00200000042 Z\003")) +
                    LogLines::endLine("2-2", std::chrono::system_clock::now(), 1,
                                      RunEnd{RunEnding::failure, 24, "Laufzeitfehler am Ger\x84t"});
  std::istringstream in(log);
  CycleLogContents contents = readCycleLog(in);
  EXPECT_TRUE(contents.problems.empty());
  ASSERT_EQ(contents.runs.size(), 2u);
  const LoggedRun& first = contents.runs[0];
  EXPECT_EQ(first.id, "1-1");
  ASSERT_EQ(first.cycles.size(), 2u);
  EXPECT_EQ(first.cycles[0].reply, hostile);
  EXPECT_EQ(first.cycles[1].number, 2);
  // Run 1-1 has no end line, as when a program is killed: the end stays empty and that alone is no
  // problem.
  EXPECT_FALSE(first.end.has_value());
  const LoggedRun& second = contents.runs[1];
  EXPECT_EQ(second.device, "/dev/ttyUSB\xE2\x80\xAE");
  ASSERT_EQ(second.cycles.size(), 1u);
  EXPECT_EQ(second.cycles[0].reading, "000099");
  ASSERT_TRUE(second.end.has_value());
  EXPECT_EQ(second.end->ending, RunEnding::failure);
  EXPECT_EQ(second.end->name, "failure");
  EXPECT_EQ(second.end->failureNumber, 24);
  EXPECT_EQ(second.end->failureText, "Laufzeitfehler am Ger\x84t");
}

// Stored logs hold these names: each reads back as the ending it was.
TEST(CycleLogReaderTest, ReadsEveryEndingByTheNameTheLogGivesIt) {
  // The names are spelled out here rather than taken from the program, so renaming one in the
  // writer and the reader together still fails this test.
  const std::pair<RunEnding, const char*> endings[] = {
      {RunEnding::normal, "normal"},
      {RunEnding::endOfInput, "end-of-input"},
      {RunEnding::interruption, "break"},
      {RunEnding::failure, "failure"},
      {RunEnding::startUpFailure, "start-up-failure"},
      {RunEnding::signal, "signal"},
  };
  for (auto [ending, name] : endings) {
    std::istringstream in(startOf("1-1") + LogLines::endLine("1-1", std::chrono::system_clock::now(), 0,
                                                             RunEnd{ending, 0, {}}));
    CycleLogContents contents = readCycleLog(in);
    ASSERT_EQ(contents.runs.size(), 1u) << name;
    ASSERT_TRUE(contents.runs[0].end.has_value()) << name;
    EXPECT_EQ(contents.runs[0].end->ending, ending) << name;
    EXPECT_EQ(contents.runs[0].end->name, name);
  }
  // An ending name the reader does not know is kept as text while the enumerated ending stays
  // empty, so a caller has to check `ending` before using it.
  std::istringstream in(startOf("1-1") +
                        "{\"record\":\"end\",\"run\":\"1-1\",\"time\":\"t\",\"end\":\"a later one\"}\n");
  CycleLogContents contents = readCycleLog(in);
  ASSERT_TRUE(contents.runs.at(0).end.has_value());
  EXPECT_FALSE(contents.runs[0].end->ending.has_value());
  EXPECT_EQ(contents.runs[0].end->name, "a later one");
}

TEST(CycleLogReaderTest, NamesTheLinesItCannotUseAndReadsTheRest) {
  struct Case {
    std::string bad;
    std::string message;
  };
  // The large whole numbers are chosen to look harmless if cut to 32 bits: 4294967297 is 2^32 + 1
  // and would become format or cycle 1, 4294967320 is 2^32 + 24 and would become failure 24, and
  // 18446744073709551615 is 2^64 - 1, which would become -1. The messages quote the formats in
  // full, so the check has to come before any narrowing.
  const Case cases[] = {
      {"this is no JSON\n", "line 3: not JSON"},
      {"{\"record\":\"start\",\"format\":7,\"run\":\"9-9\",\"time\":\"t\"}\n"
       "{\"record\":\"cycle\",\"run\":\"9-9\",\"cycle\":1}\n",
       "line 3: run 9-9 is in format 7, which this report does not know"},
      {"[1,2]\n", "line 3: not a record of a run"},
      {"{\"record\":\"cycle\",\"run\":\"1-1\",\"cycle\":3}\n", "line 3: a cycle record, but it has no field"},
      {"{\"record\":\"end\",\"run\":\"1-1\",\"time\":\"t\",\"end\":\"failure\",\"failure_text_hex\":\"4G\"}"
       "\n",
       "line 3: a end record, but field \"failure_text_hex\" is not hexadecimal"},
      // A crash in the middle of the last line leaves it without its end.
      {"{\"record\":\"cycle\",\"run\":\"1-1\",\"cyc", "line 3: the last line is cut off"},
      // Numbers beyond what the reader holds: named, never the end of the report.
      {"{\"record\":\"cycle\",\"run\":\"1-1\",\"ack_ms\":1e400}\n", "line 3: a number out of range"},
      {"{\"record\":\"cycle\",\"run\":\"1-1\",\"ack_ms\":-1e999}\n", "line 3: a number out of range"},
      {"{\"record\":\"start\",\"format\":4294967297,\"run\":\"9-9\",\"time\":\"t\"}\n",
       "line 3: run 9-9 is in format 4294967297, which this report does not know"},
      {"{\"record\":\"start\",\"format\":18446744073709551615,\"run\":\"9-9\",\"time\":\"t\"}\n",
       "line 3: run 9-9 is in format 18446744073709551615, which this report does not know"},
      {"{\"record\":\"cycle\",\"run\":\"1-1\",\"cycle\":4294967297}\n",
       "line 3: a cycle record, but field \"cycle\" is out of range"},
      {"{\"record\":\"end\",\"run\":\"1-1\",\"time\":\"t\",\"end\":\"failure\",\"failure\":4294967320}\n",
       "line 3: a end record, but field \"failure\" is out of range"},
  };
  for (const Case& c : cases) {
    std::string good = startOf("1-1") + LogLines::cycleLine("1-1", recordOf(1, "\00200000042 Z\003"));
    // A good cycle after the bad line shows that reading goes on. The cut-off case gets none: it
    // has no line end, so anything appended would join the same line and it would no longer be the
    // last.
    std::string tail = c.bad.back() == '\n' ? LogLines::cycleLine("1-1", recordOf(2, "\x03")) : "";
    std::istringstream in(good + c.bad + tail);
    CycleLogContents contents = readCycleLog(in);
    // ASSERT leaves the whole test, not just this case, so the cases after a failing one are not
    // run. It has to come before problems[0] is touched.
    ASSERT_EQ(contents.problems.size(), 1u) << c.bad;
    EXPECT_EQ(contents.problems[0].line, 3u) << c.bad;
    // rfind with position 0 can match only at the start, so this compares a prefix; the expected
    // texts leave out the details that may follow, such as the name of a missing field.
    EXPECT_EQ(contents.problems[0].message.rfind(c.message, 0), 0u) << contents.problems[0].message;
    ASSERT_EQ(contents.runs.size(), 1u) << c.bad;
    EXPECT_EQ(contents.runs[0].cycles.size(), tail.empty() ? 1u : 2u) << c.bad;
  }
}

// Makes one step whose times fit together. The verdict also decides the answer: fail gives a \x15
// acknowledgement and the reason refused, anything else \x06 and within tolerance. The deviation
// is taken as given and is not worked out from setpoint and reading, so the caller has to keep
// them consistent.
StepRecord stepOf(int number, std::string setpoint, std::string reading, std::optional<long long> deviation,
                  Verdict verdict) {
  StepRecord record;
  record.step.number = number;
  record.step.planStep = 1;
  record.step.repeat = 2;
  record.step.pass = SweepDirection::up;
  record.setpoint = std::move(setpoint);
  record.toleranceCounts = 2.5;
  record.marginalCounts = 1;
  record.acknowledgementReceived = true;
  record.acknowledged = verdict != Verdict::fail;
  record.acknowledgement = record.acknowledged ? "\x06" : "\x15";
  record.acknowledgedAtMs = 2;
  // The literal is split after "\x02" because a hex escape takes in every hex digit that follows;
  // "\x0200" would be a single escape.
  std::string reply =
      "\x02"
      "00" +
      reading + " A\x03";
  // Times are in milliseconds from the setpoint. The reader's cycle times follow from these four:
  // 2 to the acknowledgement, 1002 - 2 = 1000 of pause, 1014 - 1002 = 12 to the reply. The reading
  // and the settling time count from the acknowledgement instead, hence 1014 - 2 = 1012.
  record.frames = {
      {0, true, "setpoint"}, {2, false, record.acknowledgement}, {1002, true, "query"}, {1014, false, reply}};
  record.readings = {{1012, reply, reading, "A", deviation, false, false}};
  record.settleMs = 1012;
  record.deviation = deviation;
  record.durationMs = 1015;
  record.verdict = verdict;
  record.reason = verdict == Verdict::fail ? StepReason::refused : StepReason::withinTolerance;
  return record;
}

// A line the program writes now, as a program of format 2 wrote it: no
// sequence numbers, no identity, no attempts or directions, the start
// naming format 2.
std::string formatTwo(const std::string& line) {
  nlohmann::json object = nlohmann::json::parse(line);
  if (object["record"] == "start") object["format"] = 2;
  // Erasing a key that is not there does nothing, so one list serves start, step and end lines
  // alike.
  for (const char* added :
       {"seq", "identity", "identity_hex", "attempt", "direction", "stable_ms", "retry", "readings_omitted"})
    object.erase(added);
  // Only a step loses its top-level reading, which it still has in its list of readings. A cycle
  // line also passes through here by way of ofUnit, and there these fields are the only parsed
  // reading.
  if (object["record"] == "step")
    for (const char* added : {"reading", "reading_hex", "status_letter", "status_letter_hex"})
      object.erase(added);
  return object.dump() + "\n";
}

// A plan's run in format 2 beside a dialogue's in format 1, in one file.
TEST(CycleLogReaderTest, ReadsAPlansRunBackBesideADialoguesRun) {
  auto now = std::chrono::system_clock::now();
  // The meta pairs are given with serial before bay, and bay has a value that is not UTF-8: the
  // expectations below want them back sorted by key, with the bytes intact.
  PlanStart plan{"acceptance", "a.toml", std::string(64, 'f'), 3, {{"serial", "A17"}, {"bay", "\xFE\x01"}}};
  std::string log =
      formatTwo(LogLines::planStartLine("2-2", now, "/dev/pts/9", "0.1.0", plan)) + startOf("1-1") +
      formatTwo(LogLines::stepLine("2-2", stepOf(1, "000100", "000101", 1, Verdict::marginal))) +
      LogLines::cycleLine("1-1", recordOf(1, "\00200000042 Z\003")) +
      formatTwo(LogLines::stepLine("2-2", stepOf(2, "00012x", "000101", std::nullopt, Verdict::fail))) +
      formatTwo(LogLines::planEndLine("2-2", now, PlanEnd{Verdict::fail, 2, 3, std::nullopt, 0, ""}));
  std::istringstream in(log);
  CycleLogContents contents = readCycleLog(in);
  // The streamed message is evaluated only when the assertion fails, so problems[0] is not read
  // from an empty list.
  ASSERT_TRUE(contents.problems.empty()) << contents.problems[0].message;
  ASSERT_EQ(contents.runs.size(), 2u);
  const LoggedRun& planned = contents.runs[0];
  const LoggedRun& dialogue = contents.runs[1];
  EXPECT_FALSE(dialogue.plan);
  EXPECT_TRUE(dialogue.steps.empty());
  EXPECT_EQ(dialogue.cycles.size(), 1u);

  ASSERT_TRUE(planned.plan);
  EXPECT_EQ(planned.plan->name, "acceptance");
  EXPECT_EQ(planned.plan->sha256, std::string(64, 'f'));
  // Three steps were planned and two are logged. A run that stopped early is no problem to the
  // reader; the end record repeats both numbers.
  EXPECT_EQ(planned.plan->planned, 3u);
  ASSERT_EQ(planned.plan->meta.size(), 2u);
  EXPECT_EQ(planned.plan->meta[0], (std::pair<std::string, std::string>{"bay", "\xFE\x01"})) << "by key";
  ASSERT_EQ(planned.steps.size(), 2u);
  const LoggedStep& first = planned.steps[0];
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(first.pass, "up");
  EXPECT_EQ(first.repeat, 2);
  EXPECT_EQ(first.setpoint, "000100");
  EXPECT_DOUBLE_EQ(first.tolerance, 2.5);
  EXPECT_EQ(first.marginal, 1.0);
  EXPECT_EQ(first.acknowledged, true);
  ASSERT_EQ(first.readings.size(), 1u);
  EXPECT_EQ(first.readings[0].reading, "000101");
  EXPECT_EQ(first.readings[0].deviation, 1);
  EXPECT_EQ(first.deviation, 1);
  EXPECT_EQ(first.settleMs, 1012.0);
  EXPECT_FALSE(first.exactMs);
  EXPECT_EQ(first.verdict, "marginal");
  EXPECT_EQ(planned.steps[1].reason, "refused");
  EXPECT_FALSE(planned.steps[1].deviation);

  // Each step is also the cycle it was for the unit.
  ASSERT_EQ(planned.cycles.size(), 2u);
  // The refused step is the one examined because it shows that a refusal does not hide the
  // reading: the acknowledgement is \x15 and `acknowledged` false, yet the reply's "000101" and
  // its status letter are there.
  const LoggedCycle& cycle = planned.cycles[1];
  EXPECT_EQ(cycle.number, 2);
  EXPECT_EQ(cycle.setpoint, "00012x");
  EXPECT_FALSE(cycle.acknowledged);
  EXPECT_EQ(cycle.acknowledgement, "\x15");
  EXPECT_EQ(cycle.reading, "000101");
  EXPECT_EQ(cycle.statusLetter, "A");
  // stepOf supplies only the letter A, and the text belonging to it is expected in the cycle.
  EXPECT_EQ(cycle.statusText, " Allgemeiner Fehler ");
  EXPECT_DOUBLE_EQ(cycle.acknowledgementMs, 2);
  EXPECT_DOUBLE_EQ(cycle.pauseMs, 1000);
  EXPECT_DOUBLE_EQ(cycle.replyMs, 12);
  EXPECT_DOUBLE_EQ(cycle.cycleMs, 1015);

  ASSERT_TRUE(planned.end);
  EXPECT_EQ(planned.end->verdict, "fail");
  EXPECT_EQ(planned.end->steps, 2u);
  EXPECT_EQ(planned.end->planned, 3u);
}

// A line of a plan run on several units: the fields that name its unit
// added to it, as the writer of such a run adds them to every object;
// `change` may then spoil them.
std::string ofUnit(const std::string& line, int unit, const std::string& device,
                   const std::function<void(nlohmann::json&)>& change = {}) {
  nlohmann::json object = nlohmann::json::parse(formatTwo(line));
  object["unit"] = unit;
  object["device"] = device;
  object["device_hex"] = hexOf(device);
  object["bench"] = "77-1700000000000";
  if (change) change(object);
  return object.dump() + "\n";
}

// One invocation on two units: a run of its own for each, interleaved as
// the units go at their own pace.
std::string benchLog(const std::function<void(nlohmann::json&)>& spoilStep = {}) {
  auto now = std::chrono::system_clock::now();
  PlanStart plan{"bench", "b.toml", std::string(64, 'e'), 2, {}};
  return ofUnit(LogLines::planStartLine("77-1", now, "/dev/ttyUSB0", "0.1.0", plan), 1, "/dev/ttyUSB0") +
         ofUnit(LogLines::planStartLine("77-2", now, "rfc2217://bay:4001", "0.1.0", plan), 2,
                "rfc2217://bay:4001") +
         ofUnit(LogLines::stepLine("77-2", stepOf(1, "000100", "000100", 0, Verdict::pass)), 2,
                "rfc2217://bay:4001", spoilStep) +
         ofUnit(LogLines::stepLine("77-1", stepOf(1, "000100", "000103", 3, Verdict::fail)), 1,
                "/dev/ttyUSB0") +
         ofUnit(LogLines::planEndLine("77-1", now, PlanEnd{Verdict::fail, 1, 2, std::nullopt, 0, ""}), 1,
                "/dev/ttyUSB0");
}

TEST(CycleLogReaderTest, EachUnitOfABenchIsARunNamingItsUnitDeviceAndBench) {
  std::istringstream in(benchLog() + startOf("1-1"));
  CycleLogContents contents = readCycleLog(in);
  ASSERT_TRUE(contents.problems.empty()) << contents.problems[0].message;
  // Runs stand in the order of their start lines: unit 1 comes first although the step of unit 2
  // was logged before its own.
  ASSERT_EQ(contents.runs.size(), 3u);
  const LoggedRun& first = contents.runs[0];
  const LoggedRun& second = contents.runs[1];
  EXPECT_EQ(first.unit, (LoggedUnit{1, "77-1700000000000"}));
  EXPECT_EQ(second.unit, (LoggedUnit{2, "77-1700000000000"}));
  EXPECT_EQ(second.device, "rfc2217://bay:4001");
  EXPECT_EQ(first.steps.size(), 1u);
  EXPECT_EQ(first.steps[0].verdict, "fail");
  EXPECT_EQ(second.steps.at(0).verdict, "pass");
  ASSERT_TRUE(first.end);
  EXPECT_FALSE(second.end);
  EXPECT_FALSE(contents.runs[2].unit) << "a run on one unit names none";
}

TEST(CycleLogReaderTest, NamesTheLineOfAUnitsRecordThatIsMalformedAndReadsTheRest) {
  using Json = nlohmann::json;
  struct Case {
    const char* label;
    std::function<void(Json&)> spoil;
    std::string message;
  };
  // Unit and bench belong together: either one alone is reported as a missing field, and both
  // missing as a contradiction of the run. Both present must equal what the run's start named, so
  // a well-formed value can still be refused.
  const Case cases[] = {
      {"unit not a number", [](Json& o) { o["unit"] = "2"; },
       "line 3: a step record, but field \"unit\" is not a whole number"},
      {"unit 0", [](Json& o) { o["unit"] = 0; },
       "line 3: a step record, but field \"unit\" is not 1 or more"},
      {"no bench", [](Json& o) { o.erase("bench"); }, "line 3: a step record, but it has no field \"bench\""},
      {"an empty bench", [](Json& o) { o["bench"] = ""; },
       "line 3: a step record, but field \"bench\" is empty"},
      {"a bench without a unit", [](Json& o) { o.erase("unit"); },
       "line 3: a step record, but it has no field \"unit\""},
      {"no device", [](Json& o) { o.erase("device_hex"); },
       "line 3: a step record, but it has no field \"device_hex\""},
      {"a device that is not hexadecimal", [](Json& o) { o["device_hex"] = "zz"; },
       "line 3: a step record, but field \"device_hex\" is not hexadecimal"},
      {"another unit than its run's", [](Json& o) { o["unit"] = 1; },
       "line 3: a step record, but it names unit 1 of bench 77-1700000000000, where its run is unit 2 of "
       "bench "
       "77-1700000000000"},
      {"another bench than its run's", [](Json& o) { o["bench"] = "78-1"; },
       "line 3: a step record, but it names unit 2 of bench 78-1, where its run is unit 2 of bench "
       "77-1700000000000"},
      {"no unit in a unit's run",
       [](Json& o) {
         // Both fields go, since removing just one would give the missing-field message of an
         // earlier case.
         o.erase("unit");
         o.erase("bench");
       },
       "line 3: a step record, but it names no unit, where its run is unit 2 of bench 77-1700000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::istringstream in(benchLog(c.spoil));
    CycleLogContents contents = readCycleLog(in);
    ASSERT_EQ(contents.problems.size(), 1u);
    EXPECT_EQ(contents.problems[0].message, c.message);
    ASSERT_EQ(contents.runs.size(), 2u);
    // The spoiled step was unit 2's only one, so its run stays with no steps, and still keeps the
    // unit its start line gave it.
    EXPECT_TRUE(contents.runs[1].steps.empty()) << "the line is left out";
    EXPECT_EQ(contents.runs[0].steps.size(), 1u) << "and the rest read";
    EXPECT_EQ(contents.runs[1].unit, (LoggedUnit{2, "77-1700000000000"}));
  }
}

// Format 3 beside the others: the run's UUID, the unit's identity with
// its exact bytes, a step per attempt with the way the motor came, the last
// reading at the step's top, and no deviation for a refused step.
TEST(CycleLogReaderTest, ReadsAFormat3RunWithItsUnitsIdentityAttemptsAndDirections) {
  using testing::StepObject;
  const std::string run = testing::uuidOf('3'), bench = testing::uuidOf('b');
  testing::PlanRunLog unit(run, "/dev/pts/0");
  unit.onBench(bench, 2).identity("serial", "A17\xFE").identity("station", "bay-3");
  // The objects share the builder's defaults and set only what differs. `retry` is copied from
  // `first` and so keeps step number 1, with attempt 2 making it a record of its own.
  StepObject first;
  first.verdict = "fail";
  first.deviation = 3;
  first.reason = "out-of-tolerance";
  StepObject retry = first;
  retry.attempt = 2;
  retry.deviation = -1;
  retry.direction = "down";
  retry.verdict = "pass";
  retry.reason = "within-tolerance";
  // A step with its direction unset reads as Approach::still in format 3, while a format-2 step,
  // which cannot say, reads as Approach::unknown. The last expectation of this test holds that
  // difference.
  StepObject still;
  still.number = 2;
  still.direction.reset();
  StepObject refused;
  refused.number = 3;
  refused.setpoint = "00012x";
  refused.ack = false;
  refused.deviation.reset();
  refused.reason = "refused-as-expected";
  std::string log = startOf("1-1");
  log += testing::lineOf(unit.start());
  for (const StepObject& step : {first, retry, still, refused}) log += testing::lineOf(unit.step(step));
  // The end counts 3 steps although 4 step records are written: the two attempts at step 1 count
  // once.
  log += testing::lineOf(unit.end("pass", 3));
  std::istringstream in(log);
  CycleLogContents contents = readCycleLog(in);
  ASSERT_TRUE(contents.problems.empty()) << contents.problems[0].message;
  ASSERT_EQ(contents.runs.size(), 2u);
  const LoggedRun& read = contents.runs[1];
  EXPECT_EQ(read.id, run);
  EXPECT_EQ(read.format, 3);
  EXPECT_EQ(read.unit, (LoggedUnit{2, bench}));
  EXPECT_EQ(read.identity, (LoggedPairs{{"serial", "A17\xFE"}, {"station", "bay-3"}}));
  ASSERT_EQ(read.steps.size(), 4u) << "a record per attempt";
  EXPECT_EQ(read.steps[0].attempt, 1);
  EXPECT_EQ(read.steps[1].attempt, 2);
  EXPECT_EQ(read.steps[1].number, 1);
  EXPECT_EQ(read.steps[0].approach, Approach::up);
  EXPECT_EQ(read.steps[1].approach, Approach::down);
  EXPECT_EQ(read.steps[2].approach, Approach::still);
  EXPECT_EQ(read.steps[1].reading, "000099");
  EXPECT_EQ(read.steps[1].stableMs, 200);
  EXPECT_FALSE(read.steps[3].deviation) << "a refused step has none";
  EXPECT_TRUE(read.steps[3].refusalExpected);
  // A refusal is still an answer: `answered` is true while `acknowledged` is false, so the two
  // must not be merged into one flag.
  EXPECT_TRUE(read.cycles[3].answered);
  EXPECT_FALSE(read.cycles[3].acknowledged);

  // Format 2's steps say nothing of the way the motor came.
  std::istringstream older(benchLog());
  EXPECT_EQ(readCycleLog(older).runs.at(1).steps.at(0).approach, Approach::unknown);
}

// Each object of a format-3 run has its place: an object missing or there
// twice is named where it shows, a second copy left out, the rest read.
TEST(CycleLogReaderTest, NamesTheObjectsARunLacksOrHasTwiceBySequenceNumber) {
  using Json = nlohmann::ordered_json;
  const std::string run = testing::uuidOf('5');
  struct Case {
    const char* label;
    // The builder gives each object the next number when it is made, not when it is written. The
    // start has taken seq 1, so a body's first step is seq 2 unless it skips.
    std::function<std::string(testing::PlanRunLog&)> body;  // after the start
    std::vector<std::string> messages;
    std::size_t steps;  // read
  };
  auto line = [](const Json& object) { return testing::lineOf(object); };
  const std::string named = "run " + run + ": ";
  const Case cases[] = {
      {"two objects missing",
       [&](testing::PlanRunLog& log) {
         // The step is seq 2, skip(2) passes over 3 and 4, and the next step is seq 5. The gap is
         // reported at the line that reveals it, the third, and not at the end of the run.
         std::string lines = line(log.step({}));
         log.skip(2);
         lines += line(log.step({}));
         return lines + line(log.end("pass", 2));
       },
       {"line 3: " + named + "its objects seq 3 to 4 are missing (seq goes from 2 to 5)"},
       2},
      {"one missing at the start",
       [&](testing::PlanRunLog& log) {
         log.skip(1);
         return line(log.step({}));
       },
       {"line 2: " + named + "its object seq 2 is missing (seq goes from 1 to 3)"},
       1},
      {"an object twice, as a log appended to itself",
       [&](testing::PlanRunLog& log) {
         // The lines are made once and the step's text is used twice, because a second call of
         // step() would take a new number. The end is then seq 3 and continues from the copy that
         // was kept without a further message.
         const std::string step = line(log.step({}));
         const std::string end = line(log.end("pass", 1));
         return step + step + end;
       },
       {"line 3: " + named + "its object seq 2 is there twice; the first is kept and this one left out"},
       1},
      {"out of order",
       [&](testing::PlanRunLog& log) {
         // Seq 3 arrives first and makes 2 look missing; when 2 turns up it is reported as late,
         // not as a duplicate, and both steps are read. Telling the two apart takes a record of
         // the numbers seen, not just the highest one.
         const std::string first = line(log.step({}));
         const std::string second = line(log.step({}));
         return second + first;
       },
       {"line 2: " + named + "its object seq 2 is missing (seq goes from 1 to 3)",
        "line 3: " + named + "seq 2 comes after seq 3 (the lines are out of order)"},
       2},
      {"no seq in format 3",
       [&](testing::PlanRunLog& log) {
         // Without its number the step is left out, and as no object follows there is no gap to
         // report as well.
         Json step = log.step({});
         step.erase("seq");
         return line(step);
       },
       {"line 2: a step record, but it has no field \"seq\""},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::PlanRunLog log(run);
    // The start line is made in a statement of its own: within one expression the body might be
    // evaluated first and take seq 1.
    const std::string start = line(log.start());
    std::istringstream in(start + c.body(log));
    CycleLogContents contents = readCycleLog(in);
    std::vector<std::string> messages;
    for (const LogProblem& problem : contents.problems) messages.push_back(problem.message);
    EXPECT_EQ(messages, c.messages);
    ASSERT_EQ(contents.runs.size(), 1u);
    EXPECT_EQ(contents.runs[0].steps.size(), c.steps);
  }
}

// A record of a kind its run cannot have is named and left out; so is a
// second run that claims a bench's unit, though it is read.
TEST(CycleLogReaderTest, NamesRecordsThatContradictTheirRun) {
  const std::string plan = testing::uuidOf('7'), other = testing::uuidOf('8'), bench = testing::uuidOf('b');
  testing::PlanRunLog planned(plan), twin(other, "/dev/pts/9");
  planned.onBench(bench, 1);
  twin.onBench(bench, 1);
  std::string log = startOf("1-1");
  log += testing::lineOf(planned.start());
  log += LogLines::stepLine("1-1", stepOf(1, "000100", "000100", 0, Verdict::pass));
  // ofUnit writes its own fixed bench, so the change puts in the one the plan's run has; otherwise
  // the unit would not match. The line also has no sequence number, yet the expected message names
  // only the wrong kind of record.
  log += ofUnit(LogLines::cycleLine(plan, recordOf(1, "\00200000042 Z\003")), 1, "/dev/ttyUSB0",
                [&](nlohmann::json& o) { o["bench"] = bench; });
  log += testing::lineOf(twin.start());
  log += testing::lineOf(twin.step({}));
  std::istringstream in(log);
  CycleLogContents contents = readCycleLog(in);
  std::vector<std::string> messages;
  for (const LogProblem& problem : contents.problems) messages.push_back(problem.message);
  EXPECT_EQ(
      messages,
      (std::vector<std::string>{
          "line 3: a step record in run 1-1, a dialogue's run (format 1), which has cycles; left out",
          "line 4: a cycle record in run " + plan + ", a plan's run (format 3), which has steps; left out",
          "line 5: run " + other + " names unit 1 of bench " + bench + ", which run " + plan +
              " is already: two runs of one unit"}));
  ASSERT_EQ(contents.runs.size(), 3u);
  EXPECT_TRUE(contents.runs[0].steps.empty() && contents.runs[0].cycles.empty());
  EXPECT_TRUE(contents.runs[1].cycles.empty());
  EXPECT_EQ(contents.runs[2].steps.size(), 1u) << "the second run is read all the same";
}

// No line, however long, takes the memory of the rest: a step's readings
// past the first ones are counted, not kept; a line that would take more
// than a record can is named. What follows is read.
TEST(CycleLogReaderTest, AnOverlongLineIsCutOrNamedAndTheRestRead) {
  const std::string run = testing::uuidOf('9');
  testing::PlanRunLog log(run);
  std::string lines = testing::lineOf(log.start());
  testing::StepObject settling;
  // These 60,000 settling readings deviate by 5 and a last one by 0, which makes 60,001. The line
  // is longer than kMostHeldBytes and must still be read, because readings do not count towards
  // that limit.
  settling.settling.assign(60'000, 5);
  const std::string manyReadings = testing::lineOf(log.step(settling));
  ASSERT_GT(manyReadings.size(), LogLineParser::kMostHeldBytes);
  // This step takes seq 3 and then grows too long through its name, which is not a reading and so
  // does count towards the limit.
  nlohmann::ordered_json huge = log.step({});
  huge["name"] = std::string(LogLineParser::kMostHeldBytes + 1, 'x');
  std::string tail = testing::lineOf(log.step({}));
  tail += testing::lineOf(log.end("pass", 3));
  std::istringstream in(lines + manyReadings + testing::lineOf(huge) + "\n" + tail);
  CycleLogContents contents = readCycleLog(in);
  std::vector<std::string> messages;
  for (const LogProblem& problem : contents.problems) messages.push_back(problem.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "line 3: a line of 8.0 MiB, more than a record can hold (8 MiB besides its readings); "
                "left out",
                "line 5: run " + run + ": its object seq 3 is missing (seq goes from 2 to 4)"}));
  ASSERT_EQ(contents.runs.size(), 1u);
  const LoggedRun& read = contents.runs[0];
  ASSERT_EQ(read.steps.size(), 2u);
  EXPECT_EQ(read.steps[0].readings.size(), LogLineParser::kKeptReadings);
  // The last reading takes one of the kept places: the first kKeptReadings - 1 and the final one
  // stay, and the rest are only counted. The final one matters because it is the reading the step
  // ended on.
  EXPECT_EQ(read.steps[0].readingsOmitted, 60'001 - LogLineParser::kKeptReadings);
  EXPECT_EQ(read.steps[0].readings.back().deviation, 0) << "the last reading is kept";
  EXPECT_EQ(read.steps[0].readings.front().deviation, 5);
  ASSERT_TRUE(read.end);
}

TEST(CycleLogReaderTest, MessagesHoldNothingButPrintableText) {
  // The doubled backslashes leave the escapes for the JSON parser, which turns them into real ESC
  // and BEL characters. A message that quotes the record's kind or run as it stands would pass
  // them on to a terminal.
  std::istringstream in("{\"record\":\"\\u001b]0;owned\\u0007\",\"run\":\"\\u001b[2J\"}\n");
  CycleLogContents contents = readCycleLog(in);
  ASSERT_EQ(contents.problems.size(), 1u);
  // Bytes from 0x80 up are refused too, so a message is plain ASCII. The failing byte is shown as
  // a number, so that the test's own output does not emit it.
  for (unsigned char c : contents.problems[0].message) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
}

// The log the program itself writes for a bench (the fixture its own test
// keeps in step with it) reads without a word against it: every run, its
// unit's identity, its steps and its end.
TEST(CycleLogReaderTest, ReadsTheBenchLogTheProgramWrites) {
  std::ifstream in(MKQ_SOURCE_DIR "/tests/data/plan-format-3.jsonl");
  // Stops here if the file cannot be opened; an unreadable stream would otherwise show up only as
  // a wrong number of runs.
  ASSERT_TRUE(in);
  CycleLogContents contents = readCycleLog(in);
  ASSERT_TRUE(contents.problems.empty()) << contents.problems[0].message;
  ASSERT_EQ(contents.runs.size(), 2u);
  for (const LoggedRun& run : contents.runs) {
    EXPECT_EQ(run.format, 3);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(run.id.size(), 36u) << run.id;
    EXPECT_FALSE(run.steps.empty());
    EXPECT_TRUE(run.end);
    bool hasSerial = false;
    // The identity is a list of pairs, not a map, so the key is searched for; once found, the flag
    // stays true whatever follows.
    for (const auto& [key, value] : run.identity) hasSerial = hasSerial || key == "serial";
    EXPECT_TRUE(hasSerial);
  }
}

}  // namespace
}  // namespace mkq::report
