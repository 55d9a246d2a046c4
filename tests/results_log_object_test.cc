// Log objects made into what the store keeps: the keys of format 3 as
// logged and those of format 2 derived, the step's final reading and
// direction, texts byte for byte, and each line that cannot be read named.
#include "records/results_log_object.h"

#include <gtest/gtest.h>

#include <string>

#include "support/results_logs.h"

namespace mkq::results {
namespace {

using Outcome = LogObjectReader::Outcome;

// The reader comes from the caller because it remembers runs between lines: format 2 sequence
// numbers depend on what it has read before. A failed expectation does not stop the test, so the
// object may come back unfilled.
StoreObject readOne(LogObjectReader& reader, const std::string& line) {
  StoreObject object;
  EXPECT_EQ(reader.readLine(line, true, object), Outcome::stored) << line;
  return object;
}

TEST(ResultsLogObjectTest, Format3ObjectsKeepTheirRunSequenceAttemptAndIdentity) {
  testing::Format3Run run;
  run.run = testing::uuidFor(7);
  // Quotes and SQL words are plain text to the reader, and the serial must come out exactly as it
  // went in.
  run.serial = "x'); DROP TABLE run; --";
  LogObjectReader reader;
  StoreObject start = readOne(reader, testing::startLine(run));
  EXPECT_EQ(start.key.run, run.run);
  EXPECT_EQ(start.key.seq, 1);
  const auto& begun = std::get<RunStart>(start.what);
  EXPECT_EQ(begun.station, "bench-1");
  EXPECT_EQ(begun.serial, "x'); DROP TABLE run; --");
  EXPECT_EQ(begun.operatorName, "ada");
  EXPECT_EQ(begun.meta, (Pairs{{"bay", "3"}}));
  EXPECT_EQ(begun.epochMs, 1'780'000'000'000);

  testing::Format3Step refused;
  refused.number = 4;
  refused.attempt = 2;
  refused.deviation = std::nullopt;
  refused.direction = std::nullopt;
  refused.verdict = "fail";
  // The sequence number 9 does not follow the start's 1, and the reader takes it as logged instead
  // of counting lines.
  StoreObject step = readOne(reader, testing::stepLine(run, 9, refused));
  EXPECT_EQ(step.key.seq, 9);
  const auto& judged = std::get<StepResult>(step.what);
  EXPECT_EQ(judged.number, 4);
  EXPECT_EQ(judged.attempt, 2);
  EXPECT_FALSE(judged.deviation) << "a refused step has none";
  EXPECT_FALSE(judged.direction);
  EXPECT_EQ(judged.reading, "000500");
  // The made line of a step without deviation or direction reads back as not acknowledged, and yet
  // it keeps its final reading and all three readings.
  EXPECT_EQ(judged.acknowledged, 0);
  EXPECT_EQ(judged.ackByte, "\u00A7") << "NAK as code page 437 shows it";
  EXPECT_EQ(judged.readings.size(), 3U);

  StoreObject end = readOne(reader, testing::endLine(run, 10, "error", 9, 24));
  EXPECT_EQ(std::get<RunEnd>(end.what).failure, 24);
  EXPECT_EQ(std::get<RunEnd>(end.what).failureText, "Zeit\u00FCberschreitung");
}

// Format 2 has no UUID and no sequence numbers: the same file gives the
// same keys on every reading, the runs of a bench interleaved or not.
TEST(ResultsLogObjectTest, Format2KeysAreTheRunNameAndThePlaceInTheRun) {
  auto start = [](const std::string& run) {
    return R"({"record":"start","format":2,"run":")" + run +
           R"(","time":"2026-05-28T10:00:00.000+02:00","program":"807qmk","version":"0.1.0","device":"/dev/x",)"
           R"("device_hex":"2F6465762F78","plan":{"name":"p","file":"p.toml","file_hex":"702E746F6D6C",)"
           R"("sha256":"ab","steps":2},"meta":{},"meta_hex":{}})";
  };
  auto step = [](const std::string& run, int number, const std::string& setpoint,
                 const std::string& reading) {
    auto hex = [](const std::string& text) {
      std::string out;
      // The bytes are taken as unsigned because a negative char, shifted right, would index before
      // the digits. The text "000500" becomes 303030353030.
      for (unsigned char c : text) {
        const char* digits = "0123456789ABCDEF";
        out += digits[c >> 4];
        out += digits[c & 15];
      }
      return out;
    };
    return R"({"record":"step","run":")" + run + R"(","step":)" + std::to_string(number) +
           R"(,"time":"2026-05-28T10:00:01.000+02:00","plan_step":1,"repeat":1,"pass":null,"name":null,)"
           R"("setpoint":")" +
           setpoint + R"(","setpoint_hex":")" + hex(setpoint) +
           R"(","tolerance":2,"marginal":null,"settle_timeout_ms":10000,"query_interval_ms":200,"ack":true,)"
           R"("ack_byte_hex":"06","readings":[{"ms":1000,"reply_hex":"02","reading_hex":")" +
           hex(reading) +
           R"(","status_letter_hex":"5A","deviation":0}],"settle_ms":null,"exact_ms":null,"deviation":0,)"
           R"("step_ms":1500,"status_text_hex":null,"verdict":"pass","reason":"within-tolerance","reason_text":"ok"})";
  };
  LogObjectReader reader;
  const StoreObject a1 = readOne(reader, start("9-1-1"));
  const StoreObject b1 = readOne(reader, start("9-1-2"));
  // The lines are read in the order a1, b1, a2, a3, b2. Places are counted per run, which gives 1,
  // 2, 3 for the first run and 1, 2 for the second.
  const StoreObject a2 = readOne(reader, step("9-1-1", 1, "000500", "000500"));
  const StoreObject a3 = readOne(reader, step("9-1-1", 2, "000300", "000301"));
  const StoreObject b2 = readOne(reader, step("9-1-2", 1, "000500", "000499"));
  EXPECT_EQ(a1.key.run, LogObjectReader::derivedRunId("9-1-1"));
  EXPECT_NE(a1.key.run, b1.key.run);
  EXPECT_EQ(a1.key.run.size(), 36U);
  // Eight digits, a dash, four digits and another dash come first, so index 14 holds the version
  // digit of the UUID.
  EXPECT_EQ(a1.key.run[14], '5') << "a name-based UUID: " << a1.key.run;
  EXPECT_EQ(a2.key.run, a1.key.run);
  EXPECT_EQ((std::vector<std::int64_t>{a1.key.seq, a2.key.seq, a3.key.seq, b1.key.seq, b2.key.seq}),
            (std::vector<std::int64_t>{1, 2, 3, 1, 2}));
  // Format 2 does not say how the motor came: the run's reading before.
  EXPECT_FALSE(std::get<StepResult>(a2.what).direction) << "nothing before the first step";
  // The run's step before ended at 000500 and this one goes to 000300, so the motor came down.
  EXPECT_EQ(std::get<StepResult>(a3.what).direction, "down");
  EXPECT_EQ(std::get<StepResult>(a3.what).reading, "000301");

  // A fresh reader has seen no line yet, so an equal key shows that it comes from the run's name
  // and not from the reader's state.
  LogObjectReader again;
  EXPECT_EQ(readOne(again, start("9-1-1")).key.run, a1.key.run) << "the same on every import";

  // A format 2 log names its unit where --meta gave its serial, station
  // or operator; format 3's identity says it itself, --meta aside.
  std::string named = start("9-2");
  // The text replaced is 23 characters long and leaves the brace that closes the whole object in
  // place. The hex fields spell the same texts as the plain ones: 53 4E 2D 37 is SN-7 and 62 31 is
  // b1.
  named.replace(
      named.find(R"("meta":{},"meta_hex":{})"), 23,
      R"("meta":{"serial":"SN-7","station":"b1"},"meta_hex":{"serial":"534E2D37","station":"6231"})");
  const StoreObject namedStart = readOne(reader, named);
  const auto& withMeta = std::get<RunStart>(namedStart.what);
  EXPECT_EQ(withMeta.serial, "SN-7");
  EXPECT_EQ(withMeta.station, "b1");
  EXPECT_FALSE(withMeta.operatorName);
  // The first start had empty meta objects, so its serial is absent rather than an empty text.
  EXPECT_FALSE(std::get<RunStart>(a1.what).serial);
}

