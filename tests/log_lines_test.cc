/*
 * Checks the JSON lines that make up a run's log, for single cycles as well as for plans with
 * steps, units and verdicts. Each test builds a record, has LogLines write it as text, parses that
 * text again and compares the fields. Bytes that need not be valid text are looked at twice: in a
 * readable field, and in its _hex partner, which must give them back exactly. Where the order of
 * keys or the shape of the line matters, the raw text is searched instead of the parsed object.
 * The tests share no objects, but the last one changes the process's time zone and has to put it
 * back.
 */
#include "records/log_lines.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/cycle_log_format.h"
#include "records/log_text.h"
#include "support/log_samples.h"

namespace mkq {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;
using testing::allBytes;
using testing::bytesOf;
using testing::kIsoTime;
using testing::sampleCycle;
using testing::sampleStep;

TEST(LogLinesTest, ACycleLineIsOneJsonObjectThatGivesEveryByteBack) {
  std::string line = LogLines::cycleLine("7-1", sampleCycle());
  ASSERT_EQ(line.back(), '\n');
  // The first newline found must be the last character, which rules out another one inside the
  // line.
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line only";
  // The unsigned type matters: as a signed char, a byte from 0x80 on would be negative and fail
  // the comparison.
  for (unsigned char c : line.substr(0, line.size() - 1)) EXPECT_GE(c, 0x20) << "no raw control byte";
  // DEL lies above 0x20, so the loop lets it through. The reading holds one, which must therefore
  // stand escaped in the line.
  EXPECT_EQ(line.find('\x7F'), std::string::npos);

  Json object = Json::parse(line);
  EXPECT_EQ(object["record"], "cycle");
  EXPECT_EQ(object["run"], "7-1");
  EXPECT_EQ(object["cycle"], 3);
  EXPECT_TRUE(std::regex_match(object["time"].get<std::string>(), kIsoTime)) << object["time"];
  EXPECT_EQ(object["setpoint"], "000042");
  EXPECT_EQ(object["ack"], false);
  EXPECT_EQ(object["ack_byte_hex"], "15");
  EXPECT_EQ(bytesOf(object["reply_hex"]), allBytes());
  // The text shows the code page 437 characters; control bytes stay controls.
  EXPECT_EQ(object["reading"], "0\u00DC<\"\\\x7F");
  // 0x9A is the code page 437 byte of the U+00DC expected in the readable field.
  EXPECT_EQ(bytesOf(object["reading_hex"]), "0\x9A<\"\\\x7F");
  // The s suffix keeps the length of one; as a plain C string the NUL would end the text and
  // compare as empty.
  EXPECT_EQ(object["status_letter"], "\x00"s);
  EXPECT_TRUE(object["status_text"].is_null());
  EXPECT_TRUE(object["status_text_hex"].is_null());
  std::string reply = object["reply"].get<std::string>();
  // Control bytes take one byte each in UTF-8 too, so the first 32 bytes of the text line up with
  // the first 32 sent. From 0x80 on a glyph takes more, hence a search below instead of an offset.
  EXPECT_EQ(reply.substr(0, 32), allBytes().substr(0, 32));
  EXPECT_NE(reply.find("\u00C7\u00FC\u00E9"), std::string::npos) << "bytes 0x80 on as their glyphs";
  EXPECT_DOUBLE_EQ(object["ack_ms"].get<double>(), 1.235);
  EXPECT_DOUBLE_EQ(object["pause_ms"].get<double>(), 1000.0);
}

TEST(LogLinesTest, StartAndEndLinesNameTheRunAndHowItEnded) {
  auto now = std::chrono::system_clock::now();
  Json start = Json::parse(LogLines::startLine("9-5", now, "/dev/pts/\xFF", "1.2.3"));
  EXPECT_EQ(start["record"], "start");
  EXPECT_EQ(start["format"], cycle_log::kFormat);
  EXPECT_EQ(start["version"], "1.2.3");
  EXPECT_EQ(bytesOf(start["device_hex"]), "/dev/pts/\xFF");
  EXPECT_TRUE(std::regex_match(start["time"].get<std::string>(), kIsoTime));

  // The failure's text comes in as code page 437 bytes: 0x84 has to read as U+00E4, while the hex
  // field keeps 0x84.
  Json failure = Json::parse(
      LogLines::endLine("9-5", now, 4, RunEnd{RunEnding::failure, 24, "Laufzeitfehler am Ger\x84t"}));
  EXPECT_EQ(failure["end"], "failure");
  EXPECT_EQ(failure["cycles"], 4);
  EXPECT_EQ(failure["failure"], 24);
  EXPECT_EQ(failure["failure_text"], "Laufzeitfehler am Ger\u00E4t");
  EXPECT_EQ(bytesOf(failure["failure_text_hex"]), "Laufzeitfehler am Ger\x84t");

  const std::pair<RunEnding, const char*> kinds[] = {
      {RunEnding::normal, "normal"},
      {RunEnding::interruption, "break"},
      {RunEnding::endOfInput, "end-of-input"},
  };
  for (auto [kind, name] : kinds) {
    Json end = Json::parse(LogLines::endLine("9-5", now, 0, RunEnd{kind, 0, {}}));
    EXPECT_EQ(end["end"], name);
    // contains() tells a key left out from one that is null, which indexing does not.
    EXPECT_FALSE(end.contains("failure")) << name;
    EXPECT_FALSE(end.contains("failure_text")) << name;
  }
  // A start-up failure has a text but no number of its own: the 0 given here must not appear as a
  // failure number.
  Json startUp = Json::parse(LogLines::endLine(
      "9-5", now, 0, RunEnd{RunEnding::startUpFailure, 0, "Speicherkapazit\x84t reicht nicht aus"}));
  EXPECT_EQ(startUp["end"], "start-up-failure");
  EXPECT_FALSE(startUp.contains("failure"));
  EXPECT_EQ(startUp["failure_text"], "Speicherkapazit\u00E4t reicht nicht aus");
}

// Format 3: the start names the unit's own keys, in their order and
// exactly; every object its place in the run.
TEST(LogLinesTest, APlansStartNamesItsUnitsIdentityAndEveryObjectItsPlace) {
  auto now = std::chrono::system_clock::now();
  PlanStart plan{"bench", "b.toml", std::string(64, 'b'), 2, {{"line", "3"}}};
  plan.units = {PlanUnit{"u1", {{"station", "bay-7"}, {"serial", "A17"}}},
                PlanUnit{"u2", {{"station", "bay-7"}, {"serial", "B\xFE"}, {"operator", "J\u00fcrgen"}}}};
  BenchUnit second{2, "/dev/pts/3", "b-1"};
  const std::string text = LogLines::planStartLine({"u2", 1}, now, "/dev/pts/3", "1.2.3", plan, &second);
  Json start = Json::parse(text);
  EXPECT_EQ(start["seq"], 1);
  // An identity is taken as UTF-8, not as code page 437: the stray 0xFE becomes the replacement
  // character, and the operator's name stays as it is.
  EXPECT_EQ(start["identity"]["serial"], "B\uFFFD") << "as given, in UTF-8 where it is";
  EXPECT_EQ(bytesOf(start["identity_hex"]["serial"]), "B\xFE") << "and exactly";
  EXPECT_EQ(start["identity"]["operator"], "J\u00fcrgen");
  // Json sorts its keys when it parses, which would put operator before station, so only the raw
  // text can show the order.
  EXPECT_LT(text.find("\"station\""), text.find("\"operator\"")) << "station first";
  EXPECT_EQ(start["meta"]["line"], "3") << "the run's pairs apart from the unit's";
  EXPECT_EQ(Json::parse(LogLines::planStartLine({"u1", 1}, now, "/dev/pts/2", "1.2.3", plan))["identity"],
            Json::parse(R"({"station": "bay-7", "serial": "A17"})"))
      << "a run alone is the first unit's";
  EXPECT_EQ(Json::parse(LogLines::stepLine({"u2", 2}, sampleStep(), &second))["seq"], 2);
  EXPECT_EQ(Json::parse(LogLines::planEndLine({"u2", 3}, now, PlanEnd{}, &second))["seq"], 3);
}

// Follows one plan without units through its start, a passed step, a retried step, a failed step
// and two kinds of end.
TEST(LogLinesTest, APlansRunIsWrittenInFormatTwoWithItsPlanStepsAndVerdict) {
  auto now = std::chrono::system_clock::now();
  PlanStart plan{
      "acceptance", "plans/a\xFF.toml", std::string(64, 'a'), 20, {{"serial", "A17"}, {"bay", "\xFE"}}};
  std::string startText = LogLines::planStartLine("9-6", now, "/dev/pts/2", "1.2.3", plan);
  Json start = Json::parse(startText);
  EXPECT_EQ(start["format"], cycle_log::kIdentityFormat);
  EXPECT_EQ(start["plan"]["name"], "acceptance");
  EXPECT_EQ(bytesOf(start["plan"]["file_hex"]), "plans/a\xFF.toml");
  EXPECT_EQ(start["plan"]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(start["plan"]["steps"], 20);
  EXPECT_EQ(start["meta"]["serial"], "A17");
  EXPECT_EQ(bytesOf(start["meta_hex"]["bay"]), "\xFE");
  EXPECT_LT(startText.find("\"serial\""), startText.find("\"bay\"")) << "in the order given";

  std::string line = LogLines::stepLine("9-6", sampleStep());
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line only";
  Json step = Json::parse(line);
  EXPECT_EQ(step["record"], "step");
  EXPECT_EQ(step["step"], 4);
  EXPECT_EQ(step["plan_step"], 2);
  EXPECT_EQ(step["pass"], "down");
  EXPECT_EQ(step["name"], "range");
  EXPECT_EQ(step["setpoint"], "000300");
  EXPECT_EQ(step["tolerance"], 2.0);
  EXPECT_TRUE(step["marginal"].is_null());
  EXPECT_EQ(step["ack"], true);
  EXPECT_EQ(step["ack_byte_hex"], "06");
  // The dialogue's step times, from the frames: setpoint to ACK, ACK to the
  // first query, the last query to its reply.
  EXPECT_DOUBLE_EQ(step["ack_ms"].get<double>(), 1.25);
  EXPECT_DOUBLE_EQ(step["pause_ms"].get<double>(), 1000);
  EXPECT_DOUBLE_EQ(step["reply_ms"].get<double>(), 12.5);
  EXPECT_DOUBLE_EQ(step["step_ms"].get<double>(), 1214.25);
  ASSERT_EQ(step["readings"].size(), 2u);
  EXPECT_DOUBLE_EQ(step["readings"][0]["ms"].get<double>(), 1012);
  EXPECT_EQ(step["readings"][0]["reading"], "000303");
  EXPECT_EQ(step["readings"][0]["deviation"], 3);
  // The literal is split because a hex escape takes every hex digit after it: written in one
  // piece, the zeros would become part of \x02.
  EXPECT_EQ(bytesOf(step["readings"][1]["reply_hex"]),
            "\x02"
            "00000300 Z\x03");
  // The first reading, 000303, is 3 off the setpoint 000300 and outside the tolerance of 2. The
  // final 000300 is within it and exact at once, so both times are the same.
  EXPECT_DOUBLE_EQ(step["settle_ms"].get<double>(), 1212.5);
  EXPECT_DOUBLE_EQ(step["exact_ms"].get<double>(), 1212.5);
  EXPECT_EQ(step["deviation"], 0);
  EXPECT_EQ(step["status_text"], " ") << "what the dialogue shows behind Z";
  EXPECT_EQ(step["verdict"], "pass");
  EXPECT_EQ(step["reason"], "within-tolerance");
  EXPECT_EQ(step["reason_text"], "on the setpoint");
  EXPECT_FALSE(step.contains("failure"));
  // The attempt, the motion, the final reading and the plan's limits.
  EXPECT_EQ(step["attempt"], 1);
  EXPECT_TRUE(step["direction"].is_null());
  EXPECT_EQ(step["reading"], "000300");
  EXPECT_EQ(step["status_letter_hex"], "5A");
  EXPECT_EQ(step["stable_ms"], 1000);
  EXPECT_EQ(step["retry"], 0);
  EXPECT_EQ(step["readings_omitted"], 0);

  StepRecord retried = sampleStep();
  retried.attempt = 2;
  retried.direction = MotionDirection::down;
  retried.readingsOmitted = 7;
  retried.step.rules.stableMs = 400;
  retried.step.rules.retry = 3;
  Json again = Json::parse(LogLines::stepLine("9-6", retried));
  EXPECT_EQ(again["attempt"], 2);
  EXPECT_EQ(again["direction"], "down");
  EXPECT_EQ(again["readings_omitted"], 7);
  EXPECT_EQ(again["stable_ms"], 400);
  EXPECT_EQ(again["retry"], 3);
  // The total counts the first attempt as well: 3 retries allowed make 4 attempts.
  EXPECT_EQ(again["reason_text"], "on the setpoint; passed on a retry, attempt 2 of 4");

  // A step the channel failed in: no acknowledgement, no reading.
  StepRecord failed = sampleStep();
  // With no answer received, ack has to be null although acknowledged is false. A false in the
  // line means that an answer came and was not an ACK, as in the cycle line with byte 15.
  failed.acknowledgementReceived = false;
  failed.acknowledged = false;
  failed.acknowledgement.clear();
  // Each of the three dialogue times lies between two frames, so with one frame left none can be
  // given.
  failed.frames.resize(1);
  failed.readings.clear();
  failed.settleMs.reset();
  failed.exactMs.reset();
  failed.deviation.reset();
  failed.verdict = Verdict::error;
  failed.reason = StepReason::failure;
  failed.failure = FailureNumber::deviceTimeout;
  Json error = Json::parse(LogLines::stepLine("9-6", failed));
  // Indexing a Json that is not const adds a missing key as null, so this loop accepts a key left
  // out as well as a null one.
  for (const char* none :
       {"ack", "ack_byte", "ack_byte_hex", "ack_ms", "pause_ms", "reply_ms", "settle_ms", "exact_ms",
        "deviation", "status_text", "reading", "reading_hex", "status_letter", "status_letter_hex"})
    EXPECT_TRUE(error[none].is_null()) << none;
  EXPECT_EQ(error["verdict"], "error");
  // The record is given only the failure's number; the text is expected to follow from it.
  EXPECT_EQ(error["failure"], 24);
  EXPECT_EQ(error["failure_text"], "Laufzeitfehler am Ger\u00E4t");

  // With no failure and a signal number set, the end is named after the signal. In the next case
  // the failure is set and the signal is 0, and the empty last text leaves out the key "lost".
  Json end = Json::parse(LogLines::planEndLine(
      "9-6", now,
      PlanEnd{Verdict::aborted, 3, 20, std::nullopt, SIGINT, "the JUnit file j.xml could not be written"}));
  EXPECT_EQ(end["record"], "end");
  EXPECT_EQ(end["end"], "signal");
  EXPECT_EQ(end["signal"], SIGINT);
  EXPECT_EQ(end["signal_name"], "SIGINT");
  EXPECT_EQ(end["verdict"], "aborted");
  EXPECT_EQ(end["steps"], 3);
  EXPECT_EQ(end["planned"], 20);
  EXPECT_EQ(end["lost"], "the JUnit file j.xml could not be written");
  Json failure = Json::parse(LogLines::planEndLine(
      "9-6", now,
      PlanEnd{Verdict::error, 1, 20, failureAt(FailureNumber::deviceTimeout, Module::serial), 0, ""}));
  EXPECT_EQ(failure["end"], "failure");
  EXPECT_EQ(failure["failure"], 24);
  EXPECT_FALSE(failure.contains("lost"));
}

// The sign in a POSIX TZ value runs against the one in the timestamp: CET-1 is east and gives
// +01:00, 3:30 is west and gives -03:30. The half hour also checks that the minus covers hours and
// minutes together: 12:34 less 3:30 is 09:04.
TEST(LogLinesTest, TheTimeHasMillisecondsAndTheOffsetOfTheLocalZone) {
  // 2026-03-01 12:34:56.789 UTC, in a zone one hour east and one west.
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772368496789LL));
  // The value is copied before setenv, which may invalidate the pointer from getenv. The pointer
  // itself is used later only to tell whether TZ was set.
  const char* saved = std::getenv("TZ");
  std::string old = saved ? saved : "";
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(isoTime(when), "2026-03-01T13:34:56.789+01:00");
  setenv("TZ", "<-0330>3:30", 1);
  tzset();
  EXPECT_EQ(isoTime(when), "2026-03-01T09:04:56.789-03:30");
  // A TZ that was not set is removed again, since one set to an empty text selects UTC, not the
  // system's zone. The checks above are EXPECT, not ASSERT, so a failed one still gets here.
  if (saved)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  // The C library keeps the zone it last read for the whole process; without this call, later
  // tests could still run at -03:30.
  tzset();
}

}  // namespace
}  // namespace mkq
