// A plan on several units at once, as a test bench runs it: `807qmk --plan
// PLAN DEVICE...` against simulated units of their own, each the right
// verdict, none held up by another, the records telling them apart, and
// every port given back however the run ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unique_fd.h"
#include "support/harness.h"
#include "support/patience.h"
#include "support/plan_scratch.h"
#include "support/text_files.h"
#include "support/tmux_session.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using mkq::testing::contentOf;
using mkq::testing::occurrences;

// The step lines of the output with `verdict` ("PASS"): not the table's rows.
std::size_t stepLinesWith(const std::string& out, const std::string& verdict) {
  std::istringstream lines(out);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);)
    count += line.rfind("unit ", 0) == 0 && line.find("  step ") != std::string::npos &&
             line.find("  " + verdict) != std::string::npos;
  return count;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string stepsOf(std::initializer_list<int> setpoints) {
  std::string steps;
  for (int setpoint : setpoints) steps += "[[step]]\nsetpoint = " + std::to_string(setpoint) + "\n";
  return steps;
}

class BenchPlanTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }
  std::string writePlan(const std::string& text) const { return scratch_.writePlan(text); }
  void expectValidJUnit() const { scratch_.expectValidJUnit(); }

  // A simulated unit of its own for each entry (its decade-sim options, the
  // fast motor added), each on a pseudo-terminal, or a network port where
  // the options say --rfc2217: the devices to name, in order.
  std::vector<std::string> startUnits(const std::vector<std::vector<std::string>>& units) {
    std::vector<std::string> devices;
    for (const std::vector<std::string>& options : units) {
      std::vector<std::string> args = {"--rate", "0", "--motor-ms", "5"};
      args.insert(args.end(), options.begin(), options.end());
      sims_.push_back(std::make_unique<ProgramRun>(args, MKQ_SIM));
      EXPECT_TRUE(sims_.back()->waitForOutput("\n")) << "decade-sim " << ::testing::PrintToString(options);
      std::string said = sims_.back()->output();
      devices.push_back(said.substr(0, said.find('\n')));
    }
    return devices;
  }

  std::vector<std::string> planArgs(const std::string& plan, const std::vector<std::string>& devices) const {
    std::vector<std::string> args = {"--plan",          plan,    "--junit-xml",
                                     path("junit.xml"), "--log", path("log.jsonl")};
    args.insert(args.end(), devices.begin(), devices.end());
    return args;
  }

  // Every object of the log, by the unit it names (from 1).
  std::map<int, std::vector<Json>> logByUnit() const {
    std::map<int, std::vector<Json>> units;
    std::istringstream lines(contentOf(path("log.jsonl")));
    for (std::string line; std::getline(lines, line);) {
      Json object = Json::parse(line);
      EXPECT_TRUE(object.contains("unit")) << line;
      units[object.value("unit", 0)].push_back(object);
    }
    return units;
  }

  PlanScratch scratch_;  // outlives the units, whose files are in it
  std::vector<std::unique_ptr<ProgramRun>> sims_;
};

