#include "records/cycle_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cycle_log_format.h"

namespace mkq {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;

const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

std::string allBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

CycleRecord sampleRecord() {
  CycleRecord record;
  record.number = 3;
  record.start = std::chrono::system_clock::now();
  record.setpoint = "000042";
  record.acknowledged = false;
  record.acknowledgement = "\x15";
  record.reply = allBytes();
  record.reading = "0\x9A<\"\\\x7F";
  record.statusLetter = "\x00"s;
  record.acknowledgementMs = 1.23456;
  record.pauseMs = 1000.0004;
  record.replyMs = 12.5;
  record.cycleMs = 1014.9;
  return record;
}

std::string bytesOf(const Json& hex) {
  std::string text = hex.get<std::string>(), bytes;
  for (std::size_t i = 0; i < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CycleLogTest, ACycleLineIsOneJsonObjectThatGivesEveryByteBack) {
  std::string line = CycleLog::cycleLine("7-1", sampleRecord());
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line only";
  for (unsigned char c : line.substr(0, line.size() - 1)) EXPECT_GE(c, 0x20) << "no raw control byte";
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
  EXPECT_EQ(bytesOf(object["reading_hex"]), "0\x9A<\"\\\x7F");
  EXPECT_EQ(object["status_letter"], "\x00"s);
  EXPECT_TRUE(object["status_text"].is_null());
  EXPECT_TRUE(object["status_text_hex"].is_null());
  std::string reply = object["reply"].get<std::string>();
  EXPECT_EQ(reply.substr(0, 32), allBytes().substr(0, 32));
  EXPECT_NE(reply.find("\u00C7\u00FC\u00E9"), std::string::npos) << "bytes 0x80 on as their glyphs";
  EXPECT_DOUBLE_EQ(object["ack_ms"].get<double>(), 1.235);
  EXPECT_DOUBLE_EQ(object["pause_ms"].get<double>(), 1000.0);
}

TEST(CycleLogTest, StartAndEndLinesNameTheRunAndHowItEnded) {
  auto now = std::chrono::system_clock::now();
  Json start = Json::parse(CycleLog::startLine("9-5", now, "/dev/pts/\xFF", "1.2.3"));
  EXPECT_EQ(start["record"], "start");
  EXPECT_EQ(start["format"], cycle_log::kFormat);
  EXPECT_EQ(start["version"], "1.2.3");
  EXPECT_EQ(bytesOf(start["device_hex"]), "/dev/pts/\xFF");
  EXPECT_TRUE(std::regex_match(start["time"].get<std::string>(), kIsoTime));

  Json failure = Json::parse(
      CycleLog::endLine("9-5", now, 4, RunEnd{RunEnding::failure, 24, "Laufzeitfehler am Ger\x84t"}));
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
    Json end = Json::parse(CycleLog::endLine("9-5", now, 0, RunEnd{kind, 0, {}}));
    EXPECT_EQ(end["end"], name);
    EXPECT_FALSE(end.contains("failure")) << name;
    EXPECT_FALSE(end.contains("failure_text")) << name;
  }
  Json startUp = Json::parse(CycleLog::endLine(
      "9-5", now, 0, RunEnd{RunEnding::startUpFailure, 0, "Speicherkapazit\x84t reicht nicht aus"}));
  EXPECT_EQ(startUp["end"], "start-up-failure");
  EXPECT_FALSE(startUp.contains("failure"));
  EXPECT_EQ(startUp["failure_text"], "Speicherkapazit\u00E4t reicht nicht aus");
}

// A step of a plan that settled after two readings: the frames as they
// went, two readings, the second on the setpoint.
StepRecord sampleStep() {
  StepRecord record;
  record.step.number = 4;
  record.step.planStep = 2;
  record.step.repeat = 1;
  record.step.pass = SweepDirection::down;
  record.step.name = "range";
  record.step.rules.settleTimeoutMs = 5000;
  record.setpoint = "000300";
  record.start = std::chrono::system_clock::now();
  record.toleranceCounts = 2;
  record.acknowledgementReceived = true;
  record.acknowledged = true;
  record.acknowledgement = "\x06";
  record.acknowledgedAtMs = 1.5;
  record.frames = {{0.25, true,
                    "\x04"
                    "00pw\x02"
                    "000300\x03\r"},
                   {1.5, false, "\x06"},
                   {1001.5, true,
                    "\x04"
                    "00pr\x05\r"},
                   {1013.5, false,
                    "\x02"
                    "00000303 Z\x03"},
                   {1201.5, true,
                    "\x04"
                    "00pr\x05\r"},
                   {1214, false,
                    "\x02"
                    "00000300 Z\x03"}};
  record.readings = {{1012,
                      "\x02"
                      "00000303 Z\x03",
                      "000303", "Z", 3, false, false},
                     {1212.5,
                      "\x02"
                      "00000300 Z\x03",
                      "000300", "Z", 0, true, true}};
  record.settleMs = 1212.5;
  record.exactMs = 1212.5;
  record.deviation = 0;
  record.durationMs = 1214.25;
  return record;
}

TEST(CycleLogTest, APlansRunIsWrittenInFormatTwoWithItsPlanStepsAndVerdict) {
  auto now = std::chrono::system_clock::now();
  PlanStart plan{
      "acceptance", "plans/a\xFF.toml", std::string(64, 'a'), 20, {{"serial", "A17"}, {"bay", "\xFE"}}};
  std::string startText = CycleLog::planStartLine("9-6", now, "/dev/pts/2", "1.2.3", plan);
  Json start = Json::parse(startText);
  EXPECT_EQ(start["format"], cycle_log::kPlanFormat);
  EXPECT_EQ(start["plan"]["name"], "acceptance");
  EXPECT_EQ(bytesOf(start["plan"]["file_hex"]), "plans/a\xFF.toml");
  EXPECT_EQ(start["plan"]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(start["plan"]["steps"], 20);
  EXPECT_EQ(start["meta"]["serial"], "A17");
  EXPECT_EQ(bytesOf(start["meta_hex"]["bay"]), "\xFE");
  EXPECT_LT(startText.find("\"serial\""), startText.find("\"bay\"")) << "in the order given";

  std::string line = CycleLog::stepLine("9-6", sampleStep());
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
  EXPECT_EQ(bytesOf(step["readings"][1]["reply_hex"]),
            "\x02"
            "00000300 Z\x03");
  EXPECT_DOUBLE_EQ(step["settle_ms"].get<double>(), 1212.5);
  EXPECT_DOUBLE_EQ(step["exact_ms"].get<double>(), 1212.5);
  EXPECT_EQ(step["deviation"], 0);
  EXPECT_EQ(step["status_text"], " ") << "what the dialogue shows behind Z";
  EXPECT_EQ(step["verdict"], "pass");
  EXPECT_EQ(step["reason"], "within-tolerance");
  EXPECT_EQ(step["reason_text"], "on the setpoint");
  EXPECT_FALSE(step.contains("failure"));

  // A step the channel failed in: no acknowledgement, no reading.
  StepRecord failed = sampleStep();
  failed.acknowledgementReceived = false;
  failed.acknowledged = false;
  failed.acknowledgement.clear();
  failed.frames.resize(1);
  failed.readings.clear();
  failed.settleMs.reset();
  failed.exactMs.reset();
  failed.deviation.reset();
  failed.verdict = Verdict::error;
  failed.reason = StepReason::failure;
  failed.failure = FailureNumber::deviceTimeout;
  Json error = Json::parse(CycleLog::stepLine("9-6", failed));
  for (const char* none : {"ack", "ack_byte", "ack_byte_hex", "ack_ms", "pause_ms", "reply_ms", "settle_ms",
                           "exact_ms", "deviation", "status_text"})
    EXPECT_TRUE(error[none].is_null()) << none;
  EXPECT_EQ(error["verdict"], "error");
  EXPECT_EQ(error["failure"], 24);
  EXPECT_EQ(error["failure_text"], "Laufzeitfehler am Ger\u00E4t");

  Json end = Json::parse(CycleLog::planEndLine(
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
  Json failure = Json::parse(CycleLog::planEndLine(
      "9-6", now,
      PlanEnd{Verdict::error, 1, 20, failureAt(FailureNumber::deviceTimeout, Module::serial), 0, ""}));
  EXPECT_EQ(failure["end"], "failure");
  EXPECT_EQ(failure["failure"], 24);
  EXPECT_FALSE(failure.contains("lost"));
}

TEST(CycleLogTest, TheTimeHasMillisecondsAndTheOffsetOfTheLocalZone) {
  // 2026-03-01 12:34:56.789 UTC, in a zone one hour east and one west.
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772368496789LL));
  const char* saved = std::getenv("TZ");
  std::string old = saved ? saved : "";
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(CycleLog::isoTime(when), "2026-03-01T13:34:56.789+01:00");
  setenv("TZ", "<-0330>3:30", 1);
  tzset();
  EXPECT_EQ(CycleLog::isoTime(when), "2026-03-01T09:04:56.789-03:30");
  if (saved)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

class CycleLogFileTest : public ::testing::Test {
 protected:
  std::string path_ = ::testing::TempDir() + "cycle_log_test_" + std::to_string(::getpid()) + ".jsonl";
  void TearDown() override { std::remove(path_.c_str()); }
};

TEST_F(CycleLogFileTest, AppendsOneLinePerObjectAndOnlyTheFirstEndCounts) {
  { std::ofstream(path_) << "{\"earlier\":true}\n"; }
  auto log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  log->started("/dev/pts/1", "0.1.0");
  log->cycle(sampleRecord());
  log->cycle(sampleRecord());
  log->ended(RunEnd{RunEnding::interruption, 0, {}});
  log->ended(RunEnd{RunEnding::normal, 0, {}});
  writeSignalEndNow(SIGTERM);  // the run has ended: a late signal adds nothing
  EXPECT_EQ(log->finish(), "");

  std::vector<std::string> lines = linesOf(path_);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "{\"earlier\":true}");
  std::vector<std::string> records;
  for (std::size_t i = 1; i < lines.size(); ++i) records.push_back(Json::parse(lines[i])["record"]);
  EXPECT_EQ(records, (std::vector<std::string>{"start", "cycle", "cycle", "end"}));
  Json end = Json::parse(lines[4]);
  EXPECT_EQ(end["end"], "break");
  EXPECT_EQ(end["cycles"], 2);
  EXPECT_EQ(end["run"], Json::parse(lines[1])["run"]);
}

TEST_F(CycleLogFileTest, ASignalWritesItsEndAtOnce) {
  auto log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  log->started("/dev/pts/1", "0.1.0");
  log->cycle(sampleRecord());
  writeSignalEndNow(SIGHUP);
  log->ended(RunEnd{RunEnding::normal, 0, {}});
  EXPECT_EQ(log->finish(), "");

  std::vector<Json> ends;
  std::string run;
  for (const std::string& line : linesOf(path_)) {
    Json object = Json::parse(line);  // the handler's line parses like the others
    if (object["record"] == "start") run = object["run"];
    if (object["record"] == "end") ends.push_back(object);
  }
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["end"], "signal");
  EXPECT_EQ(ends[0]["signal"], SIGHUP);
  EXPECT_EQ(ends[0]["signal_name"], "SIGHUP");
  EXPECT_EQ(ends[0]["cycles"], 1);
  EXPECT_EQ(ends[0]["run"], run);
  std::string time = ends[0]["time"];
  EXPECT_TRUE(std::regex_match(time, kIsoTime)) << time;
  EXPECT_EQ(time.substr(0, 15), CycleLog::isoTime(std::chrono::system_clock::now()).substr(0, 15));
}

// A signal that comes while lines still wait in the queue: its end comes
// after all of them, as the signal came after them.
TEST_F(CycleLogFileTest, ASignalsEndComesAfterEveryLineQueuedBeforeIt) {
  auto log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->started("/dev/pts/1", "0.1.0"));
  constexpr int kCycles = 300;  // far more than the writer takes before the signal
  for (int i = 0; i < kCycles; ++i) log->cycle(sampleRecord());
  writeSignalEndNow(SIGTERM);
  log->cycle(sampleRecord());  // after the signal: not taken
  EXPECT_EQ(log->finish(), "");

