// Goal lines of the benchmarks. Each goal is printed as one line that
// scripts/bench.sh collects:
//   ratio <name>: <value> (goal <op> <number>)
//   goal <name>: <value> <unit> (goal <op> <number>)     (an absolute goal)
// GoalReporter keeps every run's time and counters beside the usual console
// table, so a program's main can compute its ratios once the runs are done.
// A measurement that did not run (filtered out, skipped) prints no line.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace morvex::bench {

// The median of `values` (the mean of the two middle ones for an even
// count); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "_<driver>" for a run bench.sh makes once per Vulkan driver
// (MORVEX_BENCH_DRIVER), else empty: goal names stay apart per driver.
inline std::string DriverSuffix() {
  const char* driver = std::getenv("MORVEX_BENCH_DRIVER");
  return driver != nullptr && *driver != '\0' ? std::string("_") + driver : "";
}

inline void PrintRatio(const std::string& name, double value, const char* op, double goal) {
  std::printf("ratio %s: %.4g (goal %s %g)\n", name.c_str(), value, op, goal);
  std::fflush(stdout);
}

inline void PrintGoal(const std::string& name, double value, const char* unit, const char* op, double goal) {
  std::printf("goal %s: %.4g %s (goal %s %g)\n", name.c_str(), value, unit, op, goal);
  std::fflush(stdout);
}

class GoalReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: bench.sh keeps a copy of the output.
  GoalReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      Seen& s = seen_[r.benchmark_name()];
      s.ns.push_back(r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit));
      for (const auto& [key, counter] : r.counters) s.counters[key].push_back(counter.value);
    }
  }

  bool Has(const std::string& name) const { return seen_.count(name) != 0; }
  // Real nanoseconds per iteration, the median over the repetitions.
  double Ns(const std::string& name) const { return Has(name) ? Median(seen_.at(name).ns) : 0; }
  // A counter's value, the median over the repetitions (0 when absent).
  double Counter(const std::string& name, const std::string& key) const {
    if (!Has(name)) return 0;
    const auto& c = seen_.at(name).counters;
    return c.count(key) ? Median(c.at(key)) : 0;
  }

 private:
  struct Seen {
    std::vector<double> ns;
    std::map<std::string, std::vector<double>> counters;
  };
  std::map<std::string, Seen> seen_;
};

// Runs the benchmarks the command line selects into `runs`; false (after
// saying so) when the command line holds an argument the library does not
// know.
inline bool RunBenchmarks(int argc, char** argv, GoalReporter& runs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&runs);
  benchmark::Shutdown();
  return true;
}

}  // namespace morvex::bench
