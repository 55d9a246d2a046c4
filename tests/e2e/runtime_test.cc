// Every ending of the real program with its standard streams redirected:
// the report's bytes, and the exit status of each ending.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support/harness.h"

namespace e2e {
namespace {

const std::string kAck = "\x06";

std::string start() { return " \r\n" + std::string(kBanner) + "\r\n"; }

// The report line with any location: two groups of four uppercase hex digits.
std::regex reportOf(const std::string& text) {
  return std::regex("\r\n" + text + " in Modul 807QMK   an Adresse [0-9A-F]{4}:[0-9A-F]{4}\r\n");
}

// A killed program must not leave a core file behind in the test's directory.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
  UnitPort unit;
};

TEST_F(RuntimeTest, AMissingPortEndsWithItsReportAfterTheBanner) {
  ProgramRun run({"/nonexistent/port"});
  EXPECT_EQ(run.wait(), 0);
  std::string out = run.output();
  ASSERT_EQ(out.substr(0, start().size()), start());
  EXPECT_TRUE(std::regex_match(out.substr(start().size()), reportOf("Ger\x84t nicht verf\x81gbar")))
      << hex(out);
}

TEST_F(RuntimeTest, ALineThatFallsAwayWhileAReplyIsAwaitedEndsWithAChannelFailure) {
  ProgramRun run({unit.path()});
  run.type("5\r");
  unit.readLine();
  unit.send(kAck);
  unit.readLine();  // the query: the program now waits for the reply
  unit.unplug();
  EXPECT_EQ(run.wait(), 0);
  std::string out = run.output();
  std::string before = start() + std::string(kPrompt) + "5\r\n" + std::string(kAcknowledged) + "\r\n";
  ASSERT_EQ(out.substr(0, before.size()), before) << hex(out);
  EXPECT_TRUE(std::regex_match(out.substr(before.size()), reportOf("Ger\x84te-E/A-Fehler"))) << hex(out);
}

TEST_F(RuntimeTest, InputThatEndsInsideALineEndsWithFailure62) {
  ProgramRun run({unit.path()});
  run.type("12");
  run.closeInput();
  EXPECT_EQ(run.wait(), 0);
  std::string out = run.output();
  std::smatch found;
  EXPECT_TRUE(std::regex_search(out, found, reportOf("Eingabe nach Dateiende"))) << hex(out);
  EXPECT_EQ(found.suffix().str(), "");
  EXPECT_EQ(unit.readQuiet(200), "");
}

struct EndingCase {
  const char* name;
  int signal;  // sent during the one-second pause of a cycle; 0: none
  std::string typed;
  bool oneCycle;    // the unit answers one setpoint
  bool closeInput;  // after what was typed
  int status;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class EndingTest : public RuntimeTest, public ::testing::WithParamInterface<EndingCase> {};

// The exit status of every ending, in one table.
TEST_P(EndingTest, EndsWithItsExitStatus) {
  const EndingCase& c = GetParam();
  ProgramRun run({unit.path()});
  run.type(c.typed);
  if (c.closeInput) run.closeInput();
  if (c.oneCycle) {
    unit.readLine();
    unit.send(kAck);
    ASSERT_TRUE(run.waitForOutput(kAcknowledged));
    if (c.signal != 0) {
      kill(run.pid(), c.signal);
    } else {
      unit.readLine();
      unit.send("\00200000005 Z\003");
    }
  }
  EXPECT_EQ(run.wait(), c.status);
  // However the run ended, the line is free for the next start, though the
  // unit's side stays open.
  EXPECT_FALSE(unit.exclusive());
  if (c.signal != 0) {
    // A signal takes the way out without a report of its own.
    std::string out = run.output();
    EXPECT_EQ(out.substr(out.size() - kAcknowledged.size() - 2), std::string(kAcknowledged) + "\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndingTest,
    ::testing::Values(EndingCase{"normal", 0, "\r", false, false, 0},
                      EndingCase{"end_of_input_at_the_key_poll", 0, "5\r", true, true, 0},
                      EndingCase{"failure", 0, "12", false, true, 0},
                      EndingCase{"break", 0, "12\x03", false, false, 0},
                      EndingCase{"sigterm", SIGTERM, "5\r", true, false, 128 + SIGTERM},
                      EndingCase{"sighup", SIGHUP, "5\r", true, false, 128 + SIGHUP},
                      EndingCase{"sigint", SIGINT, "5\r", true, false, 128 + SIGINT},
                      EndingCase{"sigquit", SIGQUIT, "5\r", true, false, 128 + SIGQUIT},
                      EndingCase{"sigsegv", SIGSEGV, "5\r", true, false, 128 + SIGSEGV},
                      EndingCase{"sigabrt", SIGABRT, "5\r", true, false, 128 + SIGABRT},
                      EndingCase{"sigusr1", SIGUSR1, "5\r", true, false, 128 + SIGUSR1},
                      EndingCase{"sigrtmin", SIGRTMIN, "5\r", true, false, 128 + SIGRTMIN}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClosedStreamCase {
  const char* name;
  ClosedStreams closed;
  bool traced;
  std::string typed;   // then input ends
  std::string output;  // a pattern for all of standard output
};

void PrintTo(const ClosedStreamCase& c, std::ostream* out) { *out << c.name; }

class ClosedStreamTest : public RuntimeTest, public ::testing::WithParamInterface<ClosedStreamCase> {};

// A closed stream behaves as one redirected to /dev/null: input ends at the
// first prompt with failure 62, output is lost. Nothing meant for the screen
// or the keyboard may reach the unit or the trace in its place.
TEST_P(ClosedStreamTest, BehavesAsTheNullDevice) {
  const ClosedStreamCase& c = GetParam();
  char dir[] = "/tmp/mkq-closed-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string trace = std::string(dir) + "/trace.log";
  std::vector<std::string> args{unit.path()};
  if (c.traced) args.insert(args.begin(), {"--trace", trace});
  ProgramRun run(args, MKQ_PROGRAM, c.closed);
  run.type(c.typed);
  run.closeInput();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(std::regex_match(run.output(), std::regex(c.output))) << hex(run.output());
  EXPECT_EQ(hex(unit.readQuiet(200)), "");
  if (c.traced) {
    std::ifstream file(trace);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "");
  }
  std::remove(trace.c_str());
  rmdir(dir);
}

const std::string kEndOfInputAtFirstPrompt =
    " \r\n" + std::string(kBanner) + "\r\n" + std::string(kPrompt) +
    "\r\nEingabe nach Dateiende in Modul 807QMK   an Adresse [0-9A-F]{4}:[0-9A-F]{4}\r\n";

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedStreamTest,
    ::testing::Values(ClosedStreamCase{"input", {true, false}, false, "", kEndOfInputAtFirstPrompt},
                      ClosedStreamCase{"input_traced", {true, false}, true, "", kEndOfInputAtFirstPrompt},
                      ClosedStreamCase{"output", {false, true}, false, "\r", ""},
                      ClosedStreamCase{"output_traced", {false, true}, true, "\r", ""},
                      ClosedStreamCase{"both", {true, true}, false, "", ""},
                      ClosedStreamCase{"both_traced", {true, true}, true, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineRunTest, AnUnusableCommandLineTouchesNothingAndExitsWith2) {
  UnitPort unit;
  ProgramRun bad({"--frobnicate", unit.path()});
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_EQ(bad.output(), "");
  EXPECT_EQ(unit.readQuiet(100), "");

  ProgramRun untraceable({"--trace", "/nonexistent/dir/trace.log", unit.path()});
  EXPECT_EQ(untraceable.wait(), 2);
  EXPECT_EQ(untraceable.output(), "");

  ProgramRun help({"--help"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_EQ(help.output().rfind("Usage: ", 0), 0u) << help.output();
}

TEST(CommandLineRunTest, ATraceRecordsTheFramesOfTheRun) {
  UnitPort unit;
  char dir[] = "/tmp/mkq-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/trace.log";
  ProgramRun run({"--trace", path, unit.path()});
  run.type("7\r ");
  unit.readLine();
  unit.send("\x06");
  unit.readLine();
  unit.send("\00200000007 Z\003");
  EXPECT_EQ(run.wait(), 0);
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    lines.push_back(std::regex_replace(line, std::regex("^ *[0-9]+ ms"), "T ms"));
  const std::vector<std::string> expected = {
      "T ms  out  04 30 30 70 77 02 30 30 30 30 30 37 03 0D  |.00pw.000007..|",
      "T ms  in   06  |.|",
      "T ms  out  04 30 30 70 72 05 0D  |.00pr..|",
      "T ms  in   02 30 30 30 30 30 30 30 37 20 5A 03  |.00000007 Z.|",
  };
  EXPECT_EQ(lines, expected);
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace e2e
