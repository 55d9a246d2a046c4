// Figures of the results store on SQLite (a file on this machine's disk)
// and on a PostgreSQL server of the benchmark's own (a Unix socket): one
// step's transaction, committed, as a plan run's writer makes it; the import
// of a log of a million steps by 807qmk-results; and history and stats over
// the store that import leaves, 100 000 runs (its figures kept as the
// steps are stored, schema version 2). A step's commit is measured on the
// store of 100 000 runs, where a plan run's writer meets a fleet's
// history, and on a store just made. For the step's commit on PostgreSQL,
// where its time goes: the same transaction with the server not waiting
// for its log to reach the disk, an empty transaction's round trip, and
// the disk's own flush of a write the size of a commit's log.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "figures.h"
#include "records/results_log_object.h"
#include "records/results_store.h"
#include "support/postgres_server.h"
#include "support/results_logs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mkq::results::ResultsStore;
using mkq::results::ResultsTarget;

constexpr int kRuns = 100'000;
constexpr int kStepsPerRun = 10;
constexpr int kCommits = 2000;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1));
  return samples[at];
}

// 807qmk-results with `args`, its output to /dev/null; seconds, or -1 when it failed.
double timedRun(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = MKQ_RESULTS;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(stdout);  // else the child writes what is buffered a second time
  const Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = msSince(start) / 1000;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "807qmk-results %s: exit status %d\n", args.back().c_str(), WEXITSTATUS(status));
    return -1;
  }
  return seconds;
}

// Each step its own transaction, as a plan run's writer stores it: runs
// of 10 steps at the log's setpoints, 5 readings a step, each run's start
// and end their own transactions too; the time from a step's begin to its
// commit's return, in ms. `first`: the runs' numbers, apart from every
// other run in the store.
std::vector<double> stepCommits(const ResultsTarget& target, std::uint64_t first) {
  ResultsStore store(target, ResultsStore::Access::write, "bench");
  std::vector<double> samples;
  constexpr int kSteps = 10;
  for (int r = 0; r < kCommits / kSteps; ++r) {
    mkq::testing::Format3Run run;
    run.run = mkq::testing::uuidFor(first + static_cast<std::uint64_t>(r));
    run.serial = "SN-B" + std::to_string(r % 50);
    mkq::results::LogObjectReader reader;
    auto put = [&](const std::string& line) {
      mkq::results::StoreObject object;
      reader.readLine(line, true, object);
      const Clock::time_point begun = Clock::now();
      store.begin();
      store.put(object);
      store.commit();
      return msSince(begun);
    };
    put(mkq::testing::startLine(run));
    for (int i = 1; i <= kSteps; ++i) {
      mkq::testing::Format3Step step;
      step.number = i;
      step.setpoint = "000" + std::to_string(100 * ((i - 1) % 9 + 1));
      step.readings = 5;
      samples.push_back(put(mkq::testing::stepLine(run, i + 1, step)));
    }
    put(mkq::testing::endLine(run, kSteps + 2, "pass", kSteps));
  }
  return samples;
}

// BEGIN and COMMIT with nothing between: the round trip and the server's
// own work for a transaction, with no log to flush.
std::vector<double> emptyCommits(const ResultsTarget& target) {
  ResultsStore store(target, ResultsStore::Access::write, "bench");
  std::vector<double> samples;
  for (int i = 0; i < kCommits; ++i) {
    const Clock::time_point begun = Clock::now();
    store.begin();
    store.commit();
    samples.push_back(msSince(begun));
  }
  return samples;
}

// What the disk takes to flush a commit's log: 8 KiB appended, then
// fdatasync, as the server does with its write-ahead log.
std::vector<double> diskFlushes(const std::string& dir) {
  const std::string file = dir + "/flush.bin";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<double> samples;
  if (fd < 0) return samples;
  const std::string block(8192, 'x');
  for (int i = 0; i < kCommits; ++i) {
    const Clock::time_point begun = Clock::now();
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fdatasync(fd) != 0)
      break;
    samples.push_back(msSince(begun));
  }
  ::close(fd);
  ::unlink(file.c_str());
  return samples;
}

struct EngineFigures {
  std::vector<double> commits;     // on the store of 100 000 runs
  std::vector<double> newCommits;  // on a store just made
  double importSeconds = -1;
  std::vector<double> historyMs, statsMs, monthMs;
};

