// Figures as the benchmarks print them: one line each,
// "name: median [min..max] unit", so runs on noisy machines compare by median.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

inline void printFigure(const std::string& name, std::vector<double> samples, const std::string& unit) {
  if (samples.empty()) {
    std::printf("%s: no samples %s\n", name.c_str(), unit.c_str());
    return;
  }
  auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  std::printf("%s: %.4g [%.4g..%.4g] %s\n", name.c_str(), median(samples), *low, *high, unit.c_str());
  std::fflush(stdout);
}

// The same figure for the program and for the reference client, then the
// ratio of their medians (program / reference).
inline void printComparison(const std::string& name, const std::vector<double>& program,
                            const std::vector<double>& reference, const std::string& unit) {
  printFigure(name + " (807qmk)", program, unit);
  printFigure(name + " (reference)", reference, unit);
  double ref = median(reference);
  if (ref != 0) {
    std::printf("%s (ratio): %.3g\n", name.c_str(), median(program) / ref);
  } else {
    std::printf("%s (ratio): reference is 0\n", name.c_str());
  }
  std::fflush(stdout);
}

}  // namespace bench
