// The live page in a real headless browser while a bench of 16 units runs:
// the cards as the room sees them as the steps advance, a failing unit
// shown before the end, every verdict and the bench's at the end; a viewer
// that comes late; texts that hold markup and script, which stay text; and
// the viewer one too many.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/live_server.h"
#include "support/headless_browser.h"
#include "support/live_bench_objects.h"
#include "support/live_board.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using mkq::testing::HeadlessBrowser;
using mkq::testing::LiveBench;
using nlohmann::json;

constexpr int kUnits = 16;
constexpr int kSteps = 8;
constexpr int kFailing = 7;  // reads five counts high from step 2 on

class LivePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HeadlessBrowser::installed())
      GTEST_SKIP() << HeadlessBrowser::kPath
                   << " is not installed (tools/install-packages installs it where it can)";
    char dir[] = "/tmp/807qmk-live-page-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    browser_.reset();
    if (server_) server_->finish(0ms);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void start(const mkq::live::LiveLimits& limits = {}) {
    server_ = mkq::live::LiveServer::start("127.0.0.1", 0, limits);
    browser_ = std::make_unique<HeadlessBrowser>(dir_, 1400, 1180);
  }

  // Waits until `done` holds of the board; the board then.
  template <typename Done>
  json boardWhen(Done done, int tab = -1, std::chrono::seconds wait = 30s) {
    json now = mkq::testing::boardWhen(*browser_, done, tab, wait);
    EXPECT_TRUE(done(now)) << now.dump(2);
    return now;
  }

  static bool everyCard(const json& board, const std::string& field, const json& value) {
    if (board["cards"].size() != kUnits) return false;
    for (const json& card : board["cards"])
      if (card[field] != value) return false;
    return true;
  }

  std::string dir_;
  std::unique_ptr<mkq::live::LiveServer> server_;
  std::unique_ptr<HeadlessBrowser> browser_;
};

// One step of every unit at once, as the bench's threads hand them over.
void publishStep(mkq::live::LiveServer& server, LiveBench& bench, int step) {
  for (int unit = 1; unit <= kUnits; ++unit) {
    const bool off = unit == kFailing && step >= 2;
    server.publish(bench.step(unit, step, off ? 5 : (step % 3) - 1, off ? "fail" : "pass"));
  }
}

TEST_F(LivePageTest, SixteenUnitsAdvanceAFailingOneShowsFailBeforeTheEndAndEveryVerdictShowsAtIt) {
  start();
  browser_->open(server_->url());
  boardWhen([](const json& b) { return b["connection"] == "live"; });

  LiveBench bench(kUnits, kSteps);
  for (int unit = 1; unit <= kUnits; ++unit)
    server_->publish(bench.start(unit, {{"serial", "SN-" + std::to_string(1000 + unit)}, {"operator", "kim"}},
                                 {{"bay", "3"}}));
  json now = boardWhen([](const json& b) { return b["cards"].size() == kUnits; });
  EXPECT_EQ(now["title"], "807qmk live: bench");
  EXPECT_EQ(now["meta"], "bay=3");
  for (int unit = 1; unit <= kUnits; ++unit) {
    const json& card = now["cards"][unit - 1];
    EXPECT_EQ(card["id"], "unit-" + std::to_string(unit)) << "in the order of the units";
    EXPECT_EQ(card["serial"], "SN-" + std::to_string(1000 + unit));
    EXPECT_EQ(card["who"], "/dev/ttyUSB" + std::to_string(unit - 1) + " \u00b7 bench-pc \u00b7 kim");
    EXPECT_EQ(card["verdict"], "waiting");
  }

  for (int step = 1; step <= 3; ++step) publishStep(*server_, bench, step);
  now = boardWhen([](const json& b) { return everyCard(b, "points", 3); });
  for (const json& card : now["cards"]) EXPECT_EQ(card["step"], "step 3 of 8: sweep");
  const json& failing = now["cards"][kFailing - 1];
  EXPECT_EQ(failing["verdict"], "FAIL so far") << "before the end";
  EXPECT_EQ(failing["reading"], "reading 000305, deviation +5 (tolerance \u00b12)");
  EXPECT_NE(failing["className"].get<std::string>().find("v-fail"), std::string::npos);
  EXPECT_EQ(now["cards"][0]["verdict"], "PASS so far");
  EXPECT_EQ(now["cards"][0]["reading"], "reading 000299, deviation -1 (tolerance \u00b12)");
  EXPECT_EQ(now["bench"], "16 units, 0 done, 1 not passing");

  // A viewer that comes now gets the run so far and follows it as well.
  const int late = browser_->open(server_->url());
  json lateBoard = boardWhen([](const json& b) { return b["cards"].size() == kUnits; }, late);
  EXPECT_EQ(lateBoard["cards"][kFailing - 1]["verdict"], "FAIL so far");
  EXPECT_EQ(lateBoard["cards"][3]["step"], "step 3 of 8: sweep");

  for (int step = 4; step <= kSteps; ++step) publishStep(*server_, bench, step);
  for (int unit = 1; unit <= kUnits; ++unit)
    server_->publish(bench.end(unit, unit == kFailing ? "fail" : "pass"));
  std::thread finisher([&] { server_->finish(60s); });
  for (int tab : {0, late}) {
    now = boardWhen([](const json& b) { return b["connection"] == "the run has ended"; }, tab);
    EXPECT_EQ(now["bench"], "Bench: FAIL: unit 7 fail");
    EXPECT_EQ(now["benchClass"], "ended v-fail");
    for (int unit = 1; unit <= kUnits; ++unit) {
      const json& card = now["cards"][unit - 1];
      EXPECT_EQ(card["verdict"], unit == kFailing ? "FAIL" : "PASS") << unit;
      EXPECT_NE(card["className"].get<std::string>().find("ended"), std::string::npos);
      EXPECT_EQ(card["step"], "step 8 of 8: sweep");
      EXPECT_EQ(card["points"], kSteps);
    }
  }
  // Kept for a look: build/tests/live_page.png.
  std::ofstream(MKQ_TEST_OUTPUT_DIR "/live_page.png", std::ios::binary) << browser_->screenshot(0);
  EXPECT_TRUE(browser_->complaints().empty()) << ::testing::PrintToString(browser_->complaints());
  server_->endLinger();
  finisher.join();
}

