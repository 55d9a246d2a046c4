// Figures as the benchmarks print them: one line each,
// "name: median [min..max] unit", so runs on noisy machines compare by median;
// and the targets the figures are held against, each with its goal and the
// reference's figure beside it. Nothing here fails a run: a missed goal is
// printed, not enforced.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// "0.94 [0.81..1.22] ms", or "no samples ms".
inline std::string spread(const std::vector<double>& samples, const std::string& unit) {
  char text[96];
  if (samples.empty()) {
    std::snprintf(text, sizeof text, "no samples");
  } else {
    auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    std::snprintf(text, sizeof text, "%.4g [%.4g..%.4g]", median(samples), *low, *high);
  }
  return unit.empty() ? text : std::string(text) + " " + unit;
}

inline void printFigure(const std::string& name, const std::vector<double>& samples,
                        const std::string& unit) {
  std::printf("%s: %s\n", name.c_str(), spread(samples, unit).c_str());
  std::fflush(stdout);
}

inline std::string ratioText(double figure, double reference) {
  if (reference == 0) return "reference is 0";
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", figure / reference);
  return text;
}

// The same figure for the program and for the reference client, then the
// ratio of their medians (program / reference).
inline void printComparison(const std::string& name, const std::vector<double>& program,
                            const std::vector<double>& reference, const std::string& unit) {
  printFigure(name + " (807qmk)", program, unit);
  printFigure(name + " (reference)", reference, unit);
  std::printf("%s (ratio): %s\n", name.c_str(), ratioText(median(program), median(reference)).c_str());
  std::fflush(stdout);
}

// Counts by name as "read 22, write 11, ... (total 60)": the median of each
// name's samples, the largest first, the names that never occur left out.
inline std::string countsByName(const std::map<std::string, std::vector<double>>& samples) {
  std::vector<std::pair<double, std::string>> order;
  double total = 0;
  for (const auto& [name, counts] : samples) {
    double middle = median(counts);
    total += middle;
    if (middle > 0) order.emplace_back(-middle, name);
  }
  std::sort(order.begin(), order.end());
  std::string text;
  char one[64];
  for (const auto& [negative, name] : order) {
    std::snprintf(one, sizeof one, "%s%s %.3g", text.empty() ? "" : ", ", name.c_str(), -negative);
    text += one;
  }
  std::snprintf(one, sizeof one, " (sum of the medians %.3g)", total);
  return text + one;
}

// What a target asks of the median of its figure.
struct Goal {
  enum class Kind { atMost, below, ratioAtMost, differenceAtMost, between };
  Kind kind;
  double limit;
  std::string unit;
  double low = 0;  // between: the least every sample may be; `limit` the most

  static Goal atMost(double limit, std::string unit = "") { return {Kind::atMost, limit, std::move(unit)}; }
  static Goal below(double limit, std::string unit) { return {Kind::below, limit, std::move(unit)}; }
  // Of the reference's median.
  static Goal withinTimes(double limit) { return {Kind::ratioAtMost, limit, "x"}; }
  static Goal withinOf(double limit, std::string unit) {
    return {Kind::differenceAtMost, limit, std::move(unit)};
  }
  // Every sample, not only the median, from `low` to `high`.
  static Goal between(double low, double high, std::string unit) {
    return {Kind::between, high, std::move(unit), low};
  }
};

// A target's figure: its samples, or why there are none; or, for a
// measurement given up at a limit, that limit as a bound the figure is over.
struct Figure {
  std::vector<double> samples;
  std::string unit;
  std::string notMeasured;  // why there are no samples
  bool over = false;        // the samples are a bound the figure lies above

  static Figure of(std::vector<double> samples, std::string unit) {
    return {std::move(samples), std::move(unit), "", false};
  }
  static Figure none(std::string why, std::string unit) {
    return {{}, std::move(unit), std::move(why), false};
  }
  static Figure overBound(double bound, std::string unit, std::string why) {
    return {{bound}, std::move(unit), std::move(why), true};
  }
};

