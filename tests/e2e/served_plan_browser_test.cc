// `807qmk --plan --serve` as the room sees it in a real headless browser:
// sixteen simulated units, some of them faulty, their steps advancing on
// the page, a failing unit shown before the run ends and every unit's
// verdict at the end as the JUnit file has it; the page kept up after the
// run until Ctrl-C. And a bench whose texts (the plan's and its steps'
// names, a serial, a device's name, the units' own bytes) hold markup and
// script: each shows as the text it is, and nothing of it runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/headless_browser.h"
#include "support/live_board.h"
#include "support/plan_scratch.h"
#include "support/served_plan.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using mkq::testing::HeadlessBrowser;
using nlohmann::json;

// Four steps; with the fast motor each settles on its second query.
const std::string kSweep = "[[step]]\nsweep = { from = 100, to = 400, step = 100 }\n";

std::string upperCase(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool startsWith(const json& text, const std::string& prefix) {
  return text.is_string() && text.get<std::string>().rfind(prefix, 0) == 0;
}

class ServedPlanBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HeadlessBrowser::installed())
      GTEST_SKIP() << HeadlessBrowser::kPath
                   << " is not installed (tools/install-packages installs it where it can)";
    browser();
  }

  void TearDown() override {
    browser_.reset();
    if (!browserDir_.empty()) std::filesystem::remove_all(browserDir_);
  }

  // The browser's profile in a directory of its own, which it may be
  // given to another user to write in (the plan's scratch is the test's
  // user's alone).
  HeadlessBrowser& browser() {
    if (!browser_) {
      char dir[] = "/tmp/807qmk-served-browser-XXXXXX";
      if (!mkdtemp(dir)) throw std::runtime_error("no directory for the browser");
      browserDir_ = dir;
      browser_ = std::make_unique<HeadlessBrowser>(browserDir_, 1400, 1180);
    }
    return *browser_;
  }

  template <typename Done>
  json boardWhen(Done done, std::chrono::seconds wait = 30s) {
    json now = mkq::testing::boardWhen(browser(), done, -1, wait);
    EXPECT_TRUE(done(now)) << now.dump(2);
    return now;
  }

  std::vector<std::string> planArgs(const std::string& planText, const std::vector<std::string>& devices) {
    std::vector<std::string> args = {
        "--plan", scratch_.writePlan(planText), "--junit-xml", path("junit.xml"), "--log", path("log.jsonl")};
    args.insert(args.end(), devices.begin(), devices.end());
    return args;
  }
  std::string path(const std::string& name) const { return scratch_.path(name); }

  PlanScratch scratch_;
  std::string browserDir_;
  std::unique_ptr<HeadlessBrowser> browser_;
};

constexpr int kUnits = 16;
constexpr int kOff = 3;        // reads five counts high
constexpr int kBadLetter = 9;  // status letter B in its second step's replies
constexpr int kSilent = 14;    // never answers: failure 24 after ten seconds

TEST_F(ServedPlanBrowserTest, SixteenUnitsAdvanceAFailingOneShowsBeforeTheEndAndTheVerdictsAreTheJUnits) {
  SimulatedUnits units(kUnits, {"--motor-ms", "5", "--unit", std::to_string(kOff) + ":--offset=5", "--unit",
                                std::to_string(kBadLetter) + ":--status-at=2=B", "--unit",
                                std::to_string(kSilent) + ":--silent"});
  ASSERT_EQ(units.devices().size(), static_cast<std::size_t>(kUnits));
  std::vector<std::string> args = planArgs("name = \"bay 7\"\n" + kQuickRules + kSweep, units.devices());
  args.insert(args.begin(), {"--serve-linger", "60"});
  ServedRun run(args);
  ASSERT_FALSE(run.url().empty()) << run.program().output();
  EXPECT_EQ(run.url(), "http://127.0.0.1:" + std::to_string(run.port()) + "/");
  browser().open(run.url());

  // The steps advance on every card; the unit off its setpoint shows FAIL
  // while the silent one still waits and the run has not ended.
  json now = boardWhen([](const json& b) {
    return b["cards"].size() == kUnits && startsWith(b["cards"][0]["step"], "step 2 of 4") &&
           b["cards"][kOff - 1]["verdict"] == "FAIL so far";
  });
  EXPECT_EQ(now["title"], "807qmk live: bay 7");
  EXPECT_EQ(now["cards"][kSilent - 1]["verdict"], "waiting");
  EXPECT_EQ(now["cards"][0]["verdict"], "PASS so far");
  EXPECT_EQ(now["cards"][kOff - 1]["className"], "unit v-fail");
  EXPECT_EQ(run.program().output().find("verdict "), std::string::npos) << "the run had ended";
  for (int unit = 1; unit <= kUnits; ++unit)
    EXPECT_EQ(now["cards"][unit - 1]["id"], "unit-" + std::to_string(unit)) << "in the order of the units";
  now = boardWhen([](const json& b) {
    return startsWith(b["cards"][0]["step"], "step 4 of 4") &&
           startsWith(b["cards"][kOff - 1]["step"], "step 4 of 4");
  });
  EXPECT_EQ(now["cards"][kBadLetter - 1]["verdict"], "FAIL so far");
  EXPECT_EQ(now["cards"][kOff - 1]["reading"], "reading 000405, deviation +5 (tolerance \u00b12)");

  // The end: every card's verdict in large letters, as the JUnit file has it.
  now = boardWhen([](const json& b) { return b["connection"] == "the run has ended"; });
  const std::map<int, std::string> verdicts = junitVerdicts(path("junit.xml"));
  ASSERT_EQ(verdicts.size(), static_cast<std::size_t>(kUnits));
  for (int unit = 1; unit <= kUnits; ++unit) {
    const std::string expected = unit == kOff || unit == kBadLetter ? "fail"
                                 : unit == kSilent                  ? "error"
                                                                    : "pass";
    EXPECT_EQ(verdicts.at(unit), expected) << unit;
    const json& card = now["cards"][unit - 1];
    EXPECT_EQ(card["verdict"], upperCase(verdicts.at(unit))) << unit;
    EXPECT_EQ(card["className"], "unit v-" + verdicts.at(unit) + " ended") << unit;
  }
  EXPECT_EQ(now["bench"], "Bench: ERROR: unit 3 fail, unit 9 fail, unit 14 error");
  EXPECT_TRUE(browser().complaints().empty()) << ::testing::PrintToString(browser().complaints());
  // Kept for a look: build/tests/served_plan.png.
  std::ofstream(MKQ_TEST_OUTPUT_DIR "/served_plan.png", std::ios::binary) << browser().screenshot();

  // The page stays up; Ctrl-C ends that at once, and the status is the run's.
  ASSERT_TRUE(run.program().waitForOutput("the live page stays at " + run.url() + " for 60 s"))
      << run.program().output();
  const int late = browser().open(run.url());
  EXPECT_EQ(mkq::testing::boardWhen(
                browser(), [](const json& b) { return b["bench"] != ""; }, late)["bench"],
            now["bench"])
      << "a viewer who comes while the page lingers";
  const auto interrupted = std::chrono::steady_clock::now();
  kill(run.pid(), SIGINT);
  EXPECT_EQ(run.program().wait(), 3) << run.program().output();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 10s);
}

