#pragma once
// Ratios of a measured path to its baseline, taken as several runs of alternating rounds in one
// process: the figure is the median run, the spread its smallest and largest, and the load
// average of the shared machine goes beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velbench {

constexpr int kRuns = 5;

struct TRatioRuns {
  std::vector<double> runs;

  void Add(double measured, double baseline) {
    if (baseline > 0) runs.push_back(measured / baseline);
  }
  double Median() const {
    if (runs.empty()) return 0;
    std::vector<double> s = runs;
    std::sort(s.begin(), s.end());
    const size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  double Min() const { return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
  double Max() const { return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()); }

  // Counters prefix, prefix_min and prefix_max.
  void Report(benchmark::State& state, const std::string& prefix) const {
    state.counters[prefix] = Median();
    state.counters[prefix + "_min"] = Min();
    state.counters[prefix + "_max"] = Max();
  }
  // "1.23x (median of 5 runs, 1.10x..1.40x)"
  std::string Text() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2fx (median of %zu runs, %.2fx..%.2fx)", Median(), runs.size(), Min(), Max());
    return buf;
  }
};

inline std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) < 3) return "unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

}  // namespace velbench
