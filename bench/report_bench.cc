// Figures of 807qmk-report on generated cycle logs of 100, 100 000 and
// 1 000 000 cycles: its time and peak memory, the page's size, and the time
// headless chromium takes to load, lay out and draw the page. The 100-cycle
// log is the reference: what any log costs, however short. And the same on
// logs of plan runs in format 3 that grow in runs and units instead: a bench
// of 64 units on 1000 setpoints, and 20 000 runs one after the other.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fstream>

#include "cycle_log_generator.h"
#include "figures.h"
#include "support/plan_log_objects.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* const kBrowser = "/usr/bin/chromium";
// Past three times its goal, a page's drawing is given up: its figure is then "over" this.
constexpr auto kBrowserPatience = std::chrono::seconds(60);

struct Finished {
  int status = -1;  // -1: killed after the time-out
  double seconds = 0;
  double peakMb = 0;  // of the process itself (its largest child for a browser)
};

// Runs `argv` in a process group of its own and waits, at most `timeout`;
// `quiet`: its output (a browser's chatter) goes nowhere.
Finished runTimed(const std::vector<std::string>& argv, std::chrono::seconds timeout, bool quiet = false) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (quiet) {
      int nowhere = ::open("/dev/null", O_WRONLY);
      dup2(nowhere, STDOUT_FILENO);
      dup2(nowhere, STDERR_FILENO);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  Finished finished;
  int raw = 0;
  rusage usage{};
  for (;;) {
    if (wait4(pid, &raw, WNOHANG, &usage) == pid) {
      finished.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (Clock::now() - start > timeout) {
      kill(-pid, SIGKILL);
      wait4(pid, &raw, 0, &usage);
      break;
    }
    usleep(2000);
  }
  finished.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  finished.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // The rest of a browser's processes go with it.
  kill(-pid, SIGKILL);
  return finished;
}

struct ReportFigures {
  std::vector<double> seconds, peakMb, pageMb, logMb, drawSeconds;
  std::string notDrawn;
  bool timedOut = false;
};

std::string report = MKQ_REPORT;

void reportOn(const fs::path& log, const fs::path& page, ReportFigures& figures) {
  Finished done = runTimed({report, log.string(), "-o", page.string()}, std::chrono::seconds(600));
  // 1: a log of plan runs with a failing unit among them still makes its page.
  if (done.status != 0 && done.status != 1) {
    std::fprintf(stderr, "807qmk-report on %s: exit status %d\n", log.c_str(), done.status);
    return;
  }
  figures.seconds.push_back(done.seconds);
  figures.peakMb.push_back(done.peakMb);
  figures.pageMb.push_back(static_cast<double>(fs::file_size(page)) / 1e6);
  figures.logMb.push_back(static_cast<double>(fs::file_size(log)) / 1e6);
}

// Load, layout and paint of the whole page in headless chromium, started
// as the page's own test starts it, without the browser's background work.
void drawOnce(const fs::path& page, const fs::path& dir, ReportFigures& figures) {
  if (access(kBrowser, X_OK) != 0) {
    figures.notDrawn =
        std::string(kBrowser) + " is not installed (tools/install-packages installs it where it can)";
    return;
  }
  std::vector<std::string> argv{kBrowser,
                                "--headless",
                                "--disable-gpu",
                                "--user-data-dir=" + (dir / "profile").string(),
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-default-apps",
                                "--disable-sync",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-extensions",
                                "--window-size=1280,1024",
                                "--screenshot=" + (dir / "page.png").string()};
  if (geteuid() == 0) argv.emplace_back("--no-sandbox");  // chromium refuses to run its sandbox as root
  argv.push_back("file://" + page.string());
  Finished done = runTimed(argv, kBrowserPatience, true);
  fs::remove_all(dir / "profile");
  if (done.status == -1) {
    figures.notDrawn = "given up after " + std::to_string(kBrowserPatience.count()) + " s";
    figures.timedOut = true;
    return;
  }
  if (done.status != 0 || !fs::exists(dir / "page.png")) {
    figures.notDrawn = "chromium ended with status " + std::to_string(done.status) + " and no picture";
    return;
  }
  fs::remove(dir / "page.png");
  figures.drawSeconds.push_back(done.seconds);
}

ReportFigures figuresFor(int cycles, int rounds, int draws, const fs::path& dir) {
  ReportFigures figures;
  fs::path log = dir / ("log-" + std::to_string(cycles) + ".jsonl");
  fs::path page = dir / ("page-" + std::to_string(cycles) + ".html");
  if (!bench::writeCycleLog(log.string(), cycles)) {
    std::fprintf(stderr, "cannot write %s\n", log.c_str());
    return figures;
  }
  for (int i = 0; i < rounds; ++i) reportOn(log, page, figures);
  for (int i = 0; i < draws && figures.notDrawn.empty() && !figures.seconds.empty(); ++i)
    drawOnce(page, dir, figures);
  fs::remove(log);
  fs::remove(page);
  return figures;
}

// A run's UUID, numbered.
std::string runId(int number) {
  std::string id = mkq::testing::uuidOf('0');
  const std::string digits = std::to_string(number);
  id.replace(8 - digits.size(), digits.size(), digits);
  return id;
}

// A step that settles in five readings `deviation` off, the motor coming
// up or down; failing where it is off by more than the tolerance of 2.
mkq::testing::StepObject benchStep(int number, long long deviation) {
  mkq::testing::StepObject step;
  step.number = number;
  step.setpoint = std::to_string(100'000 + number % 900'000).substr(0, 6);
  step.deviation = deviation;
  step.direction = number % 2 ? "up" : "down";
  step.settling = {deviation - 6, deviation - 3, deviation - 1, deviation};
  if (deviation > 2 || deviation < -2) {
    step.verdict = "fail";
    step.reason = "out-of-tolerance";
  }
  return step;
}

// `units` units of one bench, their steps interleaved as they run side by
// side; unit 7 three counts off.
bool writeBenchLog(const fs::path& path, int units, int setpoints) {
  std::ofstream out(path, std::ios::binary);
  std::vector<mkq::testing::PlanRunLog> logs;
  for (int u = 1; u <= units; ++u) {
    logs.emplace_back(runId(u), "/dev/pts/" + std::to_string(u));
    logs.back().onBench(mkq::testing::uuidOf('b'), u).identity("serial", "S" + std::to_string(1000 + u));
    out << mkq::testing::lineOf(logs.back().start("sweep", setpoints));
  }
  for (int n = 1; n <= setpoints; ++n)
    for (int u = 1; u <= units; ++u)
      out << mkq::testing::lineOf(logs[u - 1].step(benchStep(n, u == 7 ? 3 : (n + u) % 3 - 1)));
  for (int u = 1; u <= units; ++u)
    out << mkq::testing::lineOf(logs[u - 1].end(u == 7 ? "fail" : "pass", setpoints, setpoints));
  return static_cast<bool>(out);
}

// `runs` runs of a three-step plan, one after the other; one in a hundred fails.
bool writeManyRuns(const fs::path& path, int runs) {
  std::ofstream out(path, std::ios::binary);
  for (int r = 1; r <= runs; ++r) {
    mkq::testing::PlanRunLog log(runId(r), "/dev/ttyUSB0");
    log.identity("serial", "S" + std::to_string(r));
    out << mkq::testing::lineOf(log.start("acceptance", 3));
    for (int n = 1; n <= 3; ++n)
      out << mkq::testing::lineOf(log.step(benchStep(n, r % 100 == 0 && n == 2 ? 4 : 0)));
    out << mkq::testing::lineOf(log.end(r % 100 == 0 ? "fail" : "pass", 3));
  }
  return static_cast<bool>(out);
}

ReportFigures figuresForPlans(const std::string& name, bool (*write)(const fs::path&), int draws,
                              const fs::path& dir) {
  ReportFigures figures;
  fs::path log = dir / ("log-" + name + ".jsonl");
  fs::path page = dir / ("page-" + name + ".html");
  if (!write(log)) {
    std::fprintf(stderr, "cannot write %s\n", log.c_str());
    return figures;
  }
  for (int i = 0; i < 3; ++i) reportOn(log, page, figures);
  for (int i = 0; i < draws && figures.notDrawn.empty() && !figures.seconds.empty(); ++i)
    drawOnce(page, dir, figures);
  fs::remove(log);
  fs::remove(page);
  return figures;
}

void printFigures(const std::string& what, const ReportFigures& figures) {
  bench::printFigure("807qmk-report, " + what + ": log size", figures.logMb, "MB");
  bench::printFigure("807qmk-report, " + what + ": time", figures.seconds, "s");
  bench::printFigure("807qmk-report, " + what + ": peak resident memory", figures.peakMb, "MB");
  bench::printFigure("807qmk-report, " + what + ": page size", figures.pageMb, "MB");
  if (!figures.drawSeconds.empty() || !figures.notDrawn.empty()) {
    if (figures.notDrawn.empty())
      bench::printFigure("807qmk-report, " + what + ": headless chromium's load, layout and paint",
                         figures.drawSeconds, "s");
    else
      std::printf("807qmk-report, %s: headless chromium's load, layout and paint: %s\n", what.c_str(),
                  figures.notDrawn.c_str());
  }
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("report-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  ReportFigures small = figuresFor(100, 3, 3, dir);
  printFigures("100 cycles", small);
  ReportFigures large = figuresFor(100'000, 3, 1, dir);
  printFigures("100 000 cycles", large);
  // One round: it is the slowest figure of all.
  ReportFigures huge = figuresFor(1'000'000, 1, 0, dir);
  printFigures("1 000 000 cycles", huge);
  ReportFigures bench = figuresForPlans(
      "bench", [](const fs::path& path) { return writeBenchLog(path, 64, 1000); }, 1, dir);
  printFigures("a bench of 64 units on 1000 setpoints", bench);
  ReportFigures runs = figuresForPlans(
      "runs", [](const fs::path& path) { return writeManyRuns(path, 20'000); }, 1, dir);
  printFigures("20 000 runs of a plan", runs);
  fs::remove_all(dir);

  auto shortLog = [](const std::vector<double>& samples) {
    return bench::Reference{"a log of 100 cycles", samples, ""};
  };
  using bench::Figure;
  using bench::Goal;
  bench::printTarget("report, 100 000 cycles: peak resident memory", Figure::of(large.peakMb, "MB"),
                     Goal::below(150, "MB"), shortLog(small.peakMb));
  bench::printTarget("report, 100 000 cycles: page size", Figure::of(large.pageMb, "MB"),
                     Goal::below(15, "MB"), shortLog(small.pageMb));
  Figure drawn = Figure::of(large.drawSeconds, "s");
  if (large.timedOut)
    drawn = Figure::overBound(static_cast<double>(kBrowserPatience.count()), "s", large.notDrawn);
  else if (!large.notDrawn.empty())
    drawn = Figure::none(large.notDrawn, "s");
  bench::printTarget("report, 100 000 cycles: headless chromium loads, lays out and draws the page", drawn,
                     Goal::below(20, "s"), shortLog(small.drawSeconds));
  bench::printTarget("report, 1 000 000 cycles: time", Figure::of(huge.seconds, "s"), Goal::below(60, "s"),
                     shortLog(small.seconds));
  bench::printTarget("report, 1 000 000 cycles: peak resident memory", Figure::of(huge.peakMb, "MB"),
                     Goal::below(500, "MB"), shortLog(small.peakMb));
  bench::printTarget("report, a bench of 64 units on 1000 setpoints: page size",
                     Figure::of(bench.pageMb, "MB"), Goal::below(15, "MB"), shortLog(small.pageMb));
  bench::printTarget("report, a bench of 64 units on 1000 setpoints: peak resident memory",
                     Figure::of(bench.peakMb, "MB"), Goal::below(150, "MB"), shortLog(small.peakMb));
  bench::printTarget("report, 20 000 runs of a plan: page size", Figure::of(runs.pageMb, "MB"),
                     Goal::below(15, "MB"), shortLog(small.pageMb));
  bench::printTarget("report, 20 000 runs of a plan: peak resident memory", Figure::of(runs.peakMb, "MB"),
                     Goal::below(150, "MB"), shortLog(small.peakMb));
  return 0;
}
