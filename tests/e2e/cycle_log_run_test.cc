// The cycle log of whole-program runs against the simulated unit and its
// faults: every line parses, and each field holds what crossed the line.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/harness.h"
#include "support/patience.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;

std::string bytesOf(const Json& hex) {
  std::string text = hex.get<std::string>(), bytes;
  for (std::size_t i = 0; i < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

class CycleLogRunTest : public ::testing::Test {
 protected:
  std::string path_ = ::testing::TempDir() + "e2e_cycle_log_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl";
  void TearDown() override { std::remove(path_.c_str()); }

  // Every line of the log, parsed; a line that does not parse fails the test.
  std::vector<Json> records() {
    std::ifstream in(path_);
    std::vector<Json> parsed;
    for (std::string line; std::getline(in, line);) {
      constexpr bool kAllowExceptions = false;  // a bad line is a discarded value
      Json object = Json::parse(line, nullptr, kAllowExceptions);
      EXPECT_FALSE(object.is_discarded()) << line;
      parsed.push_back(object);
    }
    return parsed;
  }

  // The run against decade-sim with `options`, typed `input`; the log's objects.
  std::vector<Json> simRun(std::vector<std::string> options, const std::string& input,
                           int timeoutMs = mkq::testing::kPatienceMs) {
    options.insert(options.end(), {"--run", MKQ_PROGRAM, "--log", path_});
    ProgramRun run(options, MKQ_SIM);
    run.type(input);
    run.closeInput();
    EXPECT_EQ(run.wait(timeoutMs), 0);
    output_ = run.output();
    return records();
  }

  std::string output_;
};

// One run's shape: a start, its cycles, an end, all under one run's name.
void expectOneRun(const std::vector<Json>& log, std::size_t cycles) {
  ASSERT_EQ(log.size(), cycles + 2);
  EXPECT_EQ(log.front()["record"], "start");
  EXPECT_EQ(log.front()["format"], 1);
  EXPECT_EQ(log.front()["device"].get<std::string>().rfind("/dev/pts/", 0), 0u);
  EXPECT_FALSE(log.front()["version"].get<std::string>().empty());
  for (std::size_t i = 1; i <= cycles; ++i) {
    EXPECT_EQ(log[i]["record"], "cycle");
    EXPECT_EQ(log[i]["cycle"], static_cast<int>(i));
  }
  EXPECT_EQ(log.back()["record"], "end");
  EXPECT_EQ(log.back()["cycles"], static_cast<int>(cycles));
  for (const Json& object : log) EXPECT_EQ(object["run"], log.front()["run"]);
}

TEST_F(CycleLogRunTest, ACycleRecordsWhatWentOutAndCameBack) {
  std::vector<Json> log = simRun({"--status", "C"}, "42\r ");
  expectOneRun(log, 1);
  const Json& cycle = log[1];
  EXPECT_EQ(cycle["setpoint"], "000042");
  EXPECT_EQ(cycle["setpoint_hex"], "303030303432");
  EXPECT_EQ(cycle["ack"], true);
  EXPECT_EQ(cycle["ack_byte_hex"], "06");
  std::string reply = bytesOf(cycle["reply_hex"]);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(reply.back(), '\x03');
  EXPECT_EQ(bytesOf(cycle["reading_hex"]), reply.substr(3, 6));
  EXPECT_EQ(cycle["status_letter"], "C");
  EXPECT_EQ(cycle["status_text"], " Fehler beim Motor");
  // The reading in the log is the one on the screen.
  EXPECT_NE(output_.find("Dekadenstand = : " + reply.substr(3, 6) + " Fehler beim Motor"), std::string::npos);
  // Broad bounds only: the pause is a second, the steps fit in the cycle.
  double pause = cycle["pause_ms"], ack = cycle["ack_ms"], answer = cycle["reply_ms"],
         whole = cycle["cycle_ms"];
  EXPECT_GE(pause, 980.0);
  EXPECT_LT(pause, 5000.0);
  EXPECT_GE(ack, 0.0);
  EXPECT_GT(answer, 0.0);
  EXPECT_GE(whole, ack + pause + answer);
  EXPECT_EQ(log.back()["end"], "normal");
}

TEST_F(CycleLogRunTest, ARefusedSetpointAndAStrayByteAreRecordedAsTheyCame) {
  std::vector<Json> log = simRun({"--nak", "--extra-byte", "41"}, "42\rx7\r\r");
  expectOneRun(log, 2);
  for (int i : {1, 2}) {
    EXPECT_EQ(log[i]["ack"], false);
    EXPECT_EQ(log[i]["ack_byte_hex"], "15");
    // The byte after the refusal is the first of the reply.
    EXPECT_EQ(bytesOf(log[i]["reply_hex"]).substr(0, 2), "A\x02");
  }
  EXPECT_EQ(log[2]["setpoint"], "000007");
}

TEST_F(CycleLogRunTest, EachWayARunEndsIsRecorded) {
  struct Case {
    std::vector<std::string> options;
    std::string input;
    std::size_t cycles;
    std::string end;
  };
  const Case cases[] = {
      {{}, "42\rx12\x03", 1, "break"},
      {{}, "42\r", 1, "end-of-input"},
      {{"--status", "a"}, "42\r", 1, "end-of-input"},
  };
  for (const Case& c : cases) {
    std::remove(path_.c_str());
    std::vector<Json> log = simRun(c.options, c.input);
    SCOPED_TRACE(hex(c.input));
    expectOneRun(log, c.cycles);
    EXPECT_EQ(log.back()["end"], c.end);
  }
}

TEST_F(CycleLogRunTest, ASilentUnitEndsWithFailure24AndItsText) {
  std::vector<Json> log = simRun({"--silent"}, "42\r", 30000);
  expectOneRun(log, 0);
  EXPECT_EQ(log.back()["end"], "failure");
  EXPECT_EQ(log.back()["failure"], 24);
  EXPECT_EQ(log.back()["failure_text"], "Laufzeitfehler am Ger\u00E4t");
  EXPECT_EQ(bytesOf(log.back()["failure_text_hex"]), "Laufzeitfehler am Ger\x84t");
}

// Every signal that ends the process is named; SIGXFSZ sent from outside
// too (only the writer's own file-size overflow is taken as a write error).
TEST_F(CycleLogRunTest, ASignalEndsTheLogWithItsName) {
  const std::pair<int, std::string> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGXFSZ, "SIGXFSZ"}, {SIGUSR1, "SIGUSR1"}, {SIGRTMIN + 3, "SIGRTMIN+3"}};
  UnitPort unit;
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    std::remove(path_.c_str());
    ProgramRun run({"--log", path_, unit.path()});
    run.type("42\r");
    ASSERT_EQ(unit.readLine(), "\00400pw\002000042\003\r");
    unit.send("\x06");
    ASSERT_EQ(unit.readLine(), "\00400pr\005\r");
    unit.send("\00200000042 Z\003");
    ASSERT_TRUE(run.waitForOutput("Dekadenstand = : 000042 \r\n")) << hex(run.output());
    // Killed once the cycle's record is in the file.
    for (int i = 0; i < mkq::testing::kPatienceMs / 10 && records().size() < 2; ++i) usleep(10000);
    kill(run.pid(), signal);
    EXPECT_EQ(run.wait(), 128 + signal);
    std::vector<Json> log = records();
    expectOneRun(log, 1);
    EXPECT_EQ(log.back()["end"], "signal");
    EXPECT_EQ(log.back()["signal"], signal);
    EXPECT_EQ(log.back()["signal_name"], name);
    EXPECT_EQ(bytesOf(log[1]["reply_hex"]), "\00200000042 Z\003");
  }
}