// Four units, one three counts beyond the tolerance and one that never
// answers, one of the good ones on a device server: the right unit fails,
// the right one errs, the others pass, and the silent unit's ten seconds
// hold up nobody.
TEST_F(BenchPlanTest, FourUnitsGetTheirOwnVerdictsAndTheRecordsTellThemApart) {
  std::vector<std::string> devices = startUnits({{}, {"--rfc2217", "0"}, {"--offset", "5"}, {"--silent"}});
  ASSERT_EQ(devices.size(), 4u);
  ASSERT_EQ(devices[1].rfind("rfc2217://", 0), 0u) << devices[1];
  const std::string plan = writePlan("name = \"bench\"\n" + kQuickRules + stepsOf({100, 300}));
  const Clock::time_point start = Clock::now();
  std::vector<std::string> args = planArgs(plan, devices);
  args.insert(args.begin(), {"--trace", path("trace.txt")});
  ProgramRun run(args);
  run.closeInput();
  for (const char* last : {"unit 1  step 2/2", "unit 2  step 2/2", "unit 3  step 2/2"})
    ASSERT_TRUE(run.waitForOutput(last)) << run.output();
  const double othersDoneMs = msSince(start);
  EXPECT_EQ(run.wait(), 3) << run.output();
  const double silentDoneMs = msSince(start);
  // The silent unit is given up after the channel's ten seconds; the others
  // have long finished by then.
  EXPECT_GE(silentDoneMs, 10000);
  EXPECT_LT(othersDoneMs, 8000) << run.output();

  // Redirected: which unit is which, then a plain line per step and unit,
  // then the table and the bench's verdict.
  const std::string out = run.output();
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  for (std::size_t unit = 0; unit < devices.size(); ++unit)
    EXPECT_NE(out.find("unit " + std::to_string(unit + 1) + "  " + devices[unit] + "\n"), std::string::npos)
        << out;
  for (const char* line : {"unit 1  step 1/2  setpoint 000100  reading 000100  deviation +0 ",
                           "unit 2  step 2/2  setpoint 000300  reading 000300  deviation +0 ",
                           "unit 3  step 1/2  setpoint 000100  reading 000105  deviation +5 "})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_NE(out.find("FAIL  deviation +5 is outside the tolerance 2"), std::string::npos) << out;
  EXPECT_NE(
      out.find("unit 4  step 1/2  setpoint 000100  reading -       deviation -    settle -         ERROR  "
               "failure 24: Laufzeitfehler am Ger\xC3\xA4t"),
      std::string::npos)
      << out;
  EXPECT_EQ(occurrences(out, "unit 3  step "), 2u) << out;
  EXPECT_EQ(occurrences(out, "unit 4  step "), 1u) << "the failure ends that unit's run\n" << out;
  const std::string pad(devices[1].size() - devices[0].size(), ' ');
  EXPECT_NE(out.find("   1  " + devices[0] + pad + "    2/2     2         0     0      0  PASS\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("   2  " + devices[1] + "    2/2     2         0     0      0  PASS\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("   3  " + devices[2]), std::string::npos) << out;
  EXPECT_NE(out.find("2/2     0         0     2      0  FAIL\n"), std::string::npos) << out;
  EXPECT_NE(out.find("1/2     0         0     0      1  ERROR  failure 24: Laufzeitfehler am Ger\xC3\xA4t\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("verdict ERROR: bench on 4 units: 2 pass, 0 marginal, 1 fail, 1 error\n"),
            std::string::npos)
      << out;

  // The log: a run per unit, each object naming its unit; every reading is
  // its own unit's (the offset unit's alone are five counts off).
  std::map<int, std::vector<Json>> units = logByUnit();
  ASSERT_EQ(units.size(), 4u);
  const std::string bench = units[1].front()["bench"];
  std::vector<std::string> runs;
  for (int unit = 1; unit <= 4; ++unit) {
    const std::vector<Json>& objects = units[unit];
    ASSERT_GE(objects.size(), 3u) << unit;
    EXPECT_EQ(objects.front()["record"], "start");
    EXPECT_EQ(objects.front()["format"], 3);
    EXPECT_EQ(objects.back()["record"], "end");
    runs.push_back(objects.front()["run"]);
    for (const Json& object : objects) {
      EXPECT_EQ(object["run"], runs.back()) << object;
      EXPECT_EQ(object["device"], devices[static_cast<std::size_t>(unit - 1)]) << object;
      EXPECT_EQ(object["bench"], bench) << object;
      if (object["record"] != "step") continue;
      for (const Json& reading : object["readings"])
        EXPECT_EQ(reading["deviation"], unit == 3 ? 5 : 0) << "unit " << unit << ": " << object;
    }
  }
  EXPECT_NE(runs[0], runs[1]);
  EXPECT_EQ(units[1].back()["verdict"], "pass");
  EXPECT_EQ(units[2].back()["verdict"], "pass");
  EXPECT_EQ(units[3].back()["verdict"], "fail");
  EXPECT_EQ(units[4].back()["verdict"], "error");
  EXPECT_EQ(units[4].back()["failure"], 24);
  EXPECT_EQ(units[4].back()["steps"], 1);

  // The trace: each line marked with its unit, the offset unit's replies its own.
  std::istringstream trace(contentOf(path("trace.txt")));
  std::size_t offsetReplies = 0;
  for (std::string line; std::getline(trace, line);) {
    ASSERT_TRUE(line.rfind("unit ", 0) == 0) << line;
    if (line.find("00000105 Z") == std::string::npos) continue;
    EXPECT_EQ(line.rfind("unit 3  ", 0), 0u) << line;
    ++offsetReplies;
  }
  EXPECT_GT(offsetReplies, 0u);

  // JUnit: a suite per unit, named by its place (none has a serial) and
  // given the unit and its device as properties.
  std::string xml = contentOf(path("junit.xml"));
  EXPECT_EQ(occurrences(xml, "<testsuite "), 4u) << xml;
  EXPECT_NE(
      xml.find("<testsuite name=\"bench.unit 3\" tests=\"2\" failures=\"2\" errors=\"0\" skipped=\"0\""),
      std::string::npos)
      << xml;
  EXPECT_NE(
      xml.find("<testsuite name=\"bench.unit 4\" tests=\"2\" failures=\"0\" errors=\"1\" skipped=\"1\""),
      std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<property name=\"device\" value=\"" + devices[3] + "\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<property name=\"unit\" value=\"4\""), std::string::npos) << xml;
  EXPECT_EQ(occurrences(xml, "<error type=\"failure-24\""), 1u) << xml;
  expectValidJUnit();

  // The page of this log: the bench's verdict names the unit that failed
  // and the one that erred, and its tables give each unit a row of its own.
  auto [said, status] =
      shell(std::string(MKQ_REPORT) + " '" + path("log.jsonl") + "' -o '" + path("page.html") + "' 2>&1");
  EXPECT_EQ(status, 0) << said;
  const std::string page = contentOf(path("page.html"));
  EXPECT_NE(page.find("id=\"bench-1-verdict\">ERROR: unit 3 fail, unit 4 error</p>"), std::string::npos)
      << page;
  for (int unit = 1; unit <= 4; ++unit)
    EXPECT_NE(page.find("<tr data-unit=\"" + std::to_string(unit) + "\">"), std::string::npos) << unit;
}

// A port another process holds, a unit that hangs up during the run and
// one whose reply never ends end those three units with their failures
// (55, 57, 14: the endless reply, at a pace reception keeps up with, fills
// that unit's own text storage); the first runs its plan as if it were alone.
TEST_F(BenchPlanTest, AHeldPortAHangUpAndAnEndlessReplyEndOnlyTheirOwnUnits) {
  std::vector<std::string> devices = startUnits({{}, {}, {}, {"--no-etx", "--rate", "20000"}});
  ASSERT_EQ(devices.size(), 4u);
  mkq::UniqueFd holder(::open(devices[1].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const std::string plan = writePlan("name = \"held\"\n" + kQuickRules + stepsOf({100, 200, 300, 400}));
  ProgramRun run(planArgs(plan, devices));
  run.closeInput();
  ASSERT_TRUE(run.waitForOutput("unit 3  step 1/4")) << run.output();
  kill(sims_[2]->pid(), SIGKILL);  // the unit's end of the line is gone
  EXPECT_EQ(run.wait(), 3) << run.output();

  const std::string out = run.output();
  EXPECT_NE(out.find("unit 2  step 1/4  setpoint 000100  reading -"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR  failure 55: Datei bereits ge\xC3\xB6"
                     "ffnet"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ERROR  failure 57: Ger\xC3\xA4te-E/A-Fehler"), std::string::npos) << out;
  EXPECT_NE(
      out.find("unit 4  step 1/4  setpoint 000100  reading -       deviation -    settle -         ERROR  "
               "failure 14: Platz f\xC3\xBCr Zeichenkette nicht ausreichend"),
      std::string::npos)
      << out;
  EXPECT_EQ(occurrences(out, "unit 1  step "), 4u) << out;
  EXPECT_EQ(stepLinesWith(out, "PASS"), 5u) << "unit 1's four steps and unit 3's first, and nothing else\n"
                                            << out;

  std::map<int, std::vector<Json>> units = logByUnit();
  EXPECT_EQ(units[1].back()["verdict"], "pass");
  EXPECT_EQ(units[2].back()["failure"], 55);
  EXPECT_EQ(units[3].back()["failure"], 57);
  EXPECT_EQ(units[4].back()["failure"], 14);
  // Unit 1 kept its own pace: each step as long as one alone takes.
  for (const Json& object : units[1]) {
    if (object["record"] != "step") continue;
    EXPECT_LT(object["step_ms"].get<double>(), 3000) << object;
    EXPECT_EQ(object["verdict"], "pass") << object;
  }
  expectValidJUnit();
}

// SIGTERM stops every unit cleanly: each unit's step under way aborted, the
// log and the JUnit file whole, the exit status the signal's. The units are
// one decade-sim's, which hands the program their ports and the signal.
TEST_F(BenchPlanTest, SigtermStopsEveryUnitWithItsRecordsWhole) {
  const std::string plan = writePlan("name = \"stopped\"\n" + kQuickRules + stepsOf({100, 200, 300, 400}));
  std::vector<std::string> args = {"--units", "3", "--rate", "0", "--motor-ms", "5", "--run", MKQ_PROGRAM};
  std::vector<std::string> program = planArgs(plan, {});
  args.insert(args.end(), program.begin(), program.end());
  ProgramRun run(args, MKQ_SIM);
  run.closeInput();
  for (const char* first : {"unit 1  step 1/4", "unit 2  step 1/4", "unit 3  step 1/4"})
    ASSERT_TRUE(run.waitForOutput(first)) << run.output();
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.output();

  const std::string out = run.output();
  EXPECT_EQ(stepLinesWith(out, "ABORTED  stopped by signal 15 (SIGTERM)"), 3u) << "each unit's step\n" << out;
  EXPECT_EQ(occurrences(out, "2/4     1         0     0      0  ABORTED  stopped by signal 15 (SIGTERM)\n"),
            3u)
      << "each unit's row\n"
      << out;
  EXPECT_NE(out.find("verdict ABORTED: stopped on 3 units: 0 pass, 0 marginal, 0 fail, 0 error, 3 aborted\n"),
            std::string::npos)
      << out;
  std::map<int, std::vector<Json>> units = logByUnit();
  ASSERT_EQ(units.size(), 3u);
  for (auto& [unit, objects] : units) {
    EXPECT_EQ(objects.back()["record"], "end") << unit;
    EXPECT_EQ(objects.back()["end"], "signal") << unit;
    EXPECT_EQ(objects.back()["verdict"], "aborted") << unit;
  }
  std::string xml = contentOf(path("junit.xml"));
  EXPECT_EQ(occurrences(xml, "<property name=\"verdict\" value=\"aborted\""), 3u) << xml;
  expectValidJUnit();
}

// A signal that ends the process at once (here SIGUSR1) gives back every
// unit's port and writes every unit's end from the signal path.
TEST_F(BenchPlanTest, ASignalThatEndsTheProgramGivesBackEveryPortAndEndsEveryRun) {
  std::vector<std::unique_ptr<UnitPort>> ports;
  std::vector<std::string> devices;
  for (int i = 0; i < 3; ++i) {
    ports.push_back(std::make_unique<UnitPort>());
    devices.push_back(ports.back()->path());
  }
  const std::string plan = writePlan("name = \"killed\"\n" + kQuickRules + stepsOf({100, 200}));
  ProgramRun run(planArgs(plan, devices));
  run.closeInput();
  // Each unit has its setpoint frame and is held exclusively; none answers.
  for (auto& port : ports) {
    EXPECT_EQ(port->readLine(),
              "\x04"
              "00pw\x02"
              "000100\x03\r");
    EXPECT_TRUE(port->exclusive());
  }
  kill(run.pid(), SIGUSR1);
  EXPECT_EQ(run.wait(), 128 + SIGUSR1) << run.output();
  for (std::size_t unit = 0; unit < ports.size(); ++unit)
    EXPECT_FALSE(ports[unit]->exclusive()) << "unit " << unit + 1 << "'s port is free for the next start";

  std::map<int, std::vector<Json>> units = logByUnit();
  ASSERT_EQ(units.size(), 3u);
  for (auto& [unit, objects] : units) {
    ASSERT_EQ(objects.size(), 2u) << unit;
    const Json& end = objects.back();
    EXPECT_EQ(end["end"], "signal") << end;
    EXPECT_EQ(end["signal_name"], "SIGUSR1") << end;
    EXPECT_EQ(end["verdict"], "aborted") << end;
    EXPECT_EQ(end["steps"], 0) << end;
    EXPECT_EQ(end["planned"], 2) << end;
    EXPECT_EQ(end["device"], devices[static_cast<std::size_t>(unit - 1)]) << end;
    EXPECT_EQ(end["run"], objects.front()["run"]) << end;
  }
  EXPECT_NE(access(path("junit.xml").c_str(), F_OK), 0) << "never half a JUnit file";
}

// On a terminal: a line per unit, rewritten in place as the units go, a
// step that did not pass kept above them, the table in their place at the
// end; the terminal's settings as they were.
TEST_F(BenchPlanTest, OnATerminalEachUnitHasOneLineRewrittenInPlace) {
  std::vector<std::string> devices = startUnits({{}, {"--offset", "5"}, {}});
  const std::string plan = writePlan("name = \"shown\"\n" + kQuickRules + stepsOf({100, 200, 300}));
  std::string command = MKQ_PROGRAM " --plan " + plan;
  for (const std::string& device : devices) command += " " + device;
  TmuxSession pane(recording(command), 160, 20, "screen");
  // The failed step's line stays above the units' lines, which go on.
  ASSERT_GT(pane.waitForRow("unit 2  step 1/3  setpoint 000100  reading 000105  deviation +5"), 0)
      << pane.capture().shown();
  PaneCapture during = pane.capture();
  int rows = 0;
  for (const std::string& row : during.rows) rows += row.rfind("unit 1  " + devices[0], 0) == 0;
  EXPECT_EQ(rows, 1) << during.shown();
  EXPECT_EQ(during.rowWith("unit 1  step 1/3"), 0) << "a passing step's line is not kept\n" << during.shown();
  EXPECT_GT(during.rowWith("unit 2  " + devices[1] + " "), during.rowWith("unit 2  step 1/3"))
      << during.shown();

  EXPECT_EQ(recordedStatus(pane), 1);
  PaneCapture shown = pane.capture();
  EXPECT_EQ(shown.rowWith("so far"), 0) << "the units' lines gave way to the table\n" << shown.shown();
  const int heading = shown.rowWith("unit  device");
  ASSERT_GT(heading, 0) << shown.shown();
  EXPECT_EQ(shown.row(heading + 1).rfind("   1  " + devices[0], 0), 0u) << shown.shown();
  EXPECT_NE(shown.row(heading + 2).find("FAIL"), std::string::npos) << shown.shown();
  EXPECT_EQ(shown.row(heading + 4), "verdict FAIL: shown on 3 units: 2 pass, 0 marginal, 1 fail, 0 error")
      << shown.shown();
  std::string before = pane.waitForFile("before");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(pane.waitForFile("after"), before);
}

// A device named at length (a link such as /dev/serial/by-id/... makes) is
// shown whole once above the units' lines, which cut it in the middle so
// that each still takes one row of the terminal, as the table's rows do.
TEST_F(BenchPlanTest, ALongDeviceNameLeavesEveryRowOnOneRow) {
  std::vector<std::string> devices = startUnits({{}, {}});
  const std::string longName = path("usb-FTDI_FT232R_USB_UART_A9K1B2C3-if00-port0-" + std::string(60, 'x'));
  ASSERT_EQ(symlink(devices[1].c_str(), longName.c_str()), 0);
  const std::string plan = writePlan("name = \"long\"\n" + kQuickRules + stepsOf({100, 200}));
  constexpr int kColumns = 100;
  TmuxSession pane(recording(MKQ_PROGRAM " --plan " + plan + " " + devices[0] + " " + longName), kColumns, 30,
                   "screen");
  ASSERT_GT(pane.waitForRow("unit 2  /"), 0) << pane.capture().shown();
  EXPECT_EQ(recordedStatus(pane), 0);
  PaneCapture shown = pane.capture();
  // The name whole: its rows run on to the margin, one after the other.
  const int named = shown.rowWith("unit 2  " + longName.substr(0, kColumns - 8));
  ASSERT_GT(named, 0) << shown.shown();
  const int heading = shown.rowWith("unit  device");
  ASSERT_GT(heading, named) << shown.shown();
  EXPECT_EQ(shown.row(heading + 1).rfind("   1  " + devices[0], 0), 0u) << shown.shown();
  EXPECT_NE(shown.row(heading + 2).find("...xxxxxxxxxx"), std::string::npos) << shown.shown();
  EXPECT_NE(shown.row(heading + 2).find("PASS"), std::string::npos) << "the row did not wrap\n"
                                                                    << shown.shown();
  EXPECT_EQ(shown.row(heading + 3).rfind("verdict PASS: long on 2 units", 0), 0u) << shown.shown();
}

// Several devices are a plan's; and one port named twice is refused before
// either is touched.
TEST_F(BenchPlanTest, SeveralDevicesWithoutAPlanOrOnePortTwiceAreUsageErrors) {
  UnitPort first, second;
  const std::string plan = writePlan("name = \"twice\"\n" + stepsOf({1}));
  ASSERT_EQ(symlink(first.path().c_str(), path("port").c_str()), 0);
  struct Case {
    std::string args, says;
  };
  const Case cases[] = {
      {first.path() + " " + second.path(),
       "807qmk: only one device can be given, not also " + second.path() + "\nTry '807qmk --help'.\n"},
      {"--plan " + plan + " " + first.path() + " " + path("port"),
       "807qmk: " + first.path() + " and " + path("port") + " are one port; name each unit's port once\n"},
      // A device server's port under two names: its host's, its address,
      // the scheme in capitals. Looked up, never connected to.
      {"--plan " + plan + " rfc2217://127.0.0.1:7 rfc2217://localhost:7",
       "807qmk: rfc2217://127.0.0.1:7 and rfc2217://localhost:7 are one port; name each unit's port once\n"},
      {"--plan " + plan + " rfc2217://127.0.0.1:7 RFC2217://127.0.0.1:7",
       "807qmk: rfc2217://127.0.0.1:7 and RFC2217://127.0.0.1:7 are one port; name each unit's port once\n"},
  };
  for (const Case& c : cases) {
    auto [said, status] = shell(std::string(MKQ_PROGRAM) + " " + c.args + " 2>&1 </dev/null");
    EXPECT_EQ(status, 2) << said;
    EXPECT_EQ(said, c.says);
  }
  EXPECT_EQ(first.readQuiet(100), "") << "the port was used";
  EXPECT_EQ(second.readQuiet(100), "") << "the port was used";
}

}  // namespace
}  // namespace e2e
