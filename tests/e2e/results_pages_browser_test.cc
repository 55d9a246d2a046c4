// 807qmk-report's pages from the results store, rendered by a real headless
// browser: a unit's history (a chart per setpoint, a point per step, the
// tolerance band per run) and the fleet's figures (a cell per setpoint and
// station), with names from the store that must stay text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "records/results_log_object.h"
#include "records/results_store.h"
#include "support/harness.h"
#include "support/results_logs.h"
#include "support/text_files.h"

namespace e2e {
namespace {

using namespace std::string_literals;
using mkq::testing::occurrences;

const char* const kBrowser = "/usr/bin/chromium";
const std::string kHostile = "<script>document.title='owned'</script><img src=x onerror=alert(1)>";

class ResultsPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/807qmk-store-pages-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    store_ = dir_ + "/results.db";
    // Unit SN-7: three runs at a station with a hostile name, at 100 and
    // 500 (tolerance 2), 500 retried once and refused once; SN-8: one run
    // at bench-2.
    mkq::results::ResultsStore store(mkq::results::resultsTargetOf(store_),
                                     mkq::results::ResultsStore::Access::write, "test");
    for (int r = 0; r < 4; ++r) {
      mkq::testing::Format3Run run;
      run.run = mkq::testing::uuidFor(300 + r);
      run.serial = r < 3 ? "SN-7" : "SN-8";
      run.station = r < 3 ? kHostile : "bench-2";
      run.startMs += r * 86'400'000LL;
      std::vector<std::string> lines = {mkq::testing::startLine(run)};
      std::int64_t seq = 1;
      for (int number = 1; number <= 2; ++number) {
        mkq::testing::Format3Step step;
        step.number = number;
        step.setpoint = number == 1 ? "000100" : "000500";
        step.deviation = r - 1;
        if (r == 1 && number == 2) {
          step.deviation = 4;
          step.verdict = "fail";
          lines.push_back(mkq::testing::stepLine(run, ++seq, step));
          step.attempt = 2;
          step.deviation = std::nullopt;  // the retry was refused
          step.verdict = "error";
        }
        lines.push_back(mkq::testing::stepLine(run, ++seq, step));
      }
      lines.push_back(mkq::testing::endLine(run, ++seq, r == 1 ? "error" : "pass", 2));
      mkq::results::LogObjectReader reader;
      store.begin();
      for (const std::string& line : lines) {
        mkq::results::StoreObject object;
        reader.readLine(line, true, object);
        store.put(object);
      }
      store.commit();
    }
  }
  void TearDown() override {
    if (!dir_.empty()) shell("rm -rf '" + dir_ + "'");
  }

  // The page the report program draws from the store, as the browser has it.
  std::string renderedPage(const std::vector<std::string>& options, const std::string& name) {
    std::vector<std::string> args = {MKQ_REPORT, "--results", store_, "-o", dir_ + "/" + name};
    args.insert(args.end(), options.begin(), options.end());
    SeparateStreams made = runSeparately(args, "");
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    if (access(kBrowser, X_OK) != 0) return {};
    auto [dom, status] =
        shell("timeout 120 "s + kBrowser + " --headless --no-sandbox --disable-gpu --user-data-dir=" + dir_ +
              "/profile --dump-dom file://" + dir_ + "/" + name + " 2>/dev/null");
    EXPECT_EQ(status, 0);
    return dom;
  }

  void expectNothingRan(const std::string& dom) const {
    EXPECT_EQ(dom.find("owned</title>"), std::string::npos);
    EXPECT_EQ(occurrences(dom, "<script"), 0u);
    EXPECT_EQ(occurrences(dom, "<img"), 0u);
    EXPECT_NE(dom.find("&lt;script&gt;document.title='owned'&lt;/script&gt;&lt;img src=x"),
              std::string::npos);
    EXPECT_EQ(occurrences(dom, "<tr"), occurrences(dom, "</tr>"));
  }

  std::string dir_, store_;
};

TEST_F(ResultsPagesTest, AUnitsHistoryHasAChartPerSetpointAndAPointPerStep) {
  const std::string dom = renderedPage({"--unit", "SN-7"}, "unit.html");
  if (dom.empty()) GTEST_SKIP() << kBrowser << " is not installed: the page was made but not rendered";
  EXPECT_NE(dom.find("<title>807qmk unit history</title>"), std::string::npos);
  EXPECT_NE(dom.find("id=\"runs\">3<"), std::string::npos);
  EXPECT_EQ(occurrences(dom, "<svg class=\"history\""), 2u);
  // Each step's last attempt: three at 100, two at 500 with a reading and
  // the refused retry as a cross; a band for each run at each setpoint.
  EXPECT_EQ(occurrences(dom, "<circle class=\"deviation"), 5u);
  EXPECT_EQ(occurrences(dom, "<path class=\"no-deviation\""), 1u);
  EXPECT_EQ(occurrences(dom, "<rect class=\"band\""), 6u);
  EXPECT_EQ(occurrences(dom, "<tr data-run="), 3u);
  EXPECT_NE(dom.find("class=\"verdict-error\">error<"), std::string::npos);
  expectNothingRan(dom);
  EXPECT_EQ(dom.find("SN-8"), std::string::npos) << "another unit's run";
}

TEST_F(ResultsPagesTest, TheFleetPageHasYieldAndCpkPerStationAndSetpoint) {
  const std::string dom = renderedPage({}, "fleet.html");
  if (dom.empty()) GTEST_SKIP() << kBrowser << " is not installed: the page was made but not rendered";
  EXPECT_NE(dom.find("<title>807qmk fleet figures</title>"), std::string::npos);
  EXPECT_NE(dom.find("id=\"runs\">4<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"stations\">2<"), std::string::npos);
  // Two setpoints, each for all stations and for each of the two.
  EXPECT_EQ(occurrences(dom, "<span class=\"cpk\">"), 6u);
  EXPECT_EQ(occurrences(dom, "<rect class=\"yield\""), 2u);
  EXPECT_EQ(occurrences(dom, "<tr data-station="), 2u);
  EXPECT_EQ(occurrences(dom, "<tr data-setpoint="), 4u) << "in the matrix and in the table of setpoints";
  // SN-8's only run, at bench-2, passed first time.
  EXPECT_NE(dom.find("<tr data-station=\"bench-2\"><td>bench-2</td><td class=\"n\">1</td>"),
            std::string::npos);
  expectNothingRan(dom);
}

TEST_F(ResultsPagesTest, WhatCannotMakeAPageIsSaid) {
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"--unit", "SN-7"}, "807qmk-report: option --unit needs --results\n"},
      {{"--results", store_, dir_ + "/log.jsonl"},
       "807qmk-report: a page is of a log or of --results, not of both\n"},
      {{"--results", dir_ + "/none.db"}, "807qmk-report: " + dir_ + "/none.db: there is no store here"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {MKQ_REPORT};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SeparateStreams run = runSeparately(args, "");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind(c.said, 0), 0U) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace e2e
