// The setpoint cycle of the real program against a unit played by the test,
// with standard input and output redirected.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/harness.h"

namespace e2e {
namespace {

using namespace std::string_literals;
using std::chrono::steady_clock;

const std::string kAck = "\x06";
const std::string kNak = "\x15";
const std::string kQuery = "\00400pr\005\r";

std::string reply(std::string_view reading, char status) {
  return "\00200" + std::string(reading) + " " + status + "\x03";
}

std::string setpointFrame(std::string_view setpoint) {
  return "\00400pw\002" + std::string(setpoint) + "\x03\r";
}

std::string start() { return " \r\n" + std::string(kBanner) + "\r\n"; }

class CycleTest : public ::testing::Test {
 protected:
  UnitPort unit;
};

struct SetpointCase {
  const char* name;
  std::string typed;
  std::string sent;
};

void PrintTo(const SetpointCase& c, std::ostream* out) { *out << '"' << c.typed << '"'; }

class SetpointFrameTest : public CycleTest, public ::testing::WithParamInterface<SetpointCase> {};

TEST_P(SetpointFrameTest, FillsWithZerosToSixAndSendsTheRestAsTyped) {
  ProgramRun run({unit.path()});
  run.type(GetParam().typed + "\r");
  EXPECT_EQ(hex(unit.readLine()), hex(setpointFrame(GetParam().sent)));
  run.closeInput();
  unit.send(kAck);
  EXPECT_EQ(hex(unit.readLine()), hex(kQuery));
  unit.send(reply("000042", 'Z'));
  EXPECT_EQ(run.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Setpoints, SetpointFrameTest,
    ::testing::Values(SetpointCase{"OneDigit", "7", "000007"},
                      SetpointCase{"SevenDigits", "1234567", "1234567"},
                      SetpointCase{"TwoLetters", "ab", "0000ab"}, SetpointCase{"OneBlank", " ", "00000 "},
                      SetpointCase{"The255Characters", std::string(255, 'x'), std::string(255, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CycleTest, OneCycleShowsVerdictReadingAndStatusThenASpaceEndsTheRun) {
  ProgramRun run({unit.path()});
  run.type("42\r ");
  EXPECT_EQ(hex(unit.readLine()), hex(setpointFrame("000042")));
  auto acknowledged = steady_clock::now();
  unit.send(kAck);
  EXPECT_EQ(hex(unit.readLine()), hex(kQuery));
  double pause = std::chrono::duration<double>(steady_clock::now() - acknowledged).count();
  EXPECT_GT(pause, 0.9);
  EXPECT_LT(pause, 5.0);
  unit.send(reply("000042", 'A'));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.output(), start() + std::string(kPrompt) + "42\r\n" + std::string(kAcknowledged) + "\r\n" +
                              "Dekadenstand = : 000042 Allgemeiner Fehler \r\n");
  EXPECT_EQ(unit.readQuiet(200), "");
}

TEST_F(CycleTest, ARefusedSetpointIsReportedAndTheCycleGoesOn) {
  ProgramRun run({unit.path()});
  run.type("5\r ");
  unit.readLine();
  unit.send(kNak);
  EXPECT_EQ(hex(unit.readLine()), hex(kQuery));
  unit.send(reply("000005", 'Z'));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_NE(run.output().find(std::string(kNotAcknowledged) + "\r\nDekadenstand = : 000005 \r\n"),
            std::string::npos)
      << run.output();
}

TEST_F(CycleTest, AByteAfterTheAcknowledgementStartsTheNextReply) {
  ProgramRun run({unit.path()});
  run.type("1\r ");
  unit.readLine();
  unit.send(kAck + "X");
  unit.readLine();
  unit.send(reply("000042", 'Z'));
  EXPECT_EQ(run.wait(), 0);
  // The reply is X STX 0 0 0 0 0 0 4 2 ...: the reading moves one place to
  // the left, and position 11 holds the blank, which has no status text.
  std::string out = run.output();
  EXPECT_EQ(out.substr(out.size() - 23), "Dekadenstand = : 000004");
}

TEST_F(CycleTest, AReplyOfOnlyETXLeavesTheLineOpenForTheNextPrompt) {
  ProgramRun run({unit.path()});
  run.type("1\r\n\r");
  unit.readLine();
  unit.send(kAck);
  unit.readLine();
  unit.send("\x03");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_NE(run.output().find("Dekadenstand = : " + std::string(kPrompt) + "\r\n"), std::string::npos)
      << run.output();
}

TEST_F(CycleTest, EmptyFirstSetpointSendsNothingAndEndsNormally) {
  ProgramRun run({unit.path()});
  run.type("\r");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.output(), start() + std::string(kPrompt) + "\r\n");
  EXPECT_EQ(unit.readQuiet(200), "");
}

TEST_F(CycleTest, AnotherKeyAtTheEndOfACycleLeadsToTheNextPrompt) {
  ProgramRun run({unit.path()});
  run.type("1\rx2\rx\r");
  EXPECT_EQ(hex(unit.readLine()), hex(setpointFrame("000001")));
  unit.send(kAck);
  unit.readLine();
  unit.send(reply("000001", 'Z'));
  EXPECT_EQ(hex(unit.readLine()), hex(setpointFrame("000002")));
  unit.send(kAck);
  unit.readLine();
  unit.send(reply("000002", 'Z'));
  EXPECT_EQ(run.wait(), 0);
}

TEST_F(CycleTest, EveryByteOfAReadingIsData) {
  ProgramRun run({unit.path()});
  run.type("1\r ");
  unit.readLine();
  unit.send(kAck);
  unit.readLine();
  unit.send("\00200\033\xff\x9a\007\001\002 Z\003"s);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_NE(run.output().find("Dekadenstand = : \x1b\xff\x9a\x07\x01\x02 \r\n"s), std::string::npos)
      << hex(run.output());
}

TEST_F(CycleTest, AReplyThatNeverEndsRunsOutOfTextStorage) {
  ProgramRun run({unit.path()});
  run.type("1\r");
  unit.readLine();
  unit.send(kAck);
  unit.readLine();
  // Sent faster than the line would, but so much slower than the program
  // takes bytes in that the receive queue never fills, even on a busy machine.
  const std::string chunk(64, '7');
  for (int i = 0; i < 2000 && run.output().find(" an Adresse ") == std::string::npos; ++i) {
    unit.send(chunk);
    usleep(5000);
  }
  EXPECT_EQ(run.wait(), 0);
  EXPECT_NE(run.output().find("Platz f\x81r Zeichenkette nicht ausreichend"), std::string::npos)
      << run.output().substr(0, 300);
}

TEST(CycleDeviceTest, APortThatIsNoSerialDeviceEndsWithAFailureReport) {
  for (const char* device : {"/nonexistent/port", "/dev/null"}) {
    ProgramRun run({device});
    EXPECT_EQ(run.wait(), 0) << device;
    EXPECT_NE(run.output().find(" in Modul 807QMK   an Adresse "), std::string::npos)
        << device << ": " << run.output();
  }
}

}  // namespace
}  // namespace e2e
