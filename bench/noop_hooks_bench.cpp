// What the no-op hooks cost a host agent on every prompt: `zib hook-prompt` and
// `zib sync-pull-async` on a home where sync was never set up, against an empty program built
// with the same flags, each started the same way. The interleaved benchmark runs the three
// in turn within every iteration, so machine load touches all alike; its medians give the
// ratios printed at the end (goal: at most 1.5 times the empty program).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/process.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using dwx::platform::Command;
using Clock = std::chrono::steady_clock;

constexpr const char* kHookInput = R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";

enum class Variant { Empty, HookPrompt, SyncPullAsync };
constexpr std::array<Variant, 3> kVariants = {Variant::Empty, Variant::HookPrompt, Variant::SyncPullAsync};

const char* name_of(Variant v) {
  switch (v) {
    case Variant::Empty: return "empty program";
    case Variant::HookPrompt: return "zib hook-prompt";
    case Variant::SyncPullAsync: return "zib sync-pull-async";
  }
  return "?";
}

// The command as a host agent starts it, against a throwaway home that has no settings file.
// The empty program gets the hook input too, so that both pay for the same pipe writing.
Command command_for(Variant v, const fs::path& home) {
  Command cmd;
  cmd.env = {{"HOME", home.string()},
             {"USERPROFILE", home.string()},
             {"DWX_HOME", (home / ".dwx").string()},
             {"DWX_TRACE", std::nullopt}};
  cmd.stdin_mode = dwx::platform::StreamMode::Pipe;
  switch (v) {
    case Variant::Empty:
      cmd.program = EMPTY_PROGRAM_PATH;
      cmd.input = kHookInput;
      break;
    case Variant::HookPrompt:
      cmd.program = ZIB_EXE_PATH;
      cmd.args = {"hook-prompt"};
      cmd.input = kHookInput;
      break;
    case Variant::SyncPullAsync:
      cmd.program = ZIB_EXE_PATH;
      cmd.args = {"sync-pull-async", "--agent", "vosky"};
      break;
  }
  return cmd;
}

// Runs once; the error text when the run was not the silent no-op it must be.
std::optional<std::string> run_once(const Command& cmd, const fs::path& home) {
  auto ran = dwx::platform::run(cmd, std::chrono::seconds(20));
  if (!ran) return "cannot start " + cmd.program + ": " + ran.error().error.message();
  if (!ran->status.success()) return cmd.program + " did not exit 0";
  if (!ran->err.empty()) return cmd.program + " wrote to standard error: " + ran->err;
  if (fs::exists(home / ".dwx" / "settings.json")) return cmd.program + " wrote a settings file";
  return std::nullopt;
}

void BM_Command(benchmark::State& state, Variant v) {
  dwx::platform::TempDir home("dwx-bench-");
  const Command cmd = command_for(v, home.path());
  for (auto _ : state) {
    if (auto failed = run_once(cmd, home.path())) {
      state.SkipWithError(failed->c_str());
      return;
    }
  }
}
BENCHMARK_CAPTURE(BM_Command, empty_program, Variant::Empty)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, hook_prompt, Variant::HookPrompt)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, sync_pull_async, Variant::SyncPullAsync)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

using dwx::bench::median;

std::array<double, 3> g_medians_us{};

// All three in every iteration, in a rotating order; medians resist the odd slow start.
void BM_Interleaved(benchmark::State& state) {
  std::array<dwx::platform::TempDir, 3> homes;
  std::array<Command, 3> cmds;
  for (std::size_t i = 0; i < cmds.size(); ++i) cmds[i] = command_for(kVariants[i], homes[i].path());
  auto medians = dwx::bench::interleave<3>(state, [&](std::size_t i) { return run_once(cmds[i], homes[i].path()); });
  if (!medians) return;
  g_medians_us = *medians;
  state.counters["empty_us"] = g_medians_us[0];
  state.counters["hook_us"] = g_medians_us[1];
  state.counters["pull_us"] = g_medians_us[2];
  state.counters["hook_ratio"] = g_medians_us[1] / g_medians_us[0];
  state.counters["pull_ratio"] = g_medians_us[2] / g_medians_us[0];
}
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return dwx::bench::run_main(argc, argv, [] {
    if (g_medians_us[0] > 0) {
      std::printf("\nMedian wall time per run, interleaved:\n");
      for (std::size_t i = 0; i < kVariants.size(); ++i) {
        std::printf("  %-22s %8.0f us  %.2fx the empty program\n", name_of(kVariants[i]), g_medians_us[i],
                    g_medians_us[i] / g_medians_us[0]);
      }
      std::printf("Goal: at most 1.50x.\n");
    }
  });
}
