// Figures as the benchmarks print them: one line each,
// "name: median [min..max] unit", so runs on noisy machines compare by median.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline void printFigure(const std::string& name, std::vector<double> samples,
                        const std::string& unit) {
  if (samples.empty()) {
    std::printf("%s: no samples %s\n", name.c_str(), unit.c_str());
    return;
  }
  std::sort(samples.begin(), samples.end());
  std::size_t n = samples.size();
  double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  std::printf("%s: %.4g [%.4g..%.4g] %s\n", name.c_str(), median, samples.front(), samples.back(),
              unit.c_str());
  std::fflush(stdout);
}

}  // namespace bench