// The reference a target's figure is set beside: its name and samples (none
// when there is no such figure, `note` then saying why).
struct Reference {
  std::string name;
  std::vector<double> samples;
  std::string note;
};

// "name: 0.94 [0.81..1.22] ms  (goal: within 1.2x of the reference client,
// is 2.00x: MISS, reference client: 0.47 [0.40..0.61] ms)". A figure that
// could not be taken says why in place of its samples and is neither PASS
// nor MISS. Each line also goes to the file MKQ_BENCH_TARGETS names, so that
// `make bench` can list all targets together at its end.
inline void printTarget(const std::string& name, const Figure& figure, const Goal& goal,
                        const Reference& reference) {
  double value = median(figure.samples);
  double ref = median(reference.samples);
  char limit[32];
  std::snprintf(limit, sizeof limit, "%.4g", goal.limit);
  std::string goalText;
  bool met = false;
  char is[48] = "";
  bool comparable = !figure.samples.empty();
  switch (goal.kind) {
    case Goal::Kind::atMost:
      goalText = std::string("at most ") + limit + (goal.unit.empty() ? "" : " " + goal.unit);
      met = figure.over ? false : value <= goal.limit;
      comparable = comparable && (!figure.over || value >= goal.limit);
      break;
    case Goal::Kind::below:
      goalText = std::string("under ") + limit + " " + goal.unit;
      met = !figure.over && value < goal.limit;
      comparable = comparable && (!figure.over || value >= goal.limit);
      break;
    case Goal::Kind::ratioAtMost:
      goalText = std::string("within ") + limit + "x of " + reference.name;
      met = ref > 0 && value / ref <= goal.limit;
      comparable = comparable && !figure.over && ref > 0;
      if (ref > 0) std::snprintf(is, sizeof is, ", is %.3gx", value / ref);
      break;
    case Goal::Kind::between: {
      char least[32];
      std::snprintf(least, sizeof least, "%.4g", goal.low);
      goalText = std::string("every one from ") + least + " to " + limit + " " + goal.unit;
      const auto [lowest, highest] = std::minmax_element(figure.samples.begin(), figure.samples.end());
      met = !figure.samples.empty() && !figure.over && *lowest >= goal.low && *highest <= goal.limit;
      comparable = comparable && !figure.over;
      break;
    }
    case Goal::Kind::differenceAtMost:
      goalText = std::string("within ") + limit + " " + goal.unit + " of " + reference.name;
      met = value - ref <= goal.limit;
      comparable = comparable && !figure.over && !reference.samples.empty();
      std::snprintf(is, sizeof is, ", is %+.3g %s", value - ref, goal.unit.c_str());
      break;
  }
  std::string figureText;
  if (figure.samples.empty()) {
    figureText = "not measured (" +
                 (figure.notMeasured.empty() ? std::string("no samples") : figure.notMeasured) + ")";
  } else if (figure.over) {
    char bound[48];
    std::snprintf(bound, sizeof bound, "over %.4g %s", value, figure.unit.c_str());
    figureText = std::string(bound) + " (" + figure.notMeasured + ")";
  } else {
    figureText = spread(figure.samples, figure.unit);
  }
  std::string mark = comparable ? (met ? "PASS" : "MISS") : "not judged";
  std::string referenceText = reference.samples.empty() ? (reference.note.empty() ? "none" : reference.note)
                                                        : spread(reference.samples, figure.unit);
  std::string line = name + ": " + figureText + "  (goal: " + goalText +
                     (comparable && !figure.over ? is : "") + ": " + mark + ", " + reference.name + ": " +
                     referenceText + ")";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (const char* file = std::getenv("MKQ_BENCH_TARGETS")) {
    if (FILE* out = std::fopen(file, "a")) {
      std::fprintf(out, "%s\n", line.c_str());
      std::fclose(out);
    }
  }
}

}  // namespace bench
