// The setpoint cycle of the real program against a unit played by the test,
// with standard input and output redirected.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <string>

#include <unistd.h>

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

// A file of setpoints on standard input that the shell goes on reading from
// after the run, on the same descriptor: the run takes its lines and its
// end-of-cycle keys, and the next reader starts right behind the last byte
// the run used, however the run ended. The same through a pipe.
struct LeftOverCase {
  const char* name;
  std::string input;
  bool cycle;  // one cycle runs first
  std::string left;
  bool throughAPipe = false;  // else the file itself is standard input
};

void PrintTo(const LeftOverCase& c, std::ostream* out) { *out << c.name; }

class FileInputLeftOver : public ::testing::TestWithParam<LeftOverCase> {
 protected:
  // `input` in a file of its own, removed with the test.
  std::string fileOf(const std::string& input) {
    path_ = ::testing::TempDir() + "input-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : path_)
      if (c == '/' && &c > &path_[::testing::TempDir().size() - 1]) c = '_';
    FILE* file = std::fopen(path_.c_str(), "wb");
    if (file) {
      std::fwrite(input.data(), 1, input.size(), file);
      std::fclose(file);
    }
    return path_;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  UnitPort unit;
  std::string path_;
};

void answerOneCycle(UnitPort& unit, std::string_view setpoint) {
  EXPECT_EQ(hex(unit.readLine()), hex(setpointFrame(setpoint)));
  unit.send(kAck);
  EXPECT_EQ(hex(unit.readLine()), hex(kQuery));
  unit.send(reply("000005", 'Z'));
}

TEST_P(FileInputLeftOver, TheNextReaderStartsBehindTheLastByteUsed) {
  const LeftOverCase& c = GetParam();
  std::string file = fileOf(c.input);
  auto run = std::async(std::launch::async, [&] {
    std::string readers = "(" + std::string(MKQ_PROGRAM) + " " + unit.path() + " > /dev/null; cat)";
    return shell(c.throughAPipe ? "cat '" + file + "' | " + readers : readers + " < '" + file + "'");
  });
  if (c.cycle) answerOneCycle(unit, "000005");
  ShellRun done = run.get();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(hex(done.output), hex(c.left));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, FileInputLeftOver,
    ::testing::Values(LeftOverCase{"space_at_the_key_poll", "5\r x\rrest\n", true, "x\rrest\n"},
                      LeftOverCase{"empty_line", "5\rx\rafter\n", true, "after\n"},
                      LeftOverCase{"break_byte", "12\003after\n", false, "after\n"},
                      LeftOverCase{"end_of_input", "5\r", true, ""},
                      LeftOverCase{"pipe_space_at_the_key_poll", "5\r x\rrest\n", true, "x\rrest\n", true},
                      LeftOverCase{"pipe_break_byte", "12\003after\n", false, "after\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Killed during the pause: the signal's way out leaves the file where the
// run had taken it to as well.
TEST_F(FileInputLeftOver, AfterASignalTheNextReaderStartsBehindTheLastByteUsed) {
  std::string file = fileOf("5\rxrest\n");
  std::string pidFile = file + ".pid";
  // Background jobs of a script read /dev/null unless told otherwise: the
  // run and cat share the file on descriptor 3.
  auto run = std::async(std::launch::async, [&] {
    return shell("(" + std::string(MKQ_PROGRAM) + " " + unit.path() + " <&3 > /dev/null & echo $! > '" +
                 pidFile + "'; wait $!; cat <&3) 3< '" + file + "'");
  });
  EXPECT_EQ(hex(unit.readLine()), hex(setpointFrame("000005")));
  unit.send(kAck);
  pid_t pid = 0;
  for (int tries = 0; tries < 300 && pid <= 0; ++tries) {
    FILE* in = std::fopen(pidFile.c_str(), "r");
    if (in) {
      if (std::fscanf(in, "%d", &pid) != 1) pid = 0;
      std::fclose(in);
    }
    if (pid <= 0) ::usleep(10000);
  }
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  ShellRun done = run.get();
  std::remove(pidFile.c_str());
  EXPECT_EQ(hex(done.output), hex("xrest\n"));
}

}  // namespace
}  // namespace e2e
