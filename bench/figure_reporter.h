// Prints each benchmark's figure as "name: median [min..max] unit", taken
// over its repetitions, in place of Google Benchmark's own table.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace mkq::bench {

// A benchmark reports its figure as the counter named "figure"; the unit is
// given when the benchmark is registered.
void setUnit(const std::string& benchmarkName, const std::string& unit);

class FigureReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::vector<double>> figures_;
};

// Runs the registered benchmarks and prints their figures.
int runAll(int argc, char** argv);

}  // namespace mkq::bench
