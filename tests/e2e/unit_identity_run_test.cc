// Who each unit of a plan's run is, as a bench sees it: a key the plan
// requires asked for on the terminal before any port is touched, Ctrl-C
// there, and the JUnit file's own faults (the file-size limit, a unit that
// could not start); and the format-3 log that other programs read, kept
// as a fixture that this program writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/harness.h"
#include "support/patience.h"
#include "support/plan_scratch.h"
#include "support/pty_pair.h"
#include "support/sanitizers.h"
#include "support/text_files.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using mkq::testing::contentOf;
using mkq::testing::PtyPair;
using namespace std::chrono_literals;

std::vector<Json> objectsOf(const std::string& path) {
  std::vector<Json> objects;
  std::istringstream lines(contentOf(path));
  for (std::string line; std::getline(lines, line);) objects.push_back(Json::parse(line));
  return objects;
}

// The program with the pseudo-terminal's slave as its controlling terminal
// and all three standard streams, as an operator's shell starts it.
class OnATerminal {
 public:
  explicit OnATerminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {MKQ_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string slave = terminal_.slaveName();
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int fd = ::open(slave.c_str(), O_RDWR);  // the first terminal a session leader opens is its own
      if (fd < 0) _exit(126);
      for (int stream = 0; stream < 3; ++stream) dup2(fd, stream);
      std::vector<char*> raw;
      for (std::string& arg : argv) raw.push_back(arg.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
  }
  ~OnATerminal() {
    if (pid_ > 0 && status_ == -2) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Everything the terminal showed until `needle`, or until the patience ran out.
  std::string waitFor(const std::string& needle) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(mkq::testing::kPatienceMs);
    while (shown_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      shown_ += terminal_.receiveUntilQuiet(50ms);
    return shown_;
  }
  void type(const std::string& keys) { terminal_.send(keys); }
  int wait() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(mkq::testing::kPatienceMs);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      shown_ += terminal_.receiveUntilQuiet(20ms);
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  termios settings() const { return terminal_.slaveSettings(); }

 private:
  PtyPair terminal_{PtyPair::Slave::held};
  pid_t pid_ = -1;
  int status_ = -2;
  std::string shown_;
};

class UnitIdentityRunTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }

  // A simulated unit of its own, its device.
  std::string startUnit(std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"--rate", "0", "--motor-ms", "5"};
    args.insert(args.end(), options.begin(), options.end());
    sims_.push_back(std::make_unique<ProgramRun>(args, MKQ_SIM));
    EXPECT_TRUE(sims_.back()->waitForOutput("\n"));
    const std::string said = sims_.back()->output();
    return said.substr(0, said.find('\n'));
  }

  PlanScratch scratch_;
  std::vector<std::unique_ptr<ProgramRun>> sims_;
};

const std::string kRequiring = "name = \"intake\"\n" + kQuickRules +
                               "[record]\nrequire = [\"serial\", \"operator\"]\n[[step]]\nsetpoint = 40\n";

// The operator scans each unit's label as the program asks, a line each;
// a serial another unit has is asked for again.
TEST_F(UnitIdentityRunTest, AKeyThePlanRequiresIsAskedForOnTheTerminalUnitByUnit) {
  const std::vector<std::string> devices = {startUnit(), startUnit()};
  const std::string plan = scratch_.writePlan(kRequiring);
  OnATerminal run({"--plan", plan, "--junit-xml", path("junit.xml"), "--log", path("log.jsonl"), "--meta",
                   "operator=anna", "--unit", "2:operator=bob", devices[0], devices[1]});
  const termios before = run.settings();
  EXPECT_NE(run.waitFor("unit 1 (" + devices[0] + ") serial: ").find("unit 1 ("), std::string::npos);
  run.type("  SN-0001 \r");
  run.waitFor("unit 2 (" + devices[1] + ") serial: ");
  run.type("SN-0001\r");
  const std::string shown = run.waitFor("807qmk: the serial SN-0001 is unit 1's already; once more");
  EXPECT_NE(shown.find("once more"), std::string::npos) << shown;
  run.waitFor("once more\r\nunit 2 (" + devices[1] + ") serial: ");
  run.type("SN-0002\r");
  EXPECT_EQ(run.wait(), 0) << run.waitFor("verdict");
  const termios after = run.settings();
  EXPECT_EQ(before.c_lflag, after.c_lflag) << "the terminal as it was found";

  std::map<int, Json> starts;
  for (const Json& object : objectsOf(path("log.jsonl")))
    if (object["record"] == "start") starts[object["unit"].get<int>()] = object;
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["identity"]["serial"], "SN-0001");
  EXPECT_EQ(starts[1]["identity"]["operator"], "anna");
  EXPECT_EQ(starts[2]["identity"]["serial"], "SN-0002");
  EXPECT_EQ(starts[2]["identity"]["operator"], "bob");
  const std::string xml = contentOf(path("junit.xml"));
  EXPECT_NE(xml.find("<testsuite name=\"intake.SN-0001\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testsuite name=\"intake.SN-0002\""), std::string::npos) << xml;
}

