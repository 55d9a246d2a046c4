// The trace and the cycle log as files of whole runs: the files a run
// refuses (and what a refused start leaves behind), and the limits a run
// meets while it writes them: the file-size limit, no thread for a writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/harness.h"

namespace e2e {
namespace {

using Json = nlohmann::json;

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

// A plan of one step, quick against the simulated unit's fast motor.
const std::string kPlan =
    "[defaults]\nsettle_timeout_ms = 1200\nquery_interval_ms = 50\nstable_ms = 100\n[[step]]\nsetpoint = 1\n";

// A command the run refuses (standard input from /dev/null is added), what
// standard error says then (DIR expanded), and the files afterwards.
struct Refusal {
  const char* label;
  std::string command;
  std::string said;
  std::vector<std::pair<std::string, std::optional<std::string>>> files;
};

class RecordFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/807qmk-records-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // DIR, PROG, SIM and DEV in `text` stand for this test's directory, the
  // two programs and the unit's line.
  std::string expanded(const std::string& text) const {
    return replaced(replaced(replaced(replaced(text, "DIR", dir_), "PROG", MKQ_PROGRAM), "SIM", MKQ_SIM),
                    "DEV", unit_.path());
  }
  // A file of the directory, or none when it is not there.
  std::optional<std::string> file(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put(const std::string& name, const std::string& contents) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << contents;
  }
  std::vector<Json> records(const std::string& name) const {
    std::vector<Json> parsed;
    std::ifstream in(dir_ + "/" + name);
    for (std::string line; std::getline(in, line);) parsed.push_back(Json::parse(line, nullptr, false));
    return parsed;
  }

  // The refused command run in a directory of files as they were: it ends
  // with status 2, says why, leaves every file named as it says, puts
  // nothing on the screen and sends nothing to the unit.
  void expectRefused(const Refusal& c) {
    SCOPED_TRACE(c.label);
    for (const char* name : {"out", "err", "one", "empty", "new", "link", "plan.toml"})
      std::remove((dir_ + "/" + name).c_str());
    put("out", "kept\n");
    put("err", "kept\n");
    put("one", "kept\n");
    put("empty", "");
    put("plan.toml", kPlan);
    ShellRun run = shell(expanded(c.command) + " </dev/null");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(file("err"), expanded(c.said));
    for (const auto& [name, contents] : c.files) EXPECT_EQ(file(name), contents) << name;
    if (c.command.find(" >DIR/out") != std::string::npos) {
      EXPECT_EQ(file("out"), "") << "nothing on the screen";
    }
    EXPECT_EQ(unit_.readQuiet(0), "") << "the port was used";
  }

