/*
 * Starts the simulator and the served program as child processes, learns the terminals and the
 * page's address from what they print, and reads back the files a run leaves. The units come
 * first, since their device names go into the served run's arguments. Both constructors poll the
 * collected output. When time runs out they leave a short device list, or an empty url and port 0,
 * for the test to check.
 */
#include "support/served_plan.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/patience.h"
#include "support/text_files.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the program says of the page at the start.
constexpr std::string_view kPageAt = "the live page is at ";

// The value of attribute `name` in the first element of `xml` from `at` on
// that has `marker` before it, or an empty text.
std::string valueAfter(const std::string& xml, std::size_t at, const std::string& marker) {
  const std::size_t found = xml.find(marker, at);
  if (found == std::string::npos) return {};
  const std::size_t value = xml.find("value=\"", found);
  if (value == std::string::npos) return {};
  // The opening value=" is 7 characters long: found at 20 with pass behind it, the text starts at
  // 27, the closing quote is at 31, and 4 characters are taken.
  const std::size_t end = xml.find('"', value + 7);
  return xml.substr(value + 7, end - value - 7);
}

}  // namespace

SimulatedUnits::SimulatedUnits(int units, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"--units", std::to_string(units)};
  args.insert(args.end(), options.begin(), options.end());
  sim_ = std::make_unique<ProgramRun>(args, MKQ_SIM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(mkq::testing::kPatienceMs);
  while (static_cast<int>(linesOf(sim_->output()).size()) < units && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  devices_ = linesOf(sim_->output());
  if (static_cast<int>(devices_.size()) > units) devices_.resize(static_cast<std::size_t>(units));
}

ServedRun::ServedRun(const std::vector<std::string>& args) {
  // With sh -c, the words after the script become $0 and $@, so no argument needs quoting. The
  // exec puts the program in the shell's place: pid() is then the program's own, which
  // residentKb() depends on.
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", MKQ_PROGRAM, "--serve", "0"};
  shell.insert(shell.end(), args.begin(), args.end());
  program_ = std::make_unique<ProgramRun>(shell, "/bin/sh");
  if (!program_->waitForOutput(kPageAt)) return;
  // The whole line: up to its end.
  const auto deadline = Clock::now() + std::chrono::milliseconds(mkq::testing::kPatienceMs);
  std::string said = program_->output();
  const std::size_t at = said.find(kPageAt) + kPageAt.size();
  while (said.find('\n', at) == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    said = program_->output();
  }
  if (said.find('\n', at) == std::string::npos) return;
  url_ = said.substr(at, said.find('\n', at) - at);
  // The scheme has a colon too, so the last one is taken; stoi stops at the first non-digit, so
  // "40123/" gives 40123.
  const std::size_t colon = url_.rfind(':');
  if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(colon + 1)));
}

std::vector<nlohmann::json> logObjects(const std::string& path) {
  std::vector<nlohmann::json> objects;
  for (const std::string& line : linesOf(mkq::testing::contentOf(path)))
    objects.push_back(nlohmann::json::parse(line));
  return objects;
}

// Run "r1", record "step", step 3, attempt 2 gives "r1 step 3.2"; an object with seq 7 gives "r1
// seq 7" whatever else it holds.
std::string objectKey(const nlohmann::json& object) {
  std::string key = object.value("run", std::string()) + " ";
  if (object.contains("seq")) return key + "seq " + object["seq"].dump();
  key += object.value("record", std::string());
  if (object.contains("step")) key += " " + object["step"].dump();
  if (object.contains("attempt")) key += "." + object["attempt"].dump();
  return key;
}

std::map<int, std::string> junitVerdicts(const std::string& path) {
  const std::string xml = mkq::testing::contentOf(path);
  std::map<int, std::string> verdicts;
  // The space after the name keeps an enclosing <testsuites> element from matching.
  for (std::size_t at = xml.find("<testsuite "); at != std::string::npos;
       at = xml.find("<testsuite ", at + 1)) {
    const std::string unit = valueAfter(xml, at, "<property name=\"unit\"");
    if (!unit.empty()) verdicts[std::stoi(unit)] = valueAfter(xml, at, "<property name=\"verdict\"");
  }
  return verdicts;
}

std::vector<double> pausesOf(const std::vector<nlohmann::json>& log) {
  std::vector<double> pauses;
  for (const nlohmann::json& object : log)
    if (object.value("record", "") == "step" && object["pause_ms"].is_number())
      pauses.push_back(object["pause_ms"].get<double>());
  return pauses;
}

// `field` needs its colon, as the number is parsed right behind it: "VmRSS:   5120 kB" gives 5120.
// The result is 0 when the process is gone or has no such line.
long residentKb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string wanted = field;
  for (std::string line; std::getline(status, line);)
    if (line.rfind(wanted, 0) == 0) return std::stol(line.substr(wanted.size()));
  return 0;
}

}  // namespace e2e
