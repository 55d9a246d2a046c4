// 807qmk-report on the command line: a log with bad lines still gives its
// page, and every bad line is named on standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "runtime/cycle_log.h"
#include "support/harness.h"

namespace e2e {
namespace {

TEST(ReportProgramTest, BadLinesAreNamedAndTheRestIsReported) {
  std::string base = ::testing::TempDir() + "report_program_" + std::to_string(::getpid());
  mkq::CycleRecord record;
  record.number = 1;
  record.setpoint = "000042";
  record.acknowledged = true;
  record.acknowledgement = "\x06";
  record.reply = "\00200000042 Z\003";
  record.reading = "000042";
  record.statusLetter = "Z";
  std::string log = mkq::CycleLog::startLine("1-1", std::chrono::system_clock::now(), "/dev/pts/1", "0.1.0") +
                    "not json at all\n" + mkq::CycleLog::cycleLine("1-1", record) +
                    "{\"record\":\"start\",\"format\":7,\"run\":\"2-2\"}\n" +
                    "{\"record\":\"cycle\",\"run\":\"1-";
  std::ofstream(base + ".jsonl", std::ios::binary) << log;

  ShellRun run = shell(std::string(MKQ_REPORT) + " " + base + ".jsonl -o " + base + ".html 2>&1");
  EXPECT_EQ(run.status, 1);
  std::string prefix = "807qmk-report: " + base + ".jsonl: line ";
  EXPECT_EQ(run.output,
            prefix + "2: not JSON (the parser stopped at byte 2)\n" + prefix +
                "4: run 2-2 is in format 7, which this report does not know (it reads formats 1 to "
                "2); its lines are left out\n" +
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

}  // namespace
}  // namespace e2e