TEST(ResultsLogObjectTest, LinesThatCannotBeReadAreNamed) {
  const std::string run = testing::uuidFor(1);
  const struct {
    std::string line;
    // False stands for a last line without its end, which turns a JSON error into the message
    // about a line cut off.
    bool ended;
    std::string message;
  } cases[] = {
      {"not json", true, "not JSON (the parser stopped at byte 2)"},
      {R"({"record":"step","run":")", false,
       "the last line is cut off (the writer stopped in the middle of it)"},
      {R"([1,2])", true, R"(not a record of a run (a JSON object with "record" and "run"))"},
      {R"({"record":"step","run":")" + run + R"(","seq":2})", true,
       R"(a step record, but it has no field "step")"},
      {R"({"record":"start","run":"r","format":9,"time":"x"})", true,
       "run r is in format 9, which this program does not know (it stores plan runs of formats 2 to 3); its "
       "lines "
       "are left out"},
      {R"({"record":"sideways","run":"r2"})", true, R"(unknown record "sideways")"},
  };
  for (const auto& one : cases) {
    // Each case gets a new reader, since a start in an unknown format leaves its run marked in the
    // reader that met it.
    LogObjectReader reader;
    StoreObject object;
    try {
      reader.readLine(one.line, one.ended, object);
      // Reached when readLine returned without throwing, which is the failure here.
      ADD_FAILURE() << "read: " << one.line;
    } catch (const BadLogObject& bad) {
      EXPECT_EQ(bad.what(), one.message);
    }
  }
  LogObjectReader reader;
  StoreObject object;
  // The run is remembered as left out even though its start throws. That is why the step line
  // after it, which has no step number, gives leftOut and not a complaint about a missing field.
  EXPECT_THROW(reader.readLine(R"({"record":"start","run":"r","format":9,"time":"x"})", true, object),
               BadLogObject);
  EXPECT_EQ(reader.readLine(R"({"record":"step","run":"r"})", true, object), Outcome::leftOut)
      << "the rest of a run of an unknown format is left out without a word";
  EXPECT_EQ(reader.readLine(R"({"record":"cycle","run":"d"})", true, object), Outcome::dialogue);
  EXPECT_EQ(reader.readLine("  ", true, object), Outcome::blank);
}

