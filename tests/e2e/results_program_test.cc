// 807qmk-results on SQLite as a user meets it: bad lines named and the rest
// stored, the default store in the user's data directory, the three output
// formats with what came from outside kept from acting, and the command
// line's errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "records/log_lines.h"
#include "support/harness.h"
#include "support/results_logs.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using mkq::testing::Format3Run;
using mkq::testing::Format3Step;

// Runs the results program against a fresh scratch directory and checks its exit status, standard
// output and standard error. A test that needs records builds log text, starting from unitRun(),
// saves it with write() and imports it through results(). The calls within one test share the
// default store under the scratch directory, so the import must come before the questions that
// read it, and a later call sees what an earlier one stored.
class ResultsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array, not a
    // pointer to a literal.
    char dir[] = "/tmp/807qmk-results-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The program with its data and state directories in the scratch one.
  SeparateStreams results(std::vector<std::string> args) const {
    // args is the function's own copy, so putting the program in front leaves the caller's list as
    // it was.
    args.insert(args.begin(), MKQ_RESULTS);
    const std::string data = path("data"), state = path("state");
    // XDG_DATA_HOME moves the default store to data/807qmk/results.db in the scratch directory;
    // without it the tests would work on the store of whoever runs them.
    return runSeparately(args, "", [data, state] {
      setenv("XDG_DATA_HOME", data.c_str(), 1);
      setenv("XDG_STATE_HOME", state.c_str(), 1);
    });
  }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program starts. Binary mode keeps line ends as given.
    std::ofstream(path(name), std::ios::binary) << text;
  }

  std::string dir_;
};

// n decides the run's id, so runs that share a serial number stay distinct as long as their n
// differs.
Format3Run unitRun(std::uint64_t n, const std::string& serial) {
  Format3Run run;
  run.run = mkq::testing::uuidFor(n);
  run.serial = serial;
  return run;
}

TEST_F(ResultsProgramTest, BadLinesAreNamedAndEverythingElseIsStoredOnce) {
  const Format3Run run = unitRun(1, "SN-1");
  mkq::CycleRecord cycle;
  cycle.number = 1;
  cycle.setpoint = "000042";
  const std::string dialogue =
      mkq::LogLines::startLine("7-7", std::chrono::system_clock::now(), "/dev/pts/3", "0.1.0") +
      mkq::LogLines::cycleLine("7-7", cycle);
  // Eight lines: 1 start, 2 not JSON, 3 and 4 dialogue, 5 a good step, 6 a step without its "step"
  // field, 7 end, 8 cut off without a line end. The line numbers in the expected messages depend
  // on this order.
  write("run.jsonl", mkq::testing::startLine(run) + "not json\n" + dialogue +
                         mkq::testing::stepLine(run, 2, Format3Step{}) + "{\"record\":\"step\",\"run\":\"" +
                         run.run + "\",\"seq\":3}\n" + mkq::testing::endLine(run, 4, "pass", 1) +
                         "{\"record\":\"end\",\"ru");
  const std::string log = path("run.jsonl");
  SeparateStreams first = results({"import", log});
  // Status 1 stands for an import that left lines unread; a log that cannot be opened gives 2, as
  // checked at the end.
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, "807qmk-results: " + log + ": line 2: not JSON (the parser stopped at byte 2)\n" +
                           "807qmk-results: " + log +
                           ": line 6: a step record, but it has no field \"step\"\n" +
                           "807qmk-results: " + log +
                           ": line 8: the last line is cut off (the writer stopped in the middle of it)\n");
  EXPECT_EQ(first.out,
            log + ": 3 objects, 3 new, 0 already stored, 2 of dialogue runs not kept, 3 lines not read\n");
  EXPECT_TRUE(fs::exists(path("data/807qmk/results.db"))) << "the default store, made with its directory";

  SeparateStreams second = results({"import", log});
  EXPECT_EQ(second.out,
            log + ": 3 objects, 0 new, 3 already stored, 2 of dialogue runs not kept, 3 lines not read\n");
  EXPECT_EQ(results({"sync"}).out, "no log waits for " + path("data/807qmk/results.db") + "\n")
      << "a log imported as far as it goes waits no longer";

  SeparateStreams missing = results({"import", path("missing.jsonl")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "807qmk-results: cannot open the log " + path("missing.jsonl") + ": No such file or directory\n");
}

