// Shared pieces of the benchmarks: variants run side by side in one run, and their medians.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dwx::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

/// Runs every variant once per iteration, in a rotating order so that machine load touches all
/// alike, and gives each variant's median wall time in `Period` units (microseconds by default).
/// A variant that returns an error message stops the benchmark with it; the result is then empty.
template <std::size_t N, class Period = std::micro>
std::optional<std::array<double, N>> interleave(
    benchmark::State& state, const std::function<std::optional<std::string>(std::size_t variant)>& run_variant) {
  std::array<std::vector<double>, N> samples;
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t i = (round + k) % N;
      const auto start = std::chrono::steady_clock::now();
      auto failed = run_variant(i);
      const auto took = std::chrono::duration<double, Period>(std::chrono::steady_clock::now() - start).count();
      if (failed) {
        state.SkipWithError(failed->c_str());
        return std::nullopt;
      }
      samples[i].push_back(took);
    }
    ++round;
  }
  std::array<double, N> medians{};
  for (std::size_t i = 0; i < N; ++i) medians[i] = median(samples[i]);
  return medians;
}

/// The benchmark program's main: runs the selected benchmarks, then prints the summary.
inline int run_main(int argc, char** argv, const std::function<void()>& summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return 0;
}

}  // namespace dwx::bench