  std::string dir_;
  UnitPort unit_;
};

// A trace or log that is the file the screen's text or the other record
// goes to would be written over or mixed; a refused start leaves no file it
// made. Every file that was there stays as it was.
TEST_F(RecordFilesTest, FilesThatWouldMixAreRefusedAndARefusedStartLeavesNothing) {
  const std::string kept = "kept\n";
  const Refusal cases[] = {
      {"the log appended to by standard output",
       "PROG --log DIR/out DEV >>DIR/out 2>DIR/err",
       "807qmk: the log file DIR/out is where standard output goes; name another file\n",
       {{"out", kept}}},
      {"the log named /dev/stdout",
       "PROG --log /dev/stdout DEV >>DIR/out 2>DIR/err",
       "807qmk: the log file /dev/stdout is where standard output goes; name another file\n",
       {{"out", kept}}},
      {"the trace appended to by standard error",
       "PROG --trace DIR/err DEV >DIR/out 2>>DIR/err",
       "kept\n807qmk: the trace file DIR/err is where standard error goes; name another file\n",
       {}},
      {"the trace and the log one file",
       "PROG --trace DIR/one --log DIR/one DEV >DIR/out 2>DIR/err",
       "807qmk: the trace file DIR/one and the log file DIR/one are one file; name two\n",
       {{"one", kept}}},
      {"the trace a link to the log",
       "ln -s one DIR/link && PROG --trace DIR/link --log DIR/one DEV >DIR/out 2>DIR/err",
       "807qmk: the trace file DIR/link and the log file DIR/one are one file; name two\n",
       {{"one", kept}}},
      {"a new trace and a log that cannot be opened",
       "PROG --trace DIR/new --log DIR/none/log DEV >DIR/out 2>DIR/err",
       "807qmk: cannot open the log file DIR/none/log: No such file or directory\n",
       {{"new", std::nullopt}}},
      {"a new file named for both",
       "PROG --trace DIR/new --log DIR/new DEV >DIR/out 2>DIR/err",
       "807qmk: the trace file DIR/new and the log file DIR/new are one file; name two\n",
       {{"new", std::nullopt}}},
      {"an empty trace that was there and a log that cannot be opened",
       "PROG --trace DIR/empty --log DIR/none/log DEV >DIR/out 2>DIR/err",
       "807qmk: cannot open the log file DIR/none/log: No such file or directory\n",
       {{"empty", ""}}},
  };
  for (const Refusal& c : cases) expectRefused(c);
}

// A plan's run has two files more, the plan and the JUnit file: no two of
// its files may be one either. The JUnit file would replace the plan or
// the log with every earlier run in it, a record in the plan would leave
// one the next run cannot read.
TEST_F(RecordFilesTest, APlanRunsFilesThatAreOneFileAreRefused) {
  const std::string kept = "kept\n";
  const Refusal cases[] = {
      {"the JUnit file is the log",
       "PROG --plan DIR/plan.toml --log DIR/one --junit-xml DIR/one DEV >DIR/out 2>DIR/err",
       "807qmk: the log file DIR/one and the JUnit file DIR/one are one file; name two\n",
       {{"one", kept}}},
      {"the JUnit file is a link to the log",
       "ln -s one DIR/link && PROG --plan DIR/plan.toml --log DIR/one --junit-xml DIR/link DEV >DIR/out "
       "2>DIR/err",
       "807qmk: the log file DIR/one and the JUnit file DIR/link are one file; name two\n",
       {{"one", kept}}},
      {"the JUnit file is the plan",
       "PROG --plan DIR/plan.toml --junit-xml DIR/plan.toml DEV >DIR/out 2>DIR/err",
       "807qmk: the plan DIR/plan.toml and the JUnit file DIR/plan.toml are one file; name two\n",
       {{"plan.toml", kPlan}}},
      {"the log is the plan",
       "PROG --plan DIR/plan.toml --log DIR/plan.toml DEV >DIR/out 2>DIR/err",
       "807qmk: the log file DIR/plan.toml and the plan DIR/plan.toml are one file; name two\n",
       {{"plan.toml", kPlan}}},
      {"the trace is a link to the plan",
       "ln -s plan.toml DIR/link && PROG --plan DIR/plan.toml --trace DIR/link DEV >DIR/out 2>DIR/err",
       "807qmk: the trace file DIR/link and the plan DIR/plan.toml are one file; name two\n",
       {{"plan.toml", kPlan}}},
      {"the JUnit file named /dev/stdout",
       "PROG --plan DIR/plan.toml --junit-xml /dev/stdout DEV >DIR/out 2>DIR/err",
       "807qmk: the JUnit file /dev/stdout is where standard output goes; name another file\n",
       {}},
      {"the JUnit file where standard error goes",
       "PROG --plan DIR/plan.toml --junit-xml DIR/err DEV >DIR/out 2>>DIR/err",
       "kept\n807qmk: the JUnit file DIR/err is where standard error goes; name another file\n",
       {}},
      {"the plan appended to by standard output",
       "PROG --plan DIR/plan.toml DEV >>DIR/plan.toml 2>DIR/err",
       "807qmk: the plan DIR/plan.toml is where standard output goes; name another file\n",
       {{"plan.toml", kPlan}}},
      {"a new log named for the JUnit file too",
       "PROG --plan DIR/plan.toml --log DIR/new --junit-xml DIR/new DEV >DIR/out 2>DIR/err",
       "807qmk: the log file DIR/new and the JUnit file DIR/new are one file; name two\n",
       {{"new", std::nullopt}}},
  };
  for (const Refusal& c : cases) expectRefused(c);
}

// /dev/null keeps nothing: it may stand for the trace, the log and the
// screen at once, as in a script that turns the records off.
TEST_F(RecordFilesTest, DevNullMayStandForEveryFile) {
  ShellRun run = shell(
      expanded("printf '42\\r' | SIM --run PROG --trace /dev/null --log /dev/null >/dev/null 2>DIR/err"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(file("err"), "") << "the run ran to the end of its input";

  put("plan.toml", kPlan);
  run =
      shell(expanded("SIM --rate 0 --motor-ms 5 --run PROG --plan DIR/plan.toml --trace /dev/null --log "
                     "/dev/null --junit-xml /dev/null >/dev/null 2>DIR/err"));
  EXPECT_EQ(run.status, 0) << *file("err");
  EXPECT_EQ(file("err"), "");
}

// A pipe as the JUnit file or the plan waits for its other end, which may
// never come. The JUnit file's reader must be there before the run, and
// then gets the whole document; one that leaves during the run loses it.
TEST_F(RecordFilesTest, AJUnitFileThatIsAPipeNeedsItsReaderBeforeTheRun) {
  put("plan.toml", kPlan);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string quick = "timeout 60 SIM --rate 0 --motor-ms 5 --run PROG ";

  ShellRun run = shell(expanded(quick + "--plan DIR/plan.toml --junit-xml DIR/fifo >DIR/out 2>DIR/err"));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(
      file("err"),
      expanded("807qmk: the JUnit file DIR/fifo is a pipe that nothing reads; start its reader first\n"));

  // The test is the reader; the document fits in the pipe.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  run = shell(expanded(quick + "--plan DIR/plan.toml --junit-xml DIR/fifo >DIR/out 2>DIR/err"));
  EXPECT_EQ(run.status, 0) << *file("err");
  std::string xml;
  char block[4096];
  for (ssize_t got; (got = ::read(reader, block, sizeof block)) > 0;)
    xml.append(block, static_cast<std::size_t>(got));
  EXPECT_EQ(xml.rfind("<?xml ", 0), 0u) << xml;
  EXPECT_TRUE(xml.ends_with("</testsuites>\n")) << xml;

  // The reader leaves after the first of two steps.
  put("plan.toml", kPlan + "[[step]]\nsetpoint = 2\n");
  ProgramRun gone({"--rate", "0", "--motor-ms", "5", "--run", MKQ_PROGRAM, "--plan", dir_ + "/plan.toml",
                   "--junit-xml", fifo},
                  MKQ_SIM);
  gone.closeInput();
  EXPECT_TRUE(gone.waitForOutput("step 1/2")) << gone.output();
  ::close(reader);
  EXPECT_EQ(gone.wait(), 3) << gone.output();
  EXPECT_NE(gone.output().find("; the records are not complete"), std::string::npos) << gone.output();
}

// The plan's writer is waited for only so long, and the wait is said.
TEST_F(RecordFilesTest, APlanThatIsAPipeIsWaitedForOnlySoLong) {
  put("plan.toml", kPlan);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  const std::string quick = "timeout 60 SIM --rate 0 --motor-ms 5 --run PROG ";

  // The writer comes late: the wait is said, and the plan runs.
  ShellRun run = shell(expanded("(sleep 2; cat DIR/plan.toml >DIR/fifo) & " + quick +
                                "--plan DIR/fifo >DIR/out 2>DIR/err; status=$?; wait; exit $status"));
  EXPECT_EQ(run.status, 0) << *file("err");
  EXPECT_NE(file("out").value_or("").find("  PASS"), std::string::npos) << *file("out");
  const std::string waiting =
      "807qmk: waiting for the plan DIR/fifo to come through its pipe (at most 10 seconds)\n";
  EXPECT_EQ(file("err"), expanded(waiting));

  // No writer at all.
  run = shell(expanded("timeout 60 PROG --plan DIR/fifo DEV >DIR/out 2>DIR/err </dev/null"));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(
      file("err"),
      expanded(waiting + "DIR/fifo: cannot read the plan: nothing came through the pipe for 10 seconds\n"));
  EXPECT_EQ(unit_.readQuiet(0), "") << "the port was used";
}

// Over the file-size limit a write fails instead of the run: the file is
// given up as a full one, and every cycle still runs.
TEST_F(RecordFilesTest, TheFileSizeLimitGivesTheFileUpAndTheRunGoesOn) {
  for (const char* option : {"--log", "--trace"}) {
    SCOPED_TRACE(option);
    std::remove((dir_ + "/file").c_str());
    ShellRun run = shell(expanded("ulimit -f 1; printf '42\\rx43\\rx44\\r ' | SIM --run PROG ") + option +
                         expanded(" DIR/file >DIR/out 2>DIR/err"));
    EXPECT_EQ(run.status, 0) << "not killed by SIGXFSZ";
    std::string screen = file("out").value_or("");
    std::size_t readings = 0;
    for (std::size_t at = 0; (at = screen.find("Dekadenstand = : ", at)) != std::string::npos; ++at)
      ++readings;
    EXPECT_EQ(readings, 3u) << hex(screen);
    const std::string what = std::string(option) == "--log" ? "log" : "trace";
    EXPECT_EQ(file("err"), expanded("807qmk: the " + what + " file DIR/file was given up: File too large\n"));
    EXPECT_LE(file("file").value_or("").size(), 512u);
  }
}

// No thread for the trace's or the log's writer (here: no room for its
// stack) is failure 7, reported as every failure is, and the log tells it.
TEST_F(RecordFilesTest, AWriterWithoutAThreadIsFailure7) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer cannot run within a limit of address space";
#endif
  for (const char* option : {"--log", "--trace"}) {
    SCOPED_TRACE(option);
    std::remove((dir_ + "/file").c_str());
    // Every thread's stack as large as the main one may grow, and the address
    // space too small for one.
    ShellRun run = shell(expanded("ulimit -s 4000000; ulimit -v 500000; printf '42\\r' | SIM --run PROG ") +
                         option + expanded(" DIR/file >DIR/out 2>DIR/err"));
    EXPECT_EQ(run.status, 0);
    std::string screen = file("out").value_or("");
    EXPECT_NE(screen.find("\r\nSpeicherkapazit\x84t reicht nicht aus in Modul 807QMK   an Adresse "),
              std::string::npos)
        << hex(screen);
    EXPECT_EQ(file("err").value_or("").rfind("807qmk: failure 7 (out of memory)", 0), 0u) << *file("err");
    if (std::string(option) == "--log") {
      std::vector<Json> log = records("file");
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0]["record"], "start");
      EXPECT_EQ(log[1]["end"], "failure");
      EXPECT_EQ(log[1]["failure"], 7);
    } else {
      EXPECT_EQ(file("file"), "") << "the run began on it: it stays";
    }
  }
}

}  // namespace
}  // namespace e2e