EngineFigures measure(const ResultsTarget& newStore, const std::string& store, const std::string& log,
                      const std::string& pending) {
  EngineFigures figures;
  figures.newCommits = stepCommits(newStore, 900'000'000);
  figures.importSeconds = timedRun({"--pending", pending, "--results", store, "import", log});
  if (figures.importSeconds < 0) return figures;
  // A plan run's writer on a store with a fleet's history.
  figures.commits = stepCommits(mkq::results::resultsTargetOf(store), 910'000'000);
  // A question that failed gives no figure (it says why on standard error).
  auto sample = [](std::vector<double>& samples, double seconds) {
    if (seconds >= 0) samples.push_back(1000 * seconds);
  };
  for (int i = 0; i < 5; ++i) {
    sample(figures.historyMs, timedRun({"--results", store, "history", "SN-0042"}));
    sample(figures.statsMs, timedRun({"--results", store, "stats"}));
    sample(figures.monthMs, timedRun({"--results", store, "stats", "--station", "bench-2", "--since",
                                      "2026-06-10", "--until", "2026-07-09"}));
  }
  return figures;
}

void report(const std::string& engine, const EngineFigures& figures, double importGoal) {
  using bench::Figure;
  using bench::Goal;
  const bench::Reference none{"none", {}, "no reference"};
  const std::vector<double> p99 = {percentile(figures.commits, 0.99)};
  bench::printFigure("results, " + engine + ": a step's commit", figures.commits, "ms");
  bench::printTarget("results, " + engine + ": a step's commit at the 99th percentile", Figure::of(p99, "ms"),
                     Goal::below(1, "ms"), {"median", {percentile(figures.commits, 0.5)}, ""});
  bench::printFigure("results, " + engine + ": a step's commit on a store just made", figures.newCommits,
                     "ms");
  std::printf("results, %s: a step's commit on a store just made, 99th percentile: %.3f ms\n", engine.c_str(),
              percentile(figures.newCommits, 0.99));
  bench::printTarget("results, " + engine + ": import of 1 000 000 steps",
                     figures.importSeconds < 0 ? Figure::none("the import failed", "s")
                                               : Figure::of({figures.importSeconds}, "s"),
                     Goal::below(importGoal, "s"), none);
  bench::printTarget("results, " + engine + ": history of one unit over 100 000 runs",
                     Figure::of(figures.historyMs, "ms"), Goal::below(200, "ms"), none);
  bench::printTarget("results, " + engine + ": stats over 100 000 runs", Figure::of(figures.statsMs, "ms"),
                     Goal::below(200, "ms"), none);
  bench::printFigure("results, " + engine + ": stats of one station over a month", figures.monthMs, "ms");
}

// Where a step's commit on PostgreSQL spends its time.
void reportCommitParts(const mkq::testing::PostgresServer& server, const std::string& dir) {
  const std::string connection = server.connection();
  const std::vector<double> unflushed = stepCommits(
      mkq::results::resultsTargetOf(connection + " options='-c synchronous_commit=off'"), 920'000'000);
  const std::vector<double> empty = emptyCommits(mkq::results::resultsTargetOf(connection));
  const std::vector<double> flushes = diskFlushes(dir);
  for (const auto& [what, samples] : {std::pair<const char*, const std::vector<double>*>{
                                          "a step's commit, the server not waiting for the disk", &unflushed},
                                      {"an empty transaction (BEGIN, COMMIT)", &empty},
                                      {"the disk: 8 KiB appended and fdatasync", &flushes}}) {
    bench::printFigure(std::string("results, PostgreSQL: ") + what, *samples, "ms");
    std::printf("results, PostgreSQL: %s, 99th percentile: %.3f ms\n", what, percentile(*samples, 0.99));
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  try {
    const fs::path dir = fs::path("/var/tmp") / ("results-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string log = (dir / "runs.jsonl").string();
    const std::int64_t objects = mkq::testing::writeFormat3Log(log, kRuns, kStepsPerRun, 1, 1000, 8);
    std::printf("results: a log of %d runs of %d steps, %lld objects, %.0f MB\n", kRuns, kStepsPerRun,
                static_cast<long long>(objects), static_cast<double>(fs::file_size(log)) / 1e6);

    const std::string file = (dir / "results.db").string();
    report("SQLite",
           measure(mkq::results::resultsTargetOf((dir / "commits.db").string()), file, log,
                   (dir / "pending.jsonl").string()),
           60);
    std::printf("results, SQLite: the store of %d runs: %.0f MB\n", kRuns,
                static_cast<double>(fs::file_size(file)) / 1e6);

    mkq::testing::PostgresServer server;
    if (!server.unavailable().empty()) {
      std::printf("results, PostgreSQL: not measured (%s)\n", server.unavailable().c_str());
    } else if (server.execute("CREATE DATABASE commits")) {
      report("PostgreSQL",
             measure(mkq::results::resultsTargetOf(server.connection("commits")), server.connection(), log,
                     (dir / "pending.jsonl").string()),
             120);
      reportCommitParts(server, dir.string());
    }
    fs::remove_all(dir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "results_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