TEST(ResultsLogObjectTest, TextsKeepEveryByte) {
  // The length is given because the text holds a zero byte, where a plain C string would end.
  // Bytes 01, 7F and 9A become their code page 437 characters, and the zero byte becomes the
  // symbol for NUL.
  EXPECT_EQ(storedUnitText(std::string("0\x00\x01\x7F\x9A", 5)), "0\u2400\u263A\u2302\u00DC");
  // The literal is split so that the e is not read as a further hex digit of the escape before it.
  EXPECT_EQ(storedText("Gr\xC3\xBC\xC3\x9F"
                       "e"),
            "Gr\u00FC\u00DFe");
  // FF can't occur in UTF-8 and becomes the replacement character, as does the zero byte, while
  // the letters beside them stay.
  EXPECT_EQ(storedText(std::string("a\xFF"
                                   "b\x00",
                                   4)),
            "a\uFFFDb\uFFFD");
}

TEST(ResultsLogObjectTest, LoggedTimesAreMillisecondsSinceTheEpoch) {
  EXPECT_EQ(epochMsOf("1970-01-01T00:00:00.000+00:00"), 0);
  EXPECT_EQ(epochMsOf("2026-12-23T15:40:01.123+01:00"), 1'798'036'801'123);
  EXPECT_EQ(epochMsOf("2026-12-23T14:40:01.123Z"), 1'798'036'801'123);
  // An offset of -05:30 puts this local midnight at 05:30 UTC. The date follows a leap day, and
  // the time has no fraction of a second, which is allowed.
  EXPECT_EQ(epochMsOf("2000-03-01T00:00:00-05:30"), 951'888'600'000);
  // Refused: a space stands where the T belongs, and both seconds and offset are absent.
  EXPECT_FALSE(epochMsOf("2026-12-23 15:40"));
  EXPECT_FALSE(epochMsOf("2026-13-23T15:40:01+01:00"));
}

}  // namespace
}  // namespace mkq::results