// Markup and script wherever a text of the run can carry them: the plan's
// name, a step's name, a unit's serial, a device's name (a link
// to the unit's terminal), and the status letters and bytes the units send.
TEST_F(ServedPlanBrowserTest, TextsOfTheRunHoldingMarkupAndScriptShowAsTextAndRunNothing) {
  const std::string attack = "<script>window.owned=1</script>\"><img src=x onerror=\"window.owned=1\">";
  const std::string tag = "<svg onload=\"window.owned=1\"><b>bold";  // no slash: it names a file too
  SimulatedUnits units(4, {"--motor-ms", "5", "--unit", "2:--status=<", "--unit", "3:--extra-byte=3C",
                           "--unit", "4:--status-at=1=\""});
  ASSERT_EQ(units.devices().size(), 4u);
  std::vector<std::string> devices = units.devices();
  const std::string link = path(tag);
  std::filesystem::create_symlink(devices[0], link);
  devices[0] = link;
  std::vector<std::string> args = planArgs(
      "name = '" + attack + "'\n" + kQuickRules + "[[step]]\nsetpoint = 100\nname = '" + tag + attack + "'\n",
      devices);
  args.insert(args.begin(), {"--unit", "1:serial=" + attack, "--meta", tag + "=" + tag});
  ServedRun run(args);
  ASSERT_FALSE(run.url().empty()) << run.program().output();
  browser().open(run.url());
  json now = boardWhen([](const json& b) { return b["connection"] == "the run has ended"; });
  EXPECT_EQ(run.program().wait(), 1) << run.program().output();

  EXPECT_FALSE(now["owned"]) << "a script of the run's texts ran";
  // No element came from the texts: only the page's own and the charts'.
  EXPECT_EQ(now["counts"], json::parse(R"({"img":0,"script":1,"b":0,"svg":4,"section":4,"style":1})"));
  EXPECT_EQ(now["plan"], "807qmk live: " + attack);
  EXPECT_EQ(now["title"], "807qmk live: " + attack);
  EXPECT_EQ(now["meta"], tag + "=" + tag);
  ASSERT_EQ(now["cards"].size(), 4u);
  // The device, then the station the unit stood at.
  EXPECT_TRUE(now["cards"][0]["who"].get<std::string>().starts_with(link + " \u00B7 ")) << now["cards"][0];
  EXPECT_EQ(now["cards"][0]["serial"], attack);
  EXPECT_EQ(now["cards"][0]["step"], "step 1 of 1: " + tag + attack);
  // Each unit's own bytes as the log has them, shown as text.
  std::map<int, json> steps;
  for (const json& object : logObjects(path("log.jsonl")))
    if (object["record"] == "step") steps[object["unit"].get<int>()] = object;
  ASSERT_EQ(steps.size(), 4u);
  for (int unit = 2; unit <= 4; ++unit) {
    const json& last = steps[unit]["readings"].back();
    EXPECT_NE(now["cards"][unit - 1]["reading"].get<std::string>().find("reading " +
                                                                        last["reading"].get<std::string>()),
              std::string::npos)
        << unit << ": " << now["cards"][unit - 1].dump() << " against " << last.dump();
    EXPECT_EQ(now["cards"][unit - 1]["verdict"], upperCase(steps[unit]["verdict"])) << unit;
  }
  EXPECT_EQ(steps[2]["readings"].back()["status_letter"], "<");
  EXPECT_EQ(steps[4]["readings"].back()["status_letter"], "\"");
  EXPECT_TRUE(browser().complaints().empty()) << ::testing::PrintToString(browser().complaints());
}

}  // namespace
}  // namespace e2e
