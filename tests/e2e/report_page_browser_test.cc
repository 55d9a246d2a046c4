// 807qmk-report's page, rendered by a real headless browser: the chart and
// the summary as a reader sees them, a hostile log that must stay text, and
// the units of a bench side by side.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/cp437.h"
#include "common/hex.h"
#include "records/log_lines.h"
#include "support/harness.h"
#include "support/text_files.h"

namespace e2e {
namespace {

using namespace std::string_literals;

const char* const kBrowser = "/usr/bin/chromium";
const char* const kPdfToText = "/usr/bin/pdftotext";

using mkq::testing::occurrences;

class ReportPageTest : public ::testing::Test {
 protected:
  // Without the browser the test skips before the directory is made, so dir_ stays empty.
  // GoogleTest still calls TearDown after a skip or a failed assertion here.
  void SetUp() override {
    if (access(kBrowser, X_OK) != 0)
      GTEST_SKIP() << kBrowser << " is not installed (tools/install-packages installs it where it can)";
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/807qmk-page-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  // The guard covers a SetUp that stopped early: there is no directory to remove then.
  void TearDown() override {
    if (!dir_.empty()) shell("rm -rf '" + dir_ + "'");
  }

  // The log written to a file, turned into a page by the report program.
  std::string pageOf(const std::string& log) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the report program opens the file.
    std::ofstream(dir_ + "/run.jsonl", std::ios::binary) << log;
    auto [out, status] = shell(std::string(MKQ_REPORT) + " " + dir_ + "/run.jsonl -o " + dir_ + "/page.html");
    // ASSERT_EQ cannot be used in a function that returns a value. After a failure the path is
    // still returned, and the checks on the page fail in turn.
    EXPECT_EQ(status, 0) << out;
    return dir_ + "/page.html";
  }

  // The page's document after the browser has loaded it, serialised.
  std::string renderedDom(const std::string& page) {
    // The text is the browser's own serialisation, not the report's bytes: attributes stand in
    // double quotes, and in text < and > become entities while quotes stay bare. The browser's
    // messages are dropped so that they don't show up in the test's output.
    auto [dom, status] = shell(browser() + " --dump-dom file://" + page + " 2>/dev/null");
    EXPECT_EQ(status, 0);
    return dom;
  }

  // The page printed to a PDF on A4 by the browser, as text laid out as on
  // paper; empty where pdftotext is not installed.
  std::string printedText(const std::string& page) {
    if (access(kPdfToText, X_OK) != 0) return "";
    const std::string pdf = dir_ + "/page.pdf";
    auto [out, status] = shell(browser() + " --no-pdf-header-footer --print-to-pdf=" + pdf + " file://" +
                               page + " 2>/dev/null");
    EXPECT_EQ(status, 0) << out;
    auto [text, converted] = shell(std::string(kPdfToText) + " -layout " + pdf + " - 2>/dev/null");
    EXPECT_EQ(converted, 0);
    return text;
  }

  // A browser that hangs is ended after 120 s, and the status of timeout is then not 0, which the
  // callers check. The profile lies in the test's directory, so no state passes from one test to
  // the next and TearDown removes it.
  std::string browser() const {
    return "timeout 120 "s + kBrowser + " --headless --no-sandbox --disable-gpu --user-data-dir=" + dir_ +
           "/profile";
  }

