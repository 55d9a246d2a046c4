// The program when the system is short of what a run needs, or stops it in
// the middle of a reply: descriptors and threads that cannot be had end the
// run at once with failure 7 and the usual report; a stop costs the unit
// none of its time. The report, the line on standard error, the exit status
// and the terminal are what the operator sees of it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/sanitizers.h"
#include "support/tmux_session.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kOutOfMemory = "Speicherkapazit\x84t reicht nicht aus in Modul 807QMK   an Adresse ";
const std::string kDeviceTimeout = "Laufzeitfehler am Ger\x84t";
const std::string kReading = "Dekadenstand = : ";

using Outcome = SeparateStreams;

// `script` run by sh with `input` on standard input.
Outcome runScript(const std::string& script, const std::string& input) {
  return runSeparately({"/bin/sh", "-c", script}, input);
}

// With fewer descriptors than a run needs, wherever the limit falls, the run
// either goes as usual or ends at once with 7; the channel's own shortage
// names the device and the system's reason. Never a time-out of the unit, a
// missing device, an internal fault, or a run that hangs.
TEST(HoldUpTest, TooFewDescriptorsEndTheRunAtOnceWith7OrLeaveItWhole) {
  if (mkq::testing::kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  bool channelShort = false;
  bool wholeRun = false;
  for (int limit = 4; limit <= 14; ++limit) {
    // The limit is the program's alone; the unit's port is its last argument.
    std::string script =
        MKQ_SIM " --run sh -c 'ulimit -n " + std::to_string(limit) + "; exec " MKQ_PROGRAM " \"$0\"'";
    Outcome run = runScript(script, "42\r ");
    std::string shown = "ulimit -n " + std::to_string(limit) + ": " + hex(run.out) + " / " + run.err;
    // Too few for the loader, with what the test's own runner leaves open.
    if (run.status == 127 && run.err.find("error while loading shared libraries") != std::string::npos)
      continue;
    EXPECT_EQ(run.status, 0) << shown;
    EXPECT_LT(run.took, 5s) << shown;
    EXPECT_EQ(run.out.find(kDeviceTimeout), std::string::npos) << shown;
    EXPECT_EQ(run.err.find("failure 68"), std::string::npos) << shown;
    EXPECT_EQ(run.err.find("failure 51"), std::string::npos) << shown;
    if (run.out.find(kReading) != std::string::npos) {
      wholeRun = true;
      continue;
    }
    EXPECT_NE(run.out.find(kOutOfMemory), std::string::npos) << shown;
    if (run.err.find("failure 7 (out of memory): /dev/pts/") != std::string::npos &&
        run.err.find("Too many open files") != std::string::npos)
      channelShort = true;
  }
  EXPECT_TRUE(channelShort) << "no limit fell on the channel's descriptors";
  EXPECT_TRUE(wholeRun) << "no limit left enough for a run";
}

// A thread the system will not start: one process per user for a plain
// user, or a stack too large for any thread to get.
TEST(HoldUpTest, AThreadThatCannotBeStartedIsFailure7WithTheUsualReport) {
  UnitPort unit;
  ASSERT_EQ(::chmod(unit.path().c_str(), 0666), 0);  // for the plain user
  // Root is not held to the limit of processes, so as root the run drops
  // to an unprivileged user first. (The leak check at the end of a checked
  // build needs a thread too.)
  const std::string plainUser = ::getuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const std::string program = ::getuid() == 0 ? programForAnyone() : std::string(MKQ_PROGRAM);
  const std::pair<const char*, std::string> cases[] = {
      {"one process for a plain user",
       "ASAN_OPTIONS=detect_leaks=0 exec " + plainUser + "prlimit --nproc=1 " + program + " "},
      {"a stack no thread can have", "ulimit -s 1000000000; exec " MKQ_PROGRAM " "},
  };
  for (const auto& [what, script] : cases) {
    Outcome run = runScript(script + unit.path(), "42\r");
    std::string shown = std::string(what) + ": " + hex(run.out) + " / " + run.err;
    EXPECT_EQ(run.status, 0) << shown;
    EXPECT_NE(run.out.find("\r\n" + kOutOfMemory), std::string::npos) << shown;
    EXPECT_EQ(run.err, "807qmk: failure 7 (out of memory): " + unit.path() +
                           ": no thread could be started for the line (a limit of processes or memory)\n")
        << what;
    EXPECT_EQ(unit.readQuiet(100), "") << what;  // nothing was sent
  }
}

// The same on the operator's terminal: the report, the key prompt, and the
// terminal given back as it was.
TEST(HoldUpTest, AThreadThatCannotBeStartedGivesTheTerminalBack) {
  UnitPort unit;
  TmuxSession pane(recording("sh -c 'ulimit -s 1000000000; exec " MKQ_PROGRAM " " + unit.path() + "'"), 80,
                   25, "screen");
  ASSERT_GT(pane.waitForRow("Speicherkapazit\xC3\xA4t reicht nicht aus in Modul 807QMK"), 0)
      << pane.capture().shown();
  ASSERT_GT(pane.waitForRow("Beliebige Taste zum Fortsetzen dr\xC3\xBC"
                            "cken"),
            0)
      << pane.capture().shown();
  pane.type("x");
  EXPECT_EQ(recordedStatus(pane), 0);
  std::string before = pane.waitForFile("before");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(pane.waitForFile("after"), before);
  EXPECT_EQ(pane.waitForFile("leftover"), "");
}

// The program that decade-sim started, found among its children.
pid_t childOf(pid_t parent) {
  for (int tries = 0; tries < 1000; ++tries) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                           "/children");
    pid_t child = 0;
    if (children >> child && child > 0) return child;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Stopped as the reply begins, and continued only after the whole of it has
// come and longer than the unit's ten seconds of silence: the reply is all
// there, and it is shown.
TEST(HoldUpTest, AStopDuringTheReplyCostsTheUnitNoneOfItsTime) {
  ProgramRun sim({"--rate", "2", "--run", MKQ_PROGRAM}, MKQ_SIM);  // two bytes a second
  pid_t program = childOf(sim.pid());
  ASSERT_GT(program, 0);
  ASSERT_TRUE(sim.waitForOutput(" Eingabe des Sollwertes der Dekade : "));
  sim.type("42\r");
  std::this_thread::sleep_for(1500ms);  // the acknowledgement, the pause: the query goes out
  ASSERT_EQ(kill(program, SIGSTOP), 0);
  std::this_thread::sleep_for(15s);  // the reply's 13 bytes take 6.5 s
  ASSERT_EQ(kill(program, SIGCONT), 0);
  EXPECT_TRUE(sim.waitForOutput(kReading)) << hex(sim.output());
  sim.type(" ");
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_EQ(sim.output().find(kDeviceTimeout), std::string::npos) << hex(sim.output());
}

}  // namespace
}  // namespace e2e
