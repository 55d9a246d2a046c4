// 807qmk-report on the command line: a log with bad lines still gives its
// page, and every bad line is named on standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "records/log_lines.h"
#include "support/harness.h"
#include "support/plan_log_objects.h"
#include "support/sanitizers.h"
#include "support/text_files.h"

namespace e2e {
namespace {

// Three of the log's five lines are bad, and the run must still write a page: the exact text on
// standard error, the exit status and the page are checked in turn, then two calls that have no
// log to read.
TEST(ReportProgramTest, BadLinesAreNamedAndTheRestIsReported) {
  // The process id keeps test processes that run at the same time from writing each other's files.
  std::string base = ::testing::TempDir() + "report_program_" + std::to_string(::getpid());
  mkq::CycleRecord record;
  record.number = 1;
  record.setpoint = "000042";
  record.acknowledged = true;
  record.acknowledgement = "\x06";
  // An octal escape ends after three digits, so this is the byte 2, then "00", the reading
  // "000042", a space, "Z" and the byte 3.
  record.reply = "\00200000042 Z\003";
  record.reading = "000042";
  record.statusLetter = "Z";
  std::string log = mkq::LogLines::startLine("1-1", std::chrono::system_clock::now(), "/dev/pts/1", "0.1.0") +
                    "not json at all\n" + mkq::LogLines::cycleLine("1-1", record) +
                    "{\"record\":\"start\",\"format\":7,\"run\":\"2-2\"}\n" +
                    "{\"record\":\"cycle\",\"run\":\"1-";
  std::ofstream(base + ".jsonl", std::ios::binary) << log;

  ShellRun run = shell(std::string(MKQ_REPORT) + " " + base + ".jsonl -o " + base + ".html 2>&1");
  EXPECT_EQ(run.status, 1);
  std::string prefix = "807qmk-report: " + base + ".jsonl: line ";
  EXPECT_EQ(run.output,
            prefix + "2: not JSON (the parser stopped at byte 2)\n" + prefix +
                "4: run 2-2 is in format 7, which this report does not know (it reads formats 1 to "
                "3); its lines are left out\n" +
                prefix + "5: the last line is cut off (the writer stopped in the middle of it)\n");
  std::ifstream page(base + ".html");
  std::string html((std::istreambuf_iterator<char>(page)), {});
  EXPECT_NE(html.find("id=\"cycles\">1<"), std::string::npos);
  EXPECT_NE(html.find("line 5: the last line is cut off"), std::string::npos) << "the page says so too";

  EXPECT_EQ(shell(std::string(MKQ_REPORT) + " " + base + ".missing 2>/dev/null").status, 2);
  EXPECT_EQ(shell(std::string(MKQ_REPORT) + " 2>/dev/null").status, 2);
  std::remove((base + ".jsonl").c_str());
  std::remove((base + ".html").c_str());
}

// The page can never take the log's place, however the two are named: the
// run's only record stays as it was. A log that cannot be read is no log.
TEST(ReportProgramTest, APageThatIsTheLogOrALogThatIsADirectoryIsRefused) {
  // mkdtemp writes the name it chose over the X's, so this must be a writable array, and base is
  // copied from it only afterwards.
  char dir[] = "/tmp/807qmk-report-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string base = dir, log = base + "/run.jsonl", link = base + "/link.html";
  const std::string record =
      mkq::LogLines::startLine("1-1", std::chrono::system_clock::now(), "/dev/pts/1", "0.1.0");
  // The link may be made before the log exists, since a symbolic link does not need its target;
  // the loop writes the log before each command.
  ASSERT_EQ(::symlink(log.c_str(), link.c_str()), 0);
  struct Case {
    const char* label;
    std::string command;  // its standard error goes to a file
    std::string said;     // what standard error starts with
  };
  const std::string report = MKQ_REPORT;
  // In the third case the shell opens the log itself; ">>" leaves its contents in place, where ">"
  // would empty it before the program starts.
  const Case cases[] = {
      {"the page named as the log", report + " " + log + " -o " + log,
       "807qmk-report: the page " + log + " is the log itself; name another file\n"},
      {"the page through a symbolic link to the log", report + " " + log + " --output=" + link,
       "807qmk-report: the page " + link + " is the log itself; name another file\n"},
      {"standard output appending to the log", report + " " + log + " >>" + log,
       "807qmk-report: the page (standard output) is the log itself; name another file\n"},
      {"a directory as the log", report + " " + base + " -o " + base + "/page.html",
       "807qmk-report: cannot read the log " + base + ": Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Written afresh each time, so that a case that damages the log cannot fail the ones after it.
    std::ofstream(log, std::ios::binary) << record;
    ShellRun run = shell(c.command + " 2>" + base + "/err");
    EXPECT_EQ(run.status, 2);
    std::ifstream err(base + "/err"), kept(log, std::ios::binary);
    std::string said((std::istreambuf_iterator<char>(err)), {});
    std::string contents((std::istreambuf_iterator<char>(kept)), {});
    // Only the beginning is compared, so more text may follow the message.
    EXPECT_EQ(said.substr(0, c.said.size()), c.said);
    EXPECT_EQ(contents, record) << "the log is untouched";
    EXPECT_NE(::access((base + "/page.html").c_str(), F_OK), 0) << "no page is left behind";
  }
  // rmdir removes only an empty directory, so the files go first.
  for (const char* name : {"/run.jsonl", "/link.html", "/err"}) std::remove((base + name).c_str());
  ::rmdir(dir);
}

// A line far longer than any record, in a process with little memory: it
// is named and left out, and the runs after it (a failing one among them)
// are on the page, which is no pass.
TEST(ReportProgramTest, ALineTooLongToHoldIsNamedAndTheRunsAfterItReported) {
  if (mkq::testing::kSanitized)
    GTEST_SKIP() << "the sanitizers' runtime cannot run within 100 MB of address space";
  char dir[] = "/tmp/807qmk-report-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string base = dir;
  mkq::testing::PlanRunLog before(mkq::testing::uuidOf('1')), after(mkq::testing::uuidOf('2'));
  std::string log = mkq::testing::lineOf(before.start("first", 1));
  log += mkq::testing::lineOf(before.step({}));
  log += mkq::testing::lineOf(before.end("pass", 1, 1));
  nlohmann::ordered_json huge = before.step({});
  // 48 << 20 is 50,331,648 bytes; the other fields add too little to change the "48.0 MiB" in the
  // message.
  huge["name"] = std::string(std::size_t{48} << 20, 'x');
  log += mkq::testing::lineOf(huge);
  mkq::testing::StepObject failing;
  failing.deviation = 5;
  failing.verdict = "fail";
  failing.reason = "out-of-tolerance";
  log += mkq::testing::lineOf(after.start("second", 1));
  log += mkq::testing::lineOf(after.step(failing));
  log += mkq::testing::lineOf(after.end("fail", 1, 1));
  std::ofstream(base + "/run.jsonl", std::ios::binary) << log;

  // The limit is in KiB, about 98 MiB for the whole process, so two copies of the long line would
  // leave it almost nothing. It binds the shell started here and the program that shell runs, not
  // the test.
  ShellRun run = shell("ulimit -v 100000; " + std::string(MKQ_REPORT) + " " + base + "/run.jsonl -o " + base +
                       "/page.html 2>&1");
  EXPECT_EQ(run.status, 1) << run.output;
  // The text stops before the figure, so the program's own limit can change without breaking the
  // test.
  EXPECT_NE(run.output.find("run.jsonl: line 4: a line of 48.0 MiB, more than "), std::string::npos)
      << run.output;
  const std::string page = mkq::testing::contentOf(base + "/page.html");
  EXPECT_NE(page.find("id=\"verdict-run-2\">FAIL<"), std::string::npos);
  // No "<" follows FAIL here, unlike the run's verdict above, so the page may add words after it.
  EXPECT_NE(page.find("id=\"verdict\">FAIL"), std::string::npos);
  EXPECT_NE(page.find("line 4: a line of 48.0 MiB"), std::string::npos);
  shell("rm -rf " + base);
}

}  // namespace
}  // namespace e2e
