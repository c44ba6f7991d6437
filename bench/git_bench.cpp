// What the git runner costs over starting git by hand: `run_git({"--version"})` (own session,
// pipes polled for both streams, a watchdog thread per call) against the least a caller can
// do to get the same output, posix_spawnp with standard output on a pipe, read to the end,
// waitpid. The interleaved benchmark runs both in turn within every iteration, so machine load
// touches both alike; its medians give the ratio printed at the end (goal: at most 1.10).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dwx/git.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// git with `args`, stdin and stderr on the null device, stdout read through a pipe. Nothing
// when git cannot be started or fails.
std::optional<std::string> bare_run(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>("git")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n > 0)
        out.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR)
        break;
    }
  }
  ::close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool via_run_git() { return dwx::run_git({"--version"}, std::nullopt, 10s).has_value(); }
bool via_bare_spawn() { return bare_run({"--version"}).has_value(); }

void BM_RunGitVersion(benchmark::State& state) {
  for (auto _ : state) {
    if (!via_run_git()) return state.SkipWithError("run_git --version failed");
  }
}
BENCHMARK(BM_RunGitVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSpawnGitVersion(benchmark::State& state) {
  for (auto _ : state) {
    if (!via_bare_spawn()) return state.SkipWithError("git --version failed");
  }
}
BENCHMARK(BM_BareSpawnGitVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();

using dwx::bench::median;

std::array<double, 2> g_medians_us{};

// Both in every iteration, the order alternating; medians resist the odd slow start.
void BM_Interleaved(benchmark::State& state) {
  bool (*const runs[2])() = {via_run_git, via_bare_spawn};
  auto medians = dwx::bench::interleave<2>(state, [&](std::size_t i) -> std::optional<std::string> {
    if (!runs[i]()) return "git --version failed";
    return std::nullopt;
  });
  if (!medians) return;
  g_medians_us = *medians;
  state.counters["run_git_us"] = g_medians_us[0];
  state.counters["bare_us"] = g_medians_us[1];
  state.counters["ratio"] = g_medians_us[0] / g_medians_us[1];
}
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return dwx::bench::run_main(argc, argv, [] {
    if (g_medians_us[1] > 0) {
      std::printf("\nMedian wall time of git --version, interleaved:\n");
      std::printf("  %-24s %8.0f us\n", "bare posix_spawnp", g_medians_us[1]);
      std::printf("  %-24s %8.0f us  %.3fx the bare spawn\n", "run_git", g_medians_us[0],
                  g_medians_us[0] / g_medians_us[1]);
      std::printf("Goal: at most 1.10x.\n");
    }
  });
}
