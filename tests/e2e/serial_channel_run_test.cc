// The serial channel's failures as the whole program reports them, on
// redirected standard output, with the unit played by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/harness.h"

namespace e2e {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view kInUse =
    "Datei bereits ge\x94"
    "ffnet";
constexpr std::string_view kNoDevice = "Ger\x84t nicht verf\x81gbar";
constexpr std::string_view kIoFault = "Ger\x84te-E/A-Fehler";
constexpr std::string_view kDeviceFault = "Laufzeitfehler am Ger\x84t";

bool reports(ProgramRun& run, std::string_view text) { return run.output().find(text) != std::string::npos; }

double secondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

TEST(SerialChannelRun, ASecondInstanceOnTheSamePortGets55) {
  UnitPort unit;
  ProgramRun first({unit.path()});
  ASSERT_TRUE(first.waitForOutput(kPrompt)) << first.output();  // it holds the port now

  ProgramRun second({unit.path()});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(reports(second, kInUse)) << hex(second.output());

  // The first one goes on undisturbed.
  first.type("3\r");
  EXPECT_EQ(hex(unit.readLine()), hex("\00400pw\002000003\003\r"));
  first.closeInput();
  unit.send("\x06");
  unit.readLine();
  unit.send("\00200000003 Z\003");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(reports(first, kInUse));
}

TEST(SerialChannelRun, AMissingPortGets68) {
  ProgramRun run({"/dev/mkq-no-such-port"});
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(reports(run, kNoDevice)) << hex(run.output());
}

TEST(SerialChannelRun, AHungUpLineEndsTheWaitingReceiveWith57AtOnce) {
  UnitPort unit;
  ProgramRun run({unit.path()});
  run.type("1\r");
  unit.readLine();  // the setpoint; the program now waits for the acknowledgement
  auto unplugged = steady_clock::now();
  unit.unplug();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_LT(secondsSince(unplugged), 5.0);  // not the ten seconds of a silent unit
  EXPECT_TRUE(reports(run, kIoFault)) << hex(run.output());
}

TEST(SerialChannelRun, ASilentUnitEndsTheRunWith24AfterTenSeconds) {
  UnitPort unit;
  ProgramRun run({unit.path()});
  // Timed from before the setpoint is typed, so that the program's ten
  // seconds lie wholly inside what is measured, however late the test reads.
  auto typed = steady_clock::now();
  run.type("1\r");
  unit.readLine();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_GE(secondsSince(typed), 9.9);
  EXPECT_TRUE(reports(run, kDeviceFault)) << hex(run.output());
}

}  // namespace
}  // namespace e2e