// Ctrl-C at the question ends the program before anything is opened: no
// byte to the unit, no log, the terminal as it was.
TEST_F(UnitIdentityRunTest, CtrlCAtTheQuestionEndsTheProgramBeforeAnythingIsTouched) {
  UnitPort unit;
  const std::string plan = scratch_.writePlan(kRequiring);
  OnATerminal run({"--plan", plan, "--log", path("log.jsonl"), "--unit", "1:serial=SN-5", unit.path()});
  const termios before = run.settings();
  run.waitFor("unit 1 (" + unit.path() + ") operator: ");
  run.type("Jo\x03");
  EXPECT_EQ(run.wait(), 130);
  EXPECT_EQ(unit.readQuiet(200), "") << "the port was used";
  EXPECT_FALSE(std::filesystem::exists(path("log.jsonl"))) << "the log was made";
  EXPECT_EQ(before.c_lflag, run.settings().c_lflag);
}

// A JUnit file beyond the file-size limit: the run's status says the
// record is lost, no temporary is left, and the earlier file is gone
// rather than left to pass for this run's.
TEST_F(UnitIdentityRunTest, AJUnitFileBeyondTheFileSizeLimitIsLostSaidAndLeavesNothing) {
  const std::string plan = scratch_.writePlan("name = \"big\"\n" + kQuickRules +
                                              "[[step]]\nsweep = { from = 100, to = 400, step = 100 }\n");
  std::ofstream(path("j.xml")) << "<testsuites/>\n";
  auto [said, status] =
      shell("ulimit -f 4; " + std::string(MKQ_SIM) + " --rate 0 --motor-ms 5 --run " + MKQ_PROGRAM +
            " --plan " + plan + " --junit-xml " + path("j.xml") + " 2>&1 </dev/null");
  EXPECT_EQ(status, 3) << said;
  EXPECT_NE(said.find("807qmk: the JUnit file " + path("j.xml") + " could not be written: cannot write " +
                      path("j.xml.")),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("File too large; the earlier file there was removed, so that it cannot pass for this "
                      "run's"),
            std::string::npos)
      << said;
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_.dir()))
    left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"plan.toml"})) << "no temporary, no earlier file";
}