// Texts from the unit, the plan, a serial and --meta that hold markup and
// script: each shows as the text it is, and nothing of them runs.
TEST_F(LivePageTest, TextsHoldingMarkupAndScriptStayTextAndRunNothing) {
  start();
  browser_->open(server_->url());
  boardWhen([](const json& b) { return b["connection"] == "live"; });
  const std::string attack =
      "<script>window.owned=1</script>\"><img src=x onerror=\"window.owned=1\"><svg "
      "onload=\"window.owned=1\">"
      "</section><b>bold</b>\u202E";
  LiveBench bench(1, 2, attack);
  nlohmann::json start =
      json::parse(bench.start(1, {{"serial", attack}, {"station", attack}}, {{attack, attack}}));
  start["device"] = "/dev/" + attack;
  server_->publish(start.dump());
  nlohmann::json step = json::parse(bench.step(1, 1, 9, "fail", 1, attack));
  step["reading"] = attack;
  step["deviation"] = "<b>9</b>";
  server_->publish(step.dump());
  nlohmann::json end = json::parse(bench.end(1, attack));
  server_->publish(end.dump());
  server_->finish(0ms);

  json now = boardWhen([](const json& b) { return b["connection"] == "the run has ended"; });
  ASSERT_EQ(now["cards"].size(), 1u);
  const json& card = now["cards"][0];
  EXPECT_FALSE(now["owned"]) << "a script of the data ran";
  EXPECT_EQ(now["plan"], "807qmk live: " + attack);
  EXPECT_EQ(now["title"], "807qmk live: " + attack);
  EXPECT_EQ(now["meta"], attack + "=" + attack);
  EXPECT_EQ(card["serial"], attack);
  EXPECT_EQ(card["who"], "/dev/" + attack + " \u00b7 " + attack);
  EXPECT_EQ(card["step"], "step 1 of 2: " + attack);
  EXPECT_EQ(card["reading"], "reading " + attack + " (tolerance \u00b12): out of tolerance")
      << "a deviation that is no number is not shown";
  EXPECT_EQ(card["verdict"], "ERROR") << "a verdict the program never writes is no pass";
  // No element came from the data: only the page's own and the chart's.
  EXPECT_EQ(now["counts"], json::parse(R"({"img":0,"script":1,"b":0,"svg":1,"section":1,"style":1})"));
  EXPECT_TRUE(browser_->complaints().empty()) << ::testing::PrintToString(browser_->complaints());
}

TEST_F(LivePageTest, TheViewerOneTooManyIsToldSo) {
  mkq::live::LiveLimits limits;
  limits.viewers = 1;
  start(limits);
  browser_->open(server_->url());
  boardWhen([](const json& b) { return b["connection"] == "live"; });
  const int second = browser_->open(server_->url());
  boardWhen(
      [](const json& b) {
        return b["connection"] == "refused: the server shows this page to at most 1 viewers at once";
      },
      second);
}

}  // namespace
}  // namespace e2e