TEST_F(ResultsProgramTest, AnswersComeAsATableCsvOrJsonAndOutsideTextsCannotAct) {
  std::string log;
  Format3Run plain = unitRun(1, "SN-7");
  plain.station = "bench \x1B[2J";  // a host name that would clear the screen
  Format3Run second = unitRun(2, "SN-7");
  // One day in milliseconds, which puts the second run on 29 May in the table, below the first.
  second.startMs += 86'400'000;
  Format3Run formula = unitRun(3, "=HYPERLINK(\"x\",\"y\")");
  for (const Format3Run& run : {plain, second, formula}) {
    Format3Step up;
    // The measured deviations are thus 1, 2 and 1; the drift and the statistics below are worked
    // out from them.
    up.deviation = run.run == second.run ? 2 : 1;
    Format3Step refused;
    refused.number = 2;
    refused.setpoint = "00012x";
    // With no deviation to show, the table gives this step's verdict in its place: "00012x pass".
    refused.deviation = std::nullopt;
    log += mkq::testing::startLine(run) + mkq::testing::stepLine(run, 2, up) +
           mkq::testing::stepLine(run, 3, refused) + mkq::testing::endLine(run, 4, "pass", 2);
  }
  write("runs.jsonl", log);
  ASSERT_EQ(results({"import", path("runs.jsonl")}).status, 0);

  SeparateStreams table = results({"history", "SN-7"});
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(
      table.out,
      "time                           station          plan        verdict  failure  deviation per setpoint\n"
      "2026-05-28T20:26:40.000+00:00  bench \\u001B[2J  acceptance  pass           -  000500 +1, 00012x "
      "pass\n"
      "2026-05-29T20:26:40.000+00:00  bench-1          acceptance  pass           -  000500 +2, 00012x "
      "pass\n");

  SeparateStreams csv = results({"history", "=HYPERLINK(\"x\",\"y\")", "--format", "csv"});
  EXPECT_EQ(csv.out.substr(0, csv.out.find("\r\n")),
            "time,run,station,operator,plan,run_verdict,step,attempts,setpoint,direction,deviation,verdict");
  EXPECT_EQ(csv.out.find("\"=HYPERLINK"), std::string::npos) << "no cell a spreadsheet would run";

  SeparateStreams json = results({"drift", "SN-7", "--format=json"});
  nlohmann::json points = nlohmann::json::parse(json.out);
  // Two points from four steps: the refused steps have no deviation and give none. The change at
  // the second point is 2 - 1 = 1.
  ASSERT_EQ(points.size(), 2U) << json.out;
  EXPECT_EQ(points[0]["setpoint"], "000500");
  EXPECT_EQ(points[1]["change"], 1.0);
  EXPECT_EQ(points[0]["station"], "bench \x1B[2J") << "JSON keeps the text exactly";

  SeparateStreams stats = results({"stats", "--format", "csv"});
  EXPECT_EQ(stats.out.substr(0, stats.out.find("\r\n")),
            "setpoint,tolerance,units,steps,measured,mean,sd,cpk,first_pass_yield");
  EXPECT_NE(stats.out.find("\r\n\r\nstation,runs,"), std::string::npos) << stats.out;
  // Two units (SN-7 and the formula serial) with three measured steps: the mean is 4/3, and the
  // sample deviation is sqrt((1/9 + 4/9 + 1/9) / 2) = 0.57735.
  EXPECT_NE(stats.out.find("000500,2,2,3,3,1.33333,0.57735,"), std::string::npos) << stats.out;
}

TEST_F(ResultsProgramTest, WhatCannotBeUsedIsSaidAndNothingIsTouched) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "which command? import, sync, history, stats or drift"},
      {{"export"}, "unknown command export (import, sync, history, stats or drift)"},
      {{"import"}, "import: which logs? Name their files"},
      {{"history"}, "history takes one serial number"},
      {{"stats", "--format", "xml"}, "--format takes table, csv or json, not xml"},
      {{"stats", "--since", "last spring"},
       "--since takes a date (2026-03-01) or a time (2026-03-01T08:00), not last spring"},
      {{"history", "SN-1", "--plan", "p"}, "--plan, --station, --since and --until belong to stats"},
      {{"stats", "--results"}, "option --results needs a value"},
  };
  for (const auto& one : cases) {
    SeparateStreams run = results(one.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "807qmk-results: " + one.error + "\nTry '807qmk-results --help'.\n");
  }
  // A well-formed command that finds no store also ends with 2, but without the hint to --help
  // that follows the usage errors.
  SeparateStreams question = results({"stats"});
  EXPECT_EQ(question.status, 2);
  EXPECT_EQ(question.err, "807qmk-results: " + path("data/807qmk/results.db") +
                              ": there is no store here (unable to open database file)\n");
  // This covers the calls above as well, since they all ran in the same scratch directory; an
  // import added before it would make the directory.
  EXPECT_FALSE(fs::exists(path("data"))) << "a question makes no store";
  // MKQ_VERSION is joined to its neighbours by the compiler, so it must be defined as a string
  // literal.
  EXPECT_EQ(results({"--version"}).out, "807qmk-results " MKQ_VERSION "\n");
}

}  // namespace
}  // namespace e2e
