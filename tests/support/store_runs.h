// Plan runs of the real program against simulated units, for the results
// store's whole-program tests: the units of one decade-sim, a run in the
// background whose process the test may kill, and the store a log alone
// makes, to hold a store against.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/results_db.h"
#include "support/harness.h"
#include "support/plan_scratch.h"
#include "support/results_logs.h"

namespace e2e {

// A plan of `steps` quick steps, setpoints 100 apart: each takes the
// one-second pause and a query or two.
inline std::string quickPlan(int steps, const std::string& name = "stored") {
  std::string text = "name = \"" + name + "\"\n" + kQuickRules;
  for (int step = 1; step <= steps; ++step)
    text += "[[step]]\nsetpoint = " + std::to_string(100 * step) + "\n";
  return text;
}

// `count` simulated units of one decade-sim with a fast motor, `options`
// (such as --unit 2:--offset=5) for them; their devices, unit 1 first.
class SimulatedUnits {
 public:
  explicit SimulatedUnits(int count, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"--units", std::to_string(count), "--rate", "0", "--motor-ms", "5"};
    args.insert(args.end(), options.begin(), options.end());
    sim_ = std::make_unique<ProgramRun>(args, MKQ_SIM);
    const auto lines = [this] {
      std::vector<std::string> found;
      const std::string out = sim_->output();
      for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        found.push_back(out.substr(at, end - at));
      return found;
    };
    for (int tries = 0; tries < 3000 && static_cast<int>(lines().size()) < count; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    devices_ = lines();
    EXPECT_EQ(static_cast<int>(devices_.size()), count) << sim_->output();
  }
  const std::vector<std::string>& devices() const { return devices_; }

 private:
  std::unique_ptr<ProgramRun> sim_;
  std::vector<std::string> devices_;
};

// A run of `argv` in the background, both its streams kept; its process
// is known once it has started.
class BackgroundRun {
 public:
  explicit BackgroundRun(std::vector<std::string> argv) {
    int told[2];
    EXPECT_EQ(pipe2(told, O_CLOEXEC), 0);
    thread_ = std::thread([this, argv = std::move(argv), write = told[1]] {
      outcome_ = runSeparately(argv, "", [write] {
        const pid_t me = getpid();
        [[maybe_unused]] ssize_t sent = ::write(write, &me, sizeof me);
      });
    });
    pid_t started = -1;
    EXPECT_EQ(::read(told[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    ::close(told[0]);
    ::close(told[1]);
    pid_ = started;
  }
  ~BackgroundRun() {
    if (thread_.joinable()) thread_.join();
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  pid_t pid() const { return pid_; }
  const SeparateStreams& wait() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  std::thread thread_;
  SeparateStreams outcome_;
  pid_t pid_ = -1;
};

// The log's lines of records `record` ("step"), as the file has them.
inline std::size_t recordsIn(const std::string& log, const std::string& record) {
  std::ifstream in(log, std::ios::binary);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);)
    count += line.find("\"record\":\"" + record + "\"") != std::string::npos;
  return count;
}

// 807qmk-results with `args`, run to its end.
inline SeparateStreams resultsProgram(std::vector<std::string> args) {
  args.insert(args.begin(), MKQ_RESULTS);
  return runSeparately(args, "");
}

}  // namespace e2e
