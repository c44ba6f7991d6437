// What `zib agents` costs as the store grows, as a whole process, against its anchor: one
// `for-each-ref` of the seed's branches and origin's copies plus one `git status --porcelain`
// per worktree, the statuses run as many at a time as the machine has cores. Stores of 1, 100
// and 500 agents with sync on; every tenth agent has a commit that origin's copy lacks, the
// others equal it. The two run in turn within every iteration; the ratios are printed at the
// end. With DWX_BENCH_BASELINE_ZIB naming another build's zib (an earlier commit's, say), that
// one runs in turn with them too. Run on demand:
//   agents_bench --benchmark_filter='AgentsListing/500'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/settings.h"
#include "dwx/tracked.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts `program` with `args`, every standard stream on the null device; the child's id, or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool exited_zero(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = spawn(program, args);
  return pid > 0 && exited_zero(pid);
}

// Every command, at most `parallel` running at once; true when all exited 0.
bool run_all(const std::vector<std::vector<std::string>>& commands, std::size_t parallel) {
  std::size_t next = 0, running = 0;
  bool ok = true;
  while (next < commands.size() || running > 0) {
    if (next < commands.size() && running < parallel) {
      const pid_t pid = spawn("git", commands[next++]);
      if (pid < 0) return false;
      ++running;
      continue;
    }
    int status = 0;
    if (::waitpid(-1, &status, 0) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    --running;
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

void set(const std::string& name, const std::string& value) {
  if (!dwx::platform::set_env(name, value)) {
    std::fprintf(stderr, "cannot set %s\n", name.c_str());
    std::exit(1);
  }
}

// A home of `agents` worktrees, sync on, origin's copies fetched: the first made by the store,
// the others by git alone (as the store makes them, faster to set up).
struct Store {
  dwx::platform::TempDir tmp{"dwx-agents-bench-"};
  fs::path home = tmp.path() / "home";
  fs::path seed;
  std::vector<fs::path> worktrees;

  explicit Store(int agents) {
    enter();
    if (!dwx::ensure_agent_worktree("agent-0000")) fail("cannot create the store");
    seed = dwx::seed_repo_dir();
    const fs::path root = seed.parent_path() / "agents";
    worktrees.push_back(root / "agent-0000");
    for (int i = 1; i < agents; ++i) {
      const std::string id = fmt::format("agent-{:04}", i);
      if (!run("git", {"-C", seed.string(), "worktree", "add", "-q", "../agents/" + id, "-b", "a-" + id, "main"}))
        fail("cannot add a worktree");
      worktrees.push_back(root / id);
    }
    for (int i = 0; i < agents; ++i) {
      const std::string branch = fmt::format("a-agent-{:04}", i);
      if (!run("git", {"-C", seed.string(), "update-ref", "refs/remotes/origin/" + branch, "refs/heads/" + branch}))
        fail("cannot make origin's copy");
      if (i % 10 == 0 && !run("git", {"-C", worktrees[static_cast<std::size_t>(i)].string(), "-c", "user.name=b", "-c",
                                      "user.email=b@localhost", "commit", "-q", "--allow-empty", "-m", "only here"}))
        fail("cannot commit");
    }
    auto on = dwx::update_sync_settings([&](dwx::SyncSettings& s) {
      s.state = dwx::SyncState::Enabled;
      s.remote_url = (tmp.path() / "remote.git").string();
    });
    if (!on) fail("cannot turn sync on");
  }

  void enter() const {
    set("HOME", tmp.path().string());
    set("DWX_HOME", home.string());
  }

  static void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::exit(1);
  }

  bool zib_agents() const { return run(ZIB_EXE_PATH, {"agents"}); }

  bool anchor() const {
    if (!run("git", {"-C", seed.string(), "for-each-ref",
                     "--format=%(refname)%00%(objectname)%00%(authordate:iso-strict)%00%(contents)%00", "refs/heads/",
                     "refs/remotes/origin/"})) {
      return false;
    }
    std::vector<std::vector<std::string>> statuses;
    for (const auto& wt : worktrees) statuses.push_back({"-C", wt.string(), "status", "--porcelain"});
    return run_all(statuses, std::max(1u, std::thread::hardware_concurrency()));
  }
};

// The other zib to run beside this build's, if one is named.
std::optional<std::string> baseline_zib() {
  auto named = dwx::platform::get_env("DWX_BENCH_BASELINE_ZIB");
  if (!named || named->empty()) return std::nullopt;
  return *named;
}
const std::optional<std::string> g_baseline = baseline_zib();
std::map<int, std::vector<double>> g_ms;  // by agents: zib agents, anchor, the other zib's

void BM_AgentsListing(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& store = stores[agents];
  if (!store) store = std::make_unique<Store>(agents);
  store->enter();
  const auto variant = [&](std::size_t v) -> std::optional<std::string> {
    const bool ok = v == 0 ? store->zib_agents() : v == 1 ? store->anchor() : run(*g_baseline, {"agents"});
    if (!ok) return fmt::format("variant {} failed", v);
    return std::nullopt;
  };
  if (g_baseline) {
    if (auto m = dwx::bench::interleave<3, std::milli>(state, variant)) g_ms[agents] = {m->begin(), m->end()};
  } else if (auto m = dwx::bench::interleave<2, std::milli>(state, variant)) {
    g_ms[agents] = {m->begin(), m->end()};
  }
}

BENCHMARK(BM_AgentsListing)
    ->Name("AgentsListing")
    ->ArgName("agents")
    ->Arg(1)
    ->Arg(100)
    ->Arg(500)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return dwx::bench::run_main(argc, argv, [] {
    if (g_ms.empty()) return;
    std::printf(
        "\nMedian wall time of `zib agents` (sync on) against one for-each-ref plus one status per\n"
        "worktree, %u at a time:\n",
        std::max(1u, std::thread::hardware_concurrency()));
    const double first = g_ms.begin()->second[0];
    for (const auto& [agents, ms] : g_ms) {
      std::printf("  %4d agents  zib agents %8.2f ms (%6.2fx the smallest store)  anchor %8.2f ms  ratio %.2fx", agents,
                  ms[0], ms[0] / first, ms[1], ms[0] / ms[1]);
      if (ms.size() > 2) std::printf("  other zib %8.2f ms (%.2fx this one)", ms[2], ms[2] / ms[0]);
      std::printf("\n");
    }
  });
}