  std::vector<std::string> records;
  for (const std::string& line : linesOf(path_)) records.push_back(Json::parse(line)["record"]);
  ASSERT_EQ(records.size(), kCycles + 2u);
  EXPECT_EQ(records.front(), "start");
  EXPECT_EQ(std::count(records.begin(), records.end(), "cycle"), kCycles);
  EXPECT_EQ(records.back(), "end");
  EXPECT_EQ(Json::parse(linesOf(path_).back())["cycles"], kCycles);
}

// Every signal that ends a run is named, the real-time ones from SIGRTMIN.
TEST_F(CycleLogFileTest, EverySignalIsNamedInTheEnd) {
  const std::pair<int, std::string> signals[] = {
      {SIGTERM, "SIGTERM"},
      {SIGUSR1, "SIGUSR1"},
      {SIGALRM, "SIGALRM"},
      {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"},
      {SIGRTMIN, "SIGRTMIN"},
      {SIGRTMIN + 3, "SIGRTMIN+3"},
      {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
  };
  for (const auto& [signal, name] : signals) {
    std::remove(path_.c_str());
    auto log = CycleLog::open(path_);
    ASSERT_TRUE(log);
    log->started("/dev/pts/1", "0.1.0");
    writeSignalEndNow(signal);
    log->finish();
    Json end = Json::parse(linesOf(path_).back());
    EXPECT_EQ(end["signal"], signal);
    EXPECT_EQ(end["signal_name"], name);
  }
}

// A plan on several units: each unit's records a run of its own, every
// object of it naming the unit, its device and the bench they share; the
// units' threads write at once.
TEST_F(CycleLogFileTest, EachUnitOfSeveralIsARunOfItsOwnThatEveryObjectNames) {
  const std::vector<std::string> devices = {"/dev/pts/1", "rfc2217://[::1]:4001", "/dev/odd\xFF"};
  auto log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->startedUnits("1.2.3", PlanStart{"bench", "b.toml", std::string(64, 'b'), 3, {}}, devices));
  std::vector<std::thread> units;
  for (std::size_t unit = 0; unit < devices.size(); ++unit) {
    units.emplace_back([&log, unit] {
      for (int step = 1; step <= 3; ++step) {
        StepRecord record = sampleStep();
        record.step.number = step;
        record.setpoint = std::to_string(unit);  // which unit wrote it
        log->step(unit, record);
      }
      log->endedPlan(unit, PlanEnd{Verdict::pass, 3, 3, std::nullopt, 0, {}});
    });
  }
  for (std::thread& unit : units) unit.join();
  EXPECT_EQ(log->finish(), "");

  std::vector<Json> objects;
  for (const std::string& line : linesOf(path_)) objects.push_back(Json::parse(line));
  ASSERT_EQ(objects.size(), 3u * 5u);
  std::vector<std::string> runs;
  for (std::size_t unit = 0; unit < devices.size(); ++unit) {
    // The start records first, in the order of the units.
    const Json& start = objects[unit];
    EXPECT_EQ(start["record"], "start");
    EXPECT_EQ(start["format"], cycle_log::kPlanFormat);
    EXPECT_EQ(start["unit"], unit + 1);
    runs.push_back(start["run"]);
  }
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(std::unique(runs.begin(), runs.end()), runs.end()) << "a run name each";
  std::vector<int> steps(devices.size()), ends(devices.size());
  for (const Json& object : objects) {
    ASSERT_TRUE(object.contains("unit")) << object;
    std::size_t unit = object["unit"].get<std::size_t>() - 1;
    ASSERT_LT(unit, devices.size());
    EXPECT_EQ(object["run"], objects[unit]["run"]) << object;
    EXPECT_EQ(object["device"], objects[unit]["device"]) << object;
    EXPECT_EQ(bytesOf(object["device_hex"]), devices[unit]) << object;
    EXPECT_EQ(object["bench"], log->benchName()) << object;
    if (object["record"] == "step") {
      EXPECT_EQ(object["setpoint"], std::to_string(unit)) << "a step in its own unit's run";
      EXPECT_EQ(object["step"], ++steps[unit]) << "each unit's steps in their order";
    }
    if (object["record"] == "end") ++ends[unit];
  }
  EXPECT_EQ(steps, std::vector<int>(devices.size(), 3));
  EXPECT_EQ(ends, std::vector<int>(devices.size(), 1));

  // A plan's run on one unit alone names none of it: its log stays as it was.
  auto now = std::chrono::system_clock::now();
  PlanStart alone{"alone", "a.toml", std::string(64, 'a'), 1, {}};
  for (const std::string& line :
       {CycleLog::planStartLine("9-7", now, "/dev/pts/2", "1.2.3", alone),
        CycleLog::stepLine("9-7", sampleStep()), CycleLog::planEndLine("9-7", now, PlanEnd{})}) {
    Json object = Json::parse(line);
    EXPECT_FALSE(object.contains("unit")) << line;
    EXPECT_FALSE(object.contains("bench")) << line;
  }
}

// A signal that ends a run of several units: an end for every unit's run
// that has none yet, each naming its unit, as a plan's end does.
TEST_F(CycleLogFileTest, ASignalEndsEveryUnitsRunThatHasNotEndedYet) {
  const std::vector<std::string> devices = {"/dev/pts/1", "/dev/pts/2", "/dev/pts/3"};
  auto log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->startedUnits("1.2.3", PlanStart{"bench", "b.toml", std::string(64, 'b'), 5, {}}, devices));
  log->step(1, sampleStep());
  log->step(1, sampleStep());
  log->step(2, sampleStep());
  log->endedPlan(0, PlanEnd{Verdict::fail, 5, 5, std::nullopt, 0, {}});
  writeSignalEndNow(SIGTERM);
  log->endedPlan(1, PlanEnd{});  // after the signal: its end is written
  EXPECT_EQ(log->finish(), "");

  std::vector<Json> ends;
  for (const std::string& line : linesOf(path_)) {
    Json object = Json::parse(line);
    if (object["record"] == "end") ends.push_back(object);
  }
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0]["unit"], 1);
  EXPECT_EQ(ends[0]["verdict"], "fail");
  const int stepsRun[] = {0, 2, 1};
  for (std::size_t unit = 1; unit < devices.size(); ++unit) {
    const Json& end = ends[unit];
    EXPECT_EQ(end["unit"], unit + 1) << end;
    EXPECT_EQ(end["device"], devices[unit]) << end;
    EXPECT_EQ(end["bench"], log->benchName()) << end;
    EXPECT_EQ(end["run"], log->runName(unit)) << end;
    EXPECT_EQ(end["end"], "signal") << end;
    EXPECT_EQ(end["signal_name"], "SIGTERM") << end;
    EXPECT_EQ(end["verdict"], "aborted") << end;
    EXPECT_EQ(end["steps"], stepsRun[unit]) << end;
    EXPECT_EQ(end["planned"], 5) << end;
    EXPECT_FALSE(end.contains("cycles")) << "a plan's end counts steps";
  }

  // A plan's run on one unit: the same end, naming no unit.
  std::remove(path_.c_str());
  log = CycleLog::open(path_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(
      log->startedPlan("/dev/pts/1", "1.2.3", PlanStart{"alone", "a.toml", std::string(64, 'a'), 4, {}}));
  log->step(sampleStep());
  writeSignalEndNow(SIGINT);
  EXPECT_EQ(log->finish(), "");
  Json end = Json::parse(linesOf(path_).back());
  EXPECT_EQ(end["end"], "signal");
  EXPECT_EQ(end["verdict"], "aborted");
  EXPECT_EQ(end["steps"], 1);
  EXPECT_EQ(end["planned"], 4);
  EXPECT_FALSE(end.contains("unit"));
  EXPECT_FALSE(end.contains("bench"));
}

TEST(CycleLogTest, AFullDiskGivesTheLogUpAndSaysWhy) {
  auto log = CycleLog::open("/dev/full");
  ASSERT_TRUE(log);
  log->started("/dev/pts/1", "0.1.0");
  for (int i = 0; i < 3; ++i) log->cycle(sampleRecord());
  log->ended(RunEnd{});
  EXPECT_EQ(log->finish(), "No space left on device");
}

TEST(CycleLogTest, AFileThatCannotBeOpenedGivesNoLog) {
  EXPECT_EQ(CycleLog::open("/nonexistent-dir/log.jsonl"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace mkq
