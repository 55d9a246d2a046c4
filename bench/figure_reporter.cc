/*
 * Gathers the "figure" counter of each benchmark repetition under the benchmark's name and prints
 * one line per name once the runs are over, with the unit looked up by that same name.
 */
#include "figure_reporter.h"

#include "figures.h"

namespace mkq::bench {
namespace {

std::map<std::string, std::string>& units() {
  static std::map<std::string, std::string> map;
  return map;
}

}  // namespace

void setUnit(const std::string& benchmarkName, const std::string& unit) { units()[benchmarkName] = unit; }

void FigureReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (run.run_type != Run::RT_Iteration) continue;  // our own statistics below
    auto figure = run.counters.find("figure");
    if (figure == run.counters.end()) continue;
    std::string name = run.run_name.function_name;
    // Asked before the push below creates the entry, so a name is listed once, in order of first
    // appearance.
    if (!figures_.count(name)) order_.push_back(name);
    figures_[name].push_back(figure->second.value);
  }
}

void FigureReporter::Finalize() {
  for (const std::string& name : order_) {
    ::bench::printFigure(name, figures_[name], units()[name]);
  }
}

int runAll(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace mkq::bench