  std::string dir_;
  std::string page_;
};

// The unit's answer to a setpoint: ACK or NAK.
enum class Answer { ack, nak };

// A complete record whose times vary a little with the number: cycle 5 gets 1 + 5 % 3 = 3 ms to
// the acknowledgement and 12 + 5 % 4 = 13 ms to the reply. A refused cycle carries a reading too.
mkq::CycleRecord cycleOf(int number, std::string setpoint, Answer answer, std::string reading, char letter) {
  mkq::CycleRecord record;
  record.number = number;
  record.start = std::chrono::system_clock::now();
  record.setpoint = std::move(setpoint);
  record.acknowledged = answer == Answer::ack;
  record.acknowledgement = answer == Answer::ack ? "\x06" : "\x15";
  record.reading = std::move(reading);
  record.statusLetter = std::string(1, letter);
  // An octal escape takes at most three digits, so this begins with STX and then the characters
  // 00. Reading 000010 with letter Z gives STX, "00000010 Z", ETX. It is built from the record's
  // fields because the parameter has been moved from.
  record.reply = "\00200" + record.reading + " " + record.statusLetter + "\x03";
  record.acknowledgementMs = 1 + number % 3;
  record.pauseMs = 1000;
  record.replyMs = 12 + number % 4;
  record.cycleMs = 1015;
  return record;
}

TEST_F(ReportPageTest, TheChartHoldsAPointPerCycleAndTheSummaryItsCounts) {
  // 20 cycles: every fifth refused, letters Z but A to D on some.
  std::string log = mkq::LogLines::startLine("1-1", std::chrono::system_clock::now(), "/dev/pts/7", "0.1.0");
  const char letters[] = "ZZAZBZZCZDZZAZZZZZZB";
  for (int i = 1; i <= 20; ++i) {
    char reading[8];
    std::snprintf(reading, sizeof reading, "%06d", i * 10);
    log += mkq::LogLines::cycleLine(
        "1-1", cycleOf(i, "000200", i % 5 != 0 ? Answer::ack : Answer::nak, reading, letters[i - 1]));
  }
  log += mkq::LogLines::endLine("1-1", std::chrono::system_clock::now(), 20, mkq::RunEnd{});
  std::string page = pageOf(log);
  std::string dom = renderedDom(page);

  EXPECT_EQ(occurrences(dom, "<circle class=\"reading\""), 20u);
  EXPECT_EQ(occurrences(dom, "<rect class=\"refused\""), 4u);
  EXPECT_EQ(occurrences(dom, "<text class=\"status\""), 6u);
  EXPECT_NE(dom.find("id=\"runs\">1<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"cycles\">20<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"acknowledged\">16<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"acknowledged-share\">80.0 %<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"status-Z\">14<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"status-A\">2<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"status-B\">2<"), std::string::npos);
  // Only cycle 20 reads 000200.
  EXPECT_NE(dom.find("id=\"differing\">19<"), std::string::npos);
  EXPECT_NE(dom.find("normal end"), std::string::npos);

  std::string shot = dir_ + "/page.png";
  auto [out, status] =
      shell(browser() + " --screenshot=" + shot + " --window-size=900,1600 file://" + page + " 2>/dev/null");
  EXPECT_EQ(status, 0) << out;
  std::ifstream png(shot, std::ios::binary);
  std::string head(8, '\0');
  png.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1A\n"s);
  // Kept beside the test for a look: build/tests/report_page.png.
  shell("cp " + shot + " " MKQ_TEST_OUTPUT_DIR "/report_page.png");
}

TEST_F(ReportPageTest, AHostileLogStaysTextAndRunsNothing) {
  const std::string attack =
      "<script>document.title='owned'</script>\"><img src=x onerror=\"document.title='owned'\">"
      "</svg><style>body{display:none}</style>\xE2\x80\xAE";
  std::string controls;
  for (int b = 0; b < 32; ++b) controls += static_cast<char>(b);
  std::string device = "/dev/" + attack;
  std::string log = mkq::LogLines::startLine("<b>1</b>", std::chrono::system_clock::now(), device, "0.1.0");
  mkq::CycleRecord record = cycleOf(1, attack, Answer::nak, attack.substr(0, 6), '<');
  record.reply = attack + controls;
  record.statusLetter = "\"";
  record.statusText = attack;
  log += mkq::LogLines::cycleLine("<b>1</b>", record);
  log += mkq::LogLines::endLine("<b>1</b>", std::chrono::system_clock::now(), 1,
                                mkq::RunEnd{mkq::RunEnding::failure, 200, attack});
  std::string dom = renderedDom(pageOf(log));

  // No script ran: the title is the page's own.
  EXPECT_NE(dom.find("<title>807qmk cycle report</title>"), std::string::npos);
  EXPECT_EQ(dom.find("owned</title>"), std::string::npos);
  // No element came from the data.
  EXPECT_EQ(occurrences(dom, "<img"), 0u);
  EXPECT_EQ(occurrences(dom, "<script"), 0u);
  EXPECT_EQ(occurrences(dom, "<b>"), 0u);
  EXPECT_EQ(occurrences(dom, "<style"), 1u);
  EXPECT_EQ(occurrences(dom, "<svg"), 1u);
  EXPECT_EQ(occurrences(dom, "</svg>"), 1u);
  EXPECT_EQ(occurrences(dom, "<tr"), occurrences(dom, "</tr>"));
  // The text shows as written: markup as characters, the unit's control
  // bytes as their glyphs, and the override only named.
  std::string shown =
      "&lt;script&gt;document.title='owned'&lt;/script&gt;\"&gt;&lt;img src=x onerror=\""
      "document.title='owned'\"&gt;&lt;/svg&gt;&lt;style&gt;body{display:none}&lt;/style&gt;";
  EXPECT_GE(occurrences(dom, shown), 4u) << "reply, setpoint, status text, failure text";
  EXPECT_NE(dom.find(shown + "&lt;U+202E&gt;"), std::string::npos) << "the device's name";
  std::string glyphs;
  for (int b = 1; b < 32; ++b)
    glyphs += mkq::cp437Glyph(static_cast<std::uint8_t>(b), mkq::GlyphEncoding::utf8);
  EXPECT_NE(dom.find(glyphs), std::string::npos);
  EXPECT_EQ(dom.find("\xE2\x80\xAE"), std::string::npos);
  for (unsigned char c : dom)
    EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << "raw control byte " << int(c);
}

// A sweep both ways on a unit with play in its drive: each setpoint reads
// two counts short on the way up and two over on the way down, which the
// page shows as the up/down difference, with the run's verdict on top. The
// first step's way shows nowhere: the unit stood at rest when it was first
// asked, and nothing before it said where it came from.
TEST_F(ReportPageTest, ASweepBothWaysShowsTheBacklashAsTheUpDownDifference) {
  std::ofstream(dir_ + "/plan.toml")
      << "name = \"backlash\"\n"
         "[defaults]\n"
         "tolerance = 3\n"
         "settle_timeout_ms = 1200\n"
         "query_interval_ms = 50\n"
         "stable_ms = 100\n"
         "[[step]]\n"
         "sweep = { from = 100, to = 500, step = 200, direction = \"both\" }\n";
  ProgramRun run({"--rate", "0", "--motor-ms", "5", "--backlash", "2", "--run", MKQ_PROGRAM, "--plan",
                  dir_ + "/plan.toml", "--log", dir_ + "/plan.jsonl"},
                 MKQ_SIM);
  run.closeInput();
  ASSERT_EQ(run.wait(), 0) << run.output();
  std::ifstream in(dir_ + "/plan.jsonl", std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  page_ = pageOf(log);
  std::string dom = renderedDom(page_);

  EXPECT_NE(dom.find("id=\"verdict\">PASS<"), std::string::npos) << dom;
  EXPECT_NE(dom.find("id=\"verdict-run-1\">PASS<"), std::string::npos);
  auto figure = [&](const std::string& setpoint, const std::string& cell) {
    std::size_t row = dom.find("<tr data-setpoint=\"" + setpoint + "\">");
    if (row == std::string::npos) return std::string("(no row)");
    std::size_t end = dom.find("</tr>", row);
    std::size_t at = dom.find("class=\"n " + cell + "\">", row);
    if (at == std::string::npos || at > end) return std::string("(no cell)");
    at = dom.find('>', at) + 1;
    return dom.substr(at, dom.find('<', at) - at);
  };
  EXPECT_EQ(figure("000300", "updown"), "+4.0");
  EXPECT_EQ(figure("000100", "updown"), "-")
      << "the run's first step showed no move: the unit stood at 98 when it was first asked, however it came";
  EXPECT_EQ(figure("000500", "updown"), "-") << "the turning point is passed one way only";
  EXPECT_EQ(figure("000300", "mean"), "0.0");
  EXPECT_EQ(figure("000300", "worst"), "-2");
  // The deviation chart: two counts short up, two over down, well apart
  // inside the band of three.
  std::vector<std::string> marks;
  std::regex mark(
      "<path class=\"deviation\" d=\"M[0-9.]+ ([0-9.]+)[^>]*><title>step [0-9]: setpoint ([0-9]+), "
      "deviation ([-+0-9]+), (up|down), tolerance ±3</title>");
  std::vector<double> heights;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), mark); it != std::sregex_iterator(); ++it) {
    marks.push_back((*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
    heights.push_back(std::stod((*it)[1]));
  }
  EXPECT_EQ(marks,
            (std::vector<std::string>{"000300 -2 up", "000500 -2 up", "000300 +2 down", "000100 +2 down"}));
  ASSERT_EQ(heights.size(), 4u);
  EXPECT_GT(heights[0] - heights[3], 80.0) << "four counts are half the chart's height";
  EXPECT_NE(dom.find("<title>step 1: setpoint 000100, deviation -2, tolerance ±3</title>"), std::string::npos)
      << "the first step's way is not said: nothing showed it";
  EXPECT_NE(dom.find("<title>tolerance ±3</title>"), std::string::npos);

  // Each step's readings while it settled are there on demand: in a
  // details element that the printed page shows closed.
  std::smatch details;
  ASSERT_TRUE(
      std::regex_search(dom, details,
                        std::regex("<details class=\"step-details\"><summary>([0-9]+) readings</summary>"
                                   "<svg[^>]*class=\"settling\"")));
  EXPECT_EQ(occurrences(dom, "<details class=\"step-details\">"), 5u);
  const std::string text = printedText(page_);
  if (text.empty())
    GTEST_SKIP() << "pdftotext is not installed (tools/install-packages installs it where it can)";
  EXPECT_NE(text.find(details[1].str() + " readings"), std::string::npos);
  EXPECT_EQ(text.find("ms 000"), std::string::npos) << "no reading of the list shows until it is opened";
}

// A step of a one-[[step]] plan on a unit whose readings are `deviation`
// off, settled after `settleMs` where it is within the tolerance of 2.
mkq::StepRecord planStep(int number, const std::string& setpoint, long long deviation, double settleMs) {
  mkq::StepRecord record;
  record.step.number = number;
  record.step.planStep = 1;
  record.setpoint = setpoint;
  record.toleranceCounts = 2;
  record.acknowledgementReceived = true;
  record.acknowledged = true;
  record.acknowledgement = "\x06";
  record.acknowledgedAtMs = 2;
  char reading[8];
  std::snprintf(reading, sizeof reading, "%06lld", std::stoll(setpoint) + deviation);
  std::string reply = "\00200" + std::string(reading) + " Z\x03";
  // Both limits count as within: a deviation of 2 passes and 3 fails.
  const bool within = deviation >= -2 && deviation <= 2;
  record.readings = {{settleMs, reply, reading, "Z", deviation, deviation == 0, within}};
  record.frames = {
      {0, true, "s"}, {2, false, "\x06"}, {settleMs - 10, true, "q"}, {settleMs + 2, false, reply}};
  record.deviation = deviation;
  // Left unset on a step out of tolerance, which the page shows as "-" in the settle column.
  if (within) record.settleMs = settleMs;
  record.durationMs = settleMs + 5;
  record.verdict = within ? mkq::Verdict::pass : mkq::Verdict::fail;
  record.reason = within ? mkq::StepReason::withinTolerance : mkq::StepReason::outOfTolerance;
  return record;
}

// Three units run the plan together; unit 3 reads three counts high.
TEST_F(ReportPageTest, TheUnitsOfABenchStandSideBySide) {
  auto now = std::chrono::system_clock::now();
  const std::string bench = "4242-1700000000000";
  const char* devices[] = {"/dev/ttyUSB0", "/dev/ttyUSB1", "rfc2217://127.0.0.1:4001"};
  const long long offsets[] = {0, -1, 3};
  mkq::PlanStart plan{"bench", "bench.toml", std::string(64, 'b'), 2, {}};
  std::string log;
  for (int unit = 1; unit <= 3; ++unit) {
    auto ofUnit = [&](const std::string& line) {
      nlohmann::json object = nlohmann::json::parse(line);
      object["unit"] = unit;
      object["device"] = devices[unit - 1];
      object["device_hex"] = mkq::hexOf(devices[unit - 1]);
      object["bench"] = bench;
      return object.dump() + "\n";
    };
    const std::string run = bench + "-" + std::to_string(unit);
    const long long off = offsets[unit - 1];
    log += ofUnit(mkq::LogLines::planStartLine({run, 1}, now, devices[unit - 1], "0.1.0", plan));
    log += ofUnit(mkq::LogLines::stepLine({run, 2}, planStep(1, "000100", off, 900 + 100 * unit)));
    log += ofUnit(mkq::LogLines::stepLine({run, 3}, planStep(2, "000500", off, 1000 + 100 * unit)));
    mkq::Verdict verdict = off == 3 ? mkq::Verdict::fail : mkq::Verdict::pass;
    log +=
        ofUnit(mkq::LogLines::planEndLine({run, 4}, now, mkq::PlanEnd{verdict, 2, 2, std::nullopt, 0, ""}));
  }
  page_ = pageOf(log);
  std::string dom = renderedDom(page_);

  auto all = [&](const std::string& pattern) {
    std::vector<std::string> found;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), re); it != std::sregex_iterator(); ++it)
      found.push_back((*it)[1]);
    return found;
  };
  EXPECT_NE(dom.find("id=\"bench-1-verdict\">FAIL: unit 3 fail<"), std::string::npos);
  std::size_t verdicts = dom.find("<table class=\"bench-verdicts\" id=\"bench-verdicts-1\">");
  ASSERT_NE(verdicts, std::string::npos);
  const std::string table = dom.substr(verdicts, dom.find("</table>", verdicts) - verdicts);
  std::regex unitRow(
      "<tr data-unit=\"([0-9])\"><td class=\"n\">[0-9]</td><td class=\"data device\">([^<]*)</td>"
      "<td class=\"n\"><a href=\"#run-[0-9]\">[0-9]</a></td><td class=\"verdict [a-z-]+\">([A-Z]+)</td>"
      "<td class=\"n pass\">([0-9])</td><td class=\"n marginal\">0</td>"
      "<td class=\"n fail\">([0-9])</td>");
  std::vector<std::string> rows;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), unitRow); it != std::sregex_iterator();
       ++it)
    rows.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str() + "/" +
                   (*it)[5].str());
  EXPECT_EQ(rows, (std::vector<std::string>{"1 /dev/ttyUSB0 PASS 2/0", "2 /dev/ttyUSB1 PASS 2/0",
                                            "3 rfc2217://127.0.0.1:4001 FAIL 0/2"}));
  EXPECT_EQ(all("<td class=\"n deviation[a-z ]*\" data-unit=\"[0-9]\">([^<]*)<"),
            (std::vector<std::string>{"0.0", "-1.0", "+3.0", "0.0", "-1.0", "+3.0"}));
  EXPECT_EQ(all("<td class=\"n settle\" data-unit=\"[0-9]\">([^<]*)<"),
            (std::vector<std::string>{"1000", "1100", "-", "1100", "1200", "-"}));
  // Each unit's run stands apart, named by its unit and device; ahead of
  // them, each unit is listed once.
  EXPECT_NE(dom.find("<h2>Run 3: unit 3, rfc2217://127.0.0.1:4001, "), std::string::npos);
  EXPECT_EQ(occurrences(dom, "<section class=\"run\" id=\"run-"), 3u);
  const std::string ahead = dom.substr(0, dom.find("<section class=\"run\""));
  for (const char* device : devices) EXPECT_EQ(occurrences(ahead, device), 1u) << device;

  // Printed on A4, no device's name is broken across two lines.
  const std::string text = printedText(page_);
  if (text.empty())
    GTEST_SKIP() << "pdftotext is not installed (tools/install-packages installs it where it can)";
  EXPECT_EQ(occurrences(text, "/dev/ttyUSB"),
            occurrences(text, "/dev/ttyUSB0") + occurrences(text, "/dev/ttyUSB1"));
  EXPECT_GE(occurrences(text, "/dev/ttyUSB0"), 2u);
  EXPECT_EQ(occurrences(text, "rfc2217:"), occurrences(text, "rfc2217://127.0.0.1:4001"));
  EXPECT_EQ(text.find("unit\n"), std::string::npos) << "nor a unit's number from its name";
}

}  // namespace
}  // namespace e2e