// Sixteen units where a user may start only a few processes: the units
// whose threads could not be had are errors with their failure in the
// JUnit file, never suites of skipped steps that pass for nothing wrong.
TEST_F(UnitIdentityRunTest, UnitsThatCouldNotStartAreErrorsInTheJUnitFile) {
  if (mkq::testing::kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs threads of its own";
  const bool root = ::getuid() == 0;
  if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run as nobody";
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  ASSERT_EQ(::chmod(scratch_.dir().c_str(), 0777), 0);
  const std::string plan = scratch_.writePlan("name = \"many\"\n[[step]]\nsetpoint = 1\n");
  std::string command = root ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  command += "/usr/bin/prlimit --nproc=6 " + (root ? programForAnyone() : std::string(MKQ_PROGRAM)) +
             " --plan " + plan + " --junit-xml " + path("junit.xml") + " --results none";
  for (int unit = 1; unit <= 16; ++unit) command += " /nonexistent/unit-" + std::to_string(unit);
  auto [said, status] = shell(command + " 2>&1 </dev/null");
  EXPECT_EQ(status, 3) << said;
  const std::string xml = contentOf(path("junit.xml"));
  ASSERT_FALSE(xml.empty()) << said;
  EXPECT_EQ(mkq::testing::occurrences(xml, "errors=\"1\""), 16u) << "every unit an error\n" << xml;
  if (said.find("the unit's run could not start") == std::string::npos)
    GTEST_SKIP() << "every unit had its thread here: the limit let them all start\n" << said;
  EXPECT_NE(xml.find("message=\"failure 7 (out of memory): /nonexistent/unit-"), std::string::npos) << xml;
  EXPECT_NE(said.find(": failure 7 (out of memory): /nonexistent/unit-"), std::string::npos) << said;
  EXPECT_NE(said.find(": the unit's run could not start: no thread for it: Resource temporarily unavailable"),
            std::string::npos)
      << said;
}

// The keys of an object and of the objects in it, "identity.serial", for
// a log's shape without its values.
void shapeOf(const Json& object, const std::string& prefix, std::set<std::string>& keys) {
  for (const auto& [key, value] : object.items()) {
    keys.insert(prefix + key);
    if (value.is_object() && key != "meta" && key != "meta_hex") shapeOf(value, prefix + key + ".", keys);
  }
}

// The log of a bench of two units in format 3, as other programs read it:
// the committed fixture is this program's own log, of the same shape.
// MKQ_WRITE_FIXTURES=1 writes it afresh.
TEST_F(UnitIdentityRunTest, TheFormatThreeFixtureIsTheLogThisProgramWrites) {
  const std::vector<std::string> devices = {startUnit(), startUnit({"--offset", "3"})};
  const std::string plan = scratch_.writePlan("name = \"fixture\"\n" + kQuickRules +
                                              "[[step]]\nsetpoint = 40\n[[step]]\nsetpoint = \"12x\"\n"
                                              "expect = \"refused\"\n");
  auto [said, status] =
      shell(std::string(MKQ_PROGRAM) + " --plan " + plan + " --log " + path("log.jsonl") +
            " --unit 1:serial=SN-0001 --unit 2:serial=SN-0002 --meta operator=anna --unit 1:station=bay-1 "
            "--unit 2:station=bay-2 --meta line=3 " +
            devices[0] + " " + devices[1] + " 2>&1 </dev/null");
  ASSERT_EQ(status, 1) << said;
  const std::string fixture = MKQ_SOURCE_DIR "/tests/data/plan-format-3.jsonl";
  if (const char* write = std::getenv("MKQ_WRITE_FIXTURES"); write && std::string(write) == "1")
    std::filesystem::copy_file(path("log.jsonl"), fixture, std::filesystem::copy_options::overwrite_existing);

  const std::vector<Json> written = objectsOf(path("log.jsonl"));
  const std::vector<Json> kept = objectsOf(fixture);
  ASSERT_EQ(written.size(), kept.size());
  std::map<std::string, std::vector<std::set<std::string>>> writtenShapes, keptShapes;
  for (const Json& object : written) shapeOf(object, "", writtenShapes[object["record"]].emplace_back());
  for (const Json& object : kept) shapeOf(object, "", keptShapes[object["record"]].emplace_back());
  for (auto& [record, shapes] : writtenShapes) {
    std::sort(shapes.begin(), shapes.end());
    std::sort(keptShapes[record].begin(), keptShapes[record].end());
    EXPECT_EQ(shapes, keptShapes[record]) << record << ": rewrite the fixture with MKQ_WRITE_FIXTURES=1";
  }
  for (const Json& object : kept) {
    EXPECT_EQ(object.value("format", 3), 3);
    EXPECT_TRUE(object.contains("seq")) << object;
  }
}

}  // namespace
}  // namespace e2e
