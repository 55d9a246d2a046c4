// A plan's whole run with its live page, as the page's tests and benchmark
// drive it: decade-sim serving a bench of units, 807qmk running the plan on
// them with --serve 0, the page's address read from what the program says,
// and what the run left behind (the log's objects, each unit's verdict in
// the JUnit file, the units' pauses).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/harness.h"

namespace e2e {

// decade-sim serving `units` units, each on a pseudo-terminal of its own,
// with `options` (--unit K:OPTION for unit K's own).
class SimulatedUnits {
 public:
  SimulatedUnits(int units, const std::vector<std::string>& options);
  // Their terminals, unit 1 first; fewer when decade-sim did not name them all.
  const std::vector<std::string>& devices() const { return devices_; }

 private:
  std::unique_ptr<ProgramRun> sim_;
  std::vector<std::string> devices_;
};

// 807qmk with --serve 0 and `args` after it (--plan and the rest, the
// devices last), its standard error on its standard output.
class ServedRun {
 public:
  explicit ServedRun(const std::vector<std::string>& args);

  // Once the program has said where the page is; empty when it did not.
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", as a browser names the page's host.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  ProgramRun& program() { return *program_; }
  pid_t pid() const { return program_->pid(); }

 private:
  std::unique_ptr<ProgramRun> program_;
  std::string url_;
  std::uint16_t port_ = 0;
};

// Every object of the log at `path`, in order.
std::vector<nlohmann::json> logObjects(const std::string& path);
// What sets an object of a run apart from the others of it: its run, its
// kind, and for a step its number and attempt.
std::string objectKey(const nlohmann::json& object);
// Each unit's verdict ("pass", "fail", ...) in the JUnit file at `path`, by
// the unit's number.
std::map<int, std::string> junitVerdicts(const std::string& path);
// The pause of every step in the log that got one: acknowledgement to the
// first query, in milliseconds.
std::vector<double> pausesOf(const std::vector<nlohmann::json>& log);
// The process's resident memory, VmRSS or its peak VmHWM, in kB.
long residentKb(pid_t pid, const char* field = "VmRSS:");

}  // namespace e2e