// A signal just after the start: what reaches the log is the start, then
// the end, never the end before the start, however the two race.
TEST_F(CycleLogRunTest, ASignalRightAfterTheStartEndsTheLogAfterItsStart) {
  UnitPort unit;
  int ended = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("a SIGTERM " + std::to_string(1 + i % 9) + " ms after the start");
    std::remove(path_.c_str());
    ProgramRun run({"--log", path_, unit.path()});
    usleep(static_cast<useconds_t>(1000 * (1 + i % 9)));
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), 128 + SIGTERM);
    std::vector<Json> log = records();
    if (log.empty()) continue;  // the signal came before the run began
    EXPECT_EQ(log.front()["record"], "start");
    if (log.size() < 2) continue;
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["record"], "end");
    EXPECT_EQ(log[1]["run"], log[0]["run"]);
    ++ended;
  }
  // Not a bound on timing: only that some runs were ended in the log at all.
  RecordProperty("runs_with_an_end", ended);
}

TEST_F(CycleLogRunTest, ALogThatCannotBeOpenedIsAUsageErrorBeforeAnythingIsTouched) {
  UnitPort unit;
  ProgramRun run({"--log", "/nonexistent-dir/run.jsonl", unit.path()});
  EXPECT_EQ(run.wait(), 2);
  EXPECT_EQ(run.output(), "");
  EXPECT_EQ(unit.readQuiet(100), "");
}

TEST_F(CycleLogRunTest, AFullDiskCostsTheRunNothingAndIsSaidOnceAtTheEnd) {
  std::string errors = path_ + ".err", out = path_ + ".out";
  std::string command = "printf '42\\r ' | " + std::string(MKQ_SIM) + " --run " + MKQ_PROGRAM +
                        " --log /dev/full >" + out + " 2>" + errors;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream err(errors), shown(out);
  std::string said((std::istreambuf_iterator<char>(err)), {});
  std::string screen((std::istreambuf_iterator<char>(shown)), {});
  std::remove(errors.c_str());
  std::remove(out.c_str());
  EXPECT_NE(screen.find("Dekadenstand = : 0000"), std::string::npos) << screen;
  EXPECT_EQ(said, "807qmk: the log file /dev/full was given up: No space left on device\n");
}

// The trace is written the same way, and given up the same way.
TEST_F(CycleLogRunTest, AFullDiskUnderTheTraceIsSaidTooAndBeforeTheLog) {
  std::string errors = path_ + ".err";
  std::string command = "printf '42\\r ' | " + std::string(MKQ_SIM) + " --run " + MKQ_PROGRAM +
                        " --trace /dev/full --log /dev/full >/dev/null 2>" + errors;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream err(errors);
  std::string said((std::istreambuf_iterator<char>(err)), {});
  std::remove(errors.c_str());
  std::string program = "807qmk";
  EXPECT_EQ(said, program + ": the trace file /dev/full was given up: No space left on device\n" + program +
                      ": the log file /dev/full was given up: No space left on device\n");
}

}  // namespace
}  // namespace e2e
