// Migrating a flat store of many agents: wall time of the ensure call that triggers it, and how
// many git processes it starts per agent (counted by a wrapper that records each call and hands
// over to the real git). Run on demand:
//   migrate_bench --benchmark_filter='MigrateFlatStore/1000'
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "dwx/platform/env.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/tracked.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

fs::path real_git() {
  std::stringstream dirs(dwx::platform::get_env("PATH").value_or("/usr/bin:/bin"));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return fs::absolute(candidate);
  }
  return "/usr/bin/git";
}

// The git command of one recorded call: the first word after the "-C dir" and "-c key=value"
// options, with the worktree subcommand kept ("worktree prune").
std::string command_of(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i + 1 < args.size() && (args[i] == "-C" || args[i] == "-c")) i += 2;
  if (i >= args.size()) return "?";
  if (args[i] == "worktree" && i + 1 < args.size()) return "worktree " + args[i + 1];
  return args[i];
}

// Calls recorded by the wrapper: one record per call ending in \036, arguments ending in \037.
std::map<std::string, std::size_t> read_calls(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::size_t> calls;
  std::vector<std::string> args;
  std::string arg;
  for (char c : text) {
    if (c == '\037') {
      args.push_back(std::move(arg));
      arg.clear();
    } else if (c == '\036') {
      ++calls[command_of(args)];
      args.clear();
    } else {
      arg += c;
    }
  }
  return calls;
}

// A store whose seed repository exists (one worktree, "observer") and whose tracked root holds
// the three flat files of `agents` agents, each with a legacy info file.
void build_flat_store(const fs::path& home, std::int64_t agents) {
  if (!dwx::ensure_agent_worktree("observer")) throw std::runtime_error("cannot create the seed repository");
  const fs::path root = home / "psyches" / "tracked";
  for (std::int64_t i = 0; i < agents; ++i) {
    const std::string id = fmt::format("agent-{:04}", i);
    write(root / (id + ".log"), "daemon log line\n");
    write(root / (id + ".md"), "live context\n");
    write(root / (id + "-memformat.xml"), "<memformat/>\n");
    write(home / "vardle" / id / "info.json",
          R"({"project_history":["alpha",{"name":"beta","branch":"p-beta","first_seen":"2024-01-01T00:00:00Z",)"
          R"("last_seen":"2024-02-01T00:00:00Z"}]})");
  }
}

void BM_MigrateFlatStore(benchmark::State& state) {
  const std::int64_t agents = state.range(0);
  const bool count_git = state.range(1) != 0;
  const std::string path = dwx::platform::get_env("PATH").value_or("/usr/bin:/bin");
  std::map<std::string, std::size_t> calls;
  double seconds = 0;
  for (auto _ : state) {
    dwx::platform::TempDir temp("dwx-migrate-bench-");
    const fs::path home = temp.path() / "home";
    (void)dwx::platform::set_env("DWX_HOME", home.string());
    build_flat_store(home, agents);

    const fs::path log = temp.path() / "git-calls";
    if (count_git) {
      const fs::path wrapper = temp.path() / "bin" / "git";
      write(wrapper, "#!/bin/sh\nprintf '%s\\037' \"$@\" >> '" + log.string() + "'\nprintf '\\036' >> '" +
                         log.string() + "'\nexec '" + real_git().string() + "' \"$@\"\n");
      fs::permissions(wrapper, fs::perms::owner_all);
      (void)dwx::platform::set_env("PATH", wrapper.parent_path().string() + ":" + path);
    }

    const auto start = std::chrono::steady_clock::now();
    auto ensured = dwx::ensure_agent_worktree("observer");
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    seconds = elapsed.count();

    (void)dwx::platform::set_env("PATH", path);
    if (count_git) calls = read_calls(log);
    std::size_t migrated = 0;
    for (const auto& entry : fs::directory_iterator(home / "psyches" / "tracked" / "agents")) {
      migrated += fs::exists(entry.path() / "info.json") ? 1 : 0;
    }
    (void)dwx::platform::unset_env("DWX_HOME");
    if (!ensured || migrated != static_cast<std::size_t>(agents)) {
      state.SkipWithError(fmt::format("{} of {} agents migrated", migrated, agents).c_str());
      return;
    }
  }
  const auto per_agent = [&](double total) { return benchmark::Counter(total / static_cast<double>(agents)); };
  state.counters["ms/agent"] = per_agent(seconds * 1000);
  if (count_git) {
    std::size_t all = 0;
    for (const auto& [command, n] : calls) {
      all += n;
      state.counters["git/agent " + command] = per_agent(static_cast<double>(n));
    }
    state.counters["git/agent"] = per_agent(static_cast<double>(all));
  }
}

BENCHMARK(BM_MigrateFlatStore)
    ->Name("MigrateFlatStore")
    ->ArgNames({"agents", "count_git"})
    ->ArgsProduct({{10, 100, 1000}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
