// Fault runs: the real program against units and inputs that misbehave.
// Each must end as a run ends (a report or the normal end), never hang or
// crash, with exit status 0, or the signal's status when one kills it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>

#include <signal.h>

#include "support/harness.h"

namespace e2e {
namespace {

using namespace std::string_literals;

const std::regex kReportLine("\r\n[^\r\n]+ in Modul 807QMK   an Adresse [0-9A-F]{4}:[0-9A-F]{4}\r\n$");

// Brings a run to the point where it waits for the reply.
void toTheReply(ProgramRun& run, UnitPort& unit) {
  run.type("1\r");
  unit.readLine();
  unit.send("\x06");
  unit.readLine();
}

TEST(FaultTest, AUnitFloodingWithoutETXEndsWithAReport) {
  UnitPort unit;
  ProgramRun run({unit.path()});
  toTheReply(run, unit);
  const std::string garbage(4096, '\x55');
  for (int i = 0; i < 200 && run.output().find(" an Adresse ") == std::string::npos; ++i) unit.send(garbage);
  EXPECT_EQ(run.wait(), 0);
  // As fast as it comes, the flood either overruns the receive queue (69)
  // or fills the text storage (14) first; either way a report ends the run.
  std::string out = run.output();
  EXPECT_TRUE(std::regex_search(out, kReportLine))
      << hex(out.substr(out.size() > 200 ? out.size() - 200 : 0));
  EXPECT_TRUE(out.find("\232berlauf des Kommunikationspuffers") != std::string::npos ||
              out.find("Platz f\x81r Zeichenkette nicht ausreichend") != std::string::npos);
}

TEST(FaultTest, AReplyOfNothingButControlBytesIsShownAsData) {
  UnitPort unit;
  ProgramRun run({unit.path()});
  toTheReply(run, unit);
  std::string controls;
  for (int b = 0; b < 32; ++b)
    if (b != 3) controls.push_back(static_cast<char>(b));
  unit.send(controls + "\x7f\x03");
  run.closeInput();
  EXPECT_EQ(run.wait(), 0);
  // ETX is left out of the run of controls, so positions 4 to 9 hold the
  // bytes 4 to 9; position 11 holds 11, no status letter, so the line stays
  // open, and the end-of-cycle poll meets the input's end: the normal end.
  std::string out = run.output();
  EXPECT_TRUE(out.ends_with("\r\nDekadenstand = : \x04\x05\x06\x07\x08\x09"s)) << hex(out);
}

TEST(FaultTest, RandomBinaryInputEndsEveryRun) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 random(seed);
    std::string input(4096, '\0');
    for (char& c : input) c = static_cast<char>(random());
    ProgramRun run({"--run", MKQ_PROGRAM}, MKQ_SIM);
    run.type(input);
    run.closeInput();
    EXPECT_EQ(run.wait(60000), 0) << "seed " << seed;
  }
}

struct SignalCase {
  int signal;
  int phase;  // 0 at the prompt, 1 awaiting the acknowledgement, 2 in the pause, 3 awaiting the reply
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << strsignal(c.signal) << " in phase " << c.phase;
}

// "TERM_InThePause": the signal and the phase it comes in.
std::string signalPhaseName(const ::testing::TestParamInfo<SignalCase>& info) {
  static constexpr const char* kPhases[] = {"AtThePrompt", "AwaitingTheAcknowledgement", "InThePause",
                                            "AwaitingTheReply"};
  return std::string(sigabbrev_np(info.param.signal)) + "_" + kPhases[info.param.phase];
}

class SignalPhaseTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalPhaseTest, EndsWithTheSignalsStatusInEveryPhase) {
  UnitPort unit;
  ProgramRun run({unit.path()});
  ASSERT_TRUE(run.waitForOutput(std::string(kPrompt)));
  int phase = GetParam().phase;
  if (phase >= 1) {
    run.type("1\r");
    unit.readLine();
  }
  if (phase >= 2) {
    unit.send("\x06");
    ASSERT_TRUE(run.waitForOutput(std::string(kAcknowledged)));
  }
  if (phase >= 3) unit.readLine();
  kill(run.pid(), GetParam().signal);
  EXPECT_EQ(run.wait(), 128 + GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Phases, SignalPhaseTest,
                         ::testing::Values(SignalCase{SIGTERM, 0}, SignalCase{SIGTERM, 1},
                                           SignalCase{SIGTERM, 2}, SignalCase{SIGTERM, 3},
                                           SignalCase{SIGHUP, 0}, SignalCase{SIGHUP, 1},
                                           SignalCase{SIGHUP, 2}, SignalCase{SIGHUP, 3}),
                         signalPhaseName);

TEST(FaultTest, CyclesRunAsUsualOnTwoCores) {
  UnitPort unit;
  ProgramRun run({"-c", "0,1", MKQ_PROGRAM, unit.path()}, "/usr/bin/taskset");
  for (int cycle = 0; cycle < 3; ++cycle) {
    run.type("42\rx");
    ASSERT_EQ(hex(unit.readLine()), hex("\00400pw\002000042\003\r"));
    unit.send("\x06");
    ASSERT_EQ(hex(unit.readLine()), hex("\00400pr\005\r"));
    unit.send("\00200000042 Z\003");
  }
  run.type("\r");
  EXPECT_EQ(run.wait(), 0);
  std::string out = run.output();
  std::size_t readings = 0;
  for (std::size_t at = 0; (at = out.find("Dekadenstand = : 000042 \r\n", at)) != std::string::npos; ++at)
    ++readings;
  EXPECT_EQ(readings, 3u) << out;
}

}  // namespace
}  // namespace e2e
