// What a payload commit costs over the git it runs, and what ensuring an existing worktree
// costs as the store grows.
//
// Commit: `commit_agent_payload` on an existing worktree against a minimal program that starts
// the same git commands back to back (posix_spawnp, waitpid): the add, the two stamping probes
// and the commit (the seed's prune comes once per process, and this one pruned at its first
// commit); and against the add and the commit alone, the least any commit of a file costs. The
// interleaved benchmark runs all three in turn within every iteration; its medians give the
// ratios printed at the end.
//
// zib commit, whole processes, sync off: `zib commit` of one file (its prune, stamp and commit,
// and its own start) against `git add` and `git commit` spawned bare, interleaved; DWX_BENCH_ZIB
// names another build's zib to measure instead.
//
// Commit with sync on, against a bare repository on the local disk that has nothing new, with an
// untracked draft left in the worktree (which a pull leaves where it is): the library against
// the same commands spawned bare (the remote listing, the add, the two probes and the commit,
// then the fetch, the look at both heads, the count of commits on either side and the push).
//
// Worktrees: `ensure_agent_worktree` on an existing worktree with 10, 100 and 1000 agents in
// the store (the store is grown once, between the sizes, and not measured).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/settings.h"
#include "dwx/sync.h"
#include "dwx/tracked.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// `program` (found through PATH) with `args`, every standard stream on the null device. True
// when it exited 0.
bool spawn_quiet(const char* program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool bare_git(const std::vector<std::string>& args) { return spawn_quiet("git", args); }

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void set(const std::string& name, const std::string& value) {
  if (!dwx::platform::set_env(name, value)) {
    std::fprintf(stderr, "cannot set %s\n", name.c_str());
    std::exit(1);
  }
}

// A throwaway home with the worktrees "lib" and "raw", and a host project to stamp from,
// which is also the current directory while the commit benchmarks run.
struct CommitStore {
  dwx::platform::TempDir tmp{"dwx-commit-bench-"};
  fs::path project = tmp.path() / "app";
  fs::path lib, raw, cli, seed;
  std::size_t round = 0;

  CommitStore() {
    set("HOME", tmp.path().string());
    set("COMPUTERNAME", "BENCH");
    set("DWX_HOME", (tmp.path() / "home").string());
    fs::create_directories(project);
    bare_git({"-C", project.string(), "init", "-q", "-b", "main"});
    bare_git({"-C", project.string(), "-c", "user.name=b", "-c", "user.email=b@localhost", "commit", "-q",
              "--allow-empty", "-m", "host project"});
    auto l = dwx::ensure_agent_worktree("lib");
    auto r = dwx::ensure_agent_worktree("raw");
    auto c = dwx::ensure_agent_worktree("cli");
    if (!l || !r || !c) {
      std::fprintf(stderr, "cannot create the worktrees\n");
      std::exit(1);
    }
    lib = *l;
    raw = *r;
    cli = *c;
    seed = dwx::seed_repo_dir();
  }

  void enter() {
    set("DWX_HOME", (tmp.path() / "home").string());
    fs::current_path(project);
  }

  bool library_commit() {
    write(lib / "payload.md", "round " + std::to_string(++round) + "\n");
    return dwx::commit_agent_payload("lib", {"payload.md"}, "bench commit").has_value();
  }

  // The git commands of `commit_agent_payload`, in its order, with a stamp written out by hand.
  bool same_commands() {
    write(raw / "payload.md", "round " + std::to_string(++round) + "\n");
    const std::string wt = raw.string(), cwd = project.string();
    return bare_git({"-C", wt, "add", "--", "payload.md"}) &&
           bare_git({"-C", cwd, "rev-parse", "--show-toplevel", "HEAD", "--abbrev-ref", "HEAD"}) &&
           bare_git({"-C", cwd, "log", "-1", "--pretty=%s"}) && commit_raw();
  }

  bool zib_commit() {
    write(cli / "payload.md", "round " + std::to_string(++round) + "\n");
    // Another build's zib may be named, to set its figure beside this one's.
    const char* zib = std::getenv("DWX_BENCH_ZIB");
    return spawn_quiet(zib && *zib ? zib : ZIB_EXE_PATH,
                       {"commit", "--agent", "cli", "-m", "bench commit", "payload.md"});
  }

  bool add_and_commit() {
    write(raw / "payload.md", "round " + std::to_string(++round) + "\n");
    return bare_git({"-C", raw.string(), "add", "--", "payload.md"}) && commit_raw();
  }

  bool commit_raw() {
    return bare_git({"-C", raw.string(), "-c", "user.name=dwx-bootstrap", "-c", "user.email=dwx-bootstrap@localhost",
                     "commit", "--allow-empty-message", "-m",
                     "bench commit\n\nMachine: BENCH\nProject: app\nBranch: main\nHead-SHA: x\nHead-Subject: host"});
  }
};

CommitStore& commit_store() {
  static CommitStore store;
  store.enter();
  return store;
}

enum class Variant { Library, SameCommands, AddAndCommit };
constexpr std::array<Variant, 3> kVariants = {Variant::Library, Variant::SameCommands, Variant::AddAndCommit};

const char* name_of(Variant v) {
  switch (v) {
    case Variant::Library: return "commit_agent_payload";
    case Variant::SameCommands: return "same 4 git commands";
    case Variant::AddAndCommit: return "add + commit only";
  }
  return "?";
}

bool run_variant(CommitStore& store, Variant v) {
  switch (v) {
    case Variant::Library: return store.library_commit();
    case Variant::SameCommands: return store.same_commands();
    case Variant::AddAndCommit: return store.add_and_commit();
  }
  return false;
}

void BM_Commit(benchmark::State& state, Variant v) {
  CommitStore& store = commit_store();
  for (auto _ : state) {
    if (!run_variant(store, v)) return state.SkipWithError("the commit failed");
  }
}
BENCHMARK_CAPTURE(BM_Commit, commit_agent_payload, Variant::Library)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Commit, same_git_commands, Variant::SameCommands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Commit, add_and_commit, Variant::AddAndCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

using dwx::bench::median;

std::array<double, 3> g_commit_ms{};

void BM_CommitInterleaved(benchmark::State& state) {
  CommitStore& store = commit_store();
  auto medians = dwx::bench::interleave<3, std::milli>(state, [&](std::size_t i) -> std::optional<std::string> {
    if (!run_variant(store, kVariants[i])) return "the commit failed";
    return std::nullopt;
  });
  if (!medians) return;
  g_commit_ms = *medians;
  state.counters["library_ms"] = g_commit_ms[0];
  state.counters["same_ms"] = g_commit_ms[1];
  state.counters["add_commit_ms"] = g_commit_ms[2];
}
BENCHMARK(BM_CommitInterleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

std::array<double, 2> g_zib_ms{};

void BM_ZibCommitAgainstAddCommit(benchmark::State& state) {
  CommitStore& store = commit_store();
  auto medians = dwx::bench::interleave<2, std::milli>(state, [&](std::size_t i) -> std::optional<std::string> {
    const bool ok = i == 0 ? store.zib_commit() : store.add_and_commit();
    if (!ok) return i == 0 ? "zib commit failed" : "git add + commit failed";
    return std::nullopt;
  });
  if (!medians) return;
  g_zib_ms = *medians;
  state.counters["zib_ms"] = g_zib_ms[0];
  state.counters["add_commit_ms"] = g_zib_ms[1];
}
BENCHMARK(BM_ZibCommitAgainstAddCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// ---- Commit with sync on ---------------------------------------------------------------------

struct SyncedStore {
  dwx::platform::TempDir tmp{"dwx-sync-bench-"};
  fs::path project = tmp.path() / "app";
  fs::path remote = tmp.path() / "remote.git";
  fs::path lib, raw, seed;
  std::size_t round = 0;

  SyncedStore() {
    enter_home();
    fs::create_directories(project);
    bare_git({"-C", project.string(), "init", "-q", "-b", "main"});
    bare_git({"-C", project.string(), "-c", "user.name=b", "-c", "user.email=b@localhost", "commit", "-q",
              "--allow-empty", "-m", "host project"});
    bare_git({"init", "-q", "--bare", remote.string()});
    dwx::SyncSettings s;
    s.state = dwx::SyncState::Enabled;
    s.remote_url = remote.string();
    auto l = dwx::save_sync_settings(s) ? dwx::ensure_agent_worktree("lib") : std::unexpected(dwx::TrackedError({}));
    auto r = dwx::ensure_agent_worktree("raw");
    if (!l || !r) {
      std::fprintf(stderr, "cannot create the synced worktrees\n");
      std::exit(1);
    }
    lib = *l;
    raw = *r;
    seed = dwx::seed_repo_dir();
    fs::current_path(project);
    // Both branches on the remote first, and a draft the agent has not committed in each.
    write(lib / "first.md", "first\n");
    write(raw / "first.md", "first\n");
    if (!dwx::commit_agent_payload("lib", {"first.md"}, "first") ||
        !dwx::commit_agent_payload("raw", {"first.md"}, "first")) {
      std::fprintf(stderr, "cannot make the first commits\n");
      std::exit(1);
    }
    write(lib / "draft.md", "not committed\n");
    write(raw / "draft.md", "not committed\n");
  }

  void enter_home() { set("DWX_HOME", (tmp.path() / "home").string()); }

  bool library_commit() {
    write(lib / "payload.md", "round " + std::to_string(++round) + "\n");
    if (!dwx::commit_agent_payload("lib", {"payload.md"}, "bench commit")) return false;
    return fs::exists(lib / "draft.md");  // the draft stayed where it was
  }

  bool same_commands() {
    write(raw / "payload.md", "round " + std::to_string(++round) + "\n");
    const std::string wt = raw.string(), s = seed.string(), cwd = project.string();
    return bare_git({"-C", wt, "remote"}) && bare_git({"-C", wt, "add", "--", "payload.md"}) &&
           bare_git({"-C", cwd, "rev-parse", "--show-toplevel", "HEAD", "--abbrev-ref", "HEAD"}) &&
           bare_git({"-C", cwd, "log", "-1", "--pretty=%s"}) &&
           bare_git({"-C", wt, "-c", "user.name=dwx-bootstrap", "-c", "user.email=dwx-bootstrap@localhost", "commit",
                     "--allow-empty-message", "-m", "bench commit\n\nMachine: BENCH"}) &&
           bare_git({"-C", wt, "fetch", "origin", "a-raw"}) &&
           bare_git({"-C", s, "--git-dir=.", "for-each-ref", "--format=%(refname) %(objectname)", "refs/heads/a-raw",
                     "refs/remotes/origin/a-raw"}) &&
           bare_git({"-C", s, "--git-dir=.", "rev-list", "--left-right", "--count", "a-raw...origin/a-raw"}) &&
           bare_git({"-C", wt, "push", "origin", "a-raw"});
  }
};

std::array<double, 2> g_sync_ms{};

void BM_SyncedCommitInterleaved(benchmark::State& state) {
  static SyncedStore store;
  store.enter_home();
  fs::current_path(store.project);
  auto medians = dwx::bench::interleave<2, std::milli>(state, [&](std::size_t i) -> std::optional<std::string> {
    const bool ok = i == 0 ? store.library_commit() : store.same_commands();
    if (!ok) return i == 0 ? "the library's synced commit failed" : "the bare synced commit failed";
    return std::nullopt;
  });
  if (!medians) return;
  g_sync_ms = *medians;
  state.counters["library_ms"] = g_sync_ms[0];
  state.counters["same_ms"] = g_sync_ms[1];
}
BENCHMARK(BM_SyncedCommitInterleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// ---- ensure_agent_worktree as the store grows ------------------------------------------------

struct GrowingStore {
  dwx::platform::TempDir tmp{"dwx-worktree-bench-"};
  fs::path seed;
  int agents = 0;

  GrowingStore() {
    set("DWX_HOME", (tmp.path() / "home").string());
    auto first = dwx::ensure_agent_worktree("agent0");
    if (!first) {
      std::fprintf(stderr, "cannot create the store\n");
      std::exit(1);
    }
    seed = dwx::seed_repo_dir();
    agents = 1;
  }

  // The worktrees are added with git directly: setting up is not what is measured.
  void grow_to(int n) {
    for (; agents < n; ++agents) {
      const std::string id = "agent" + std::to_string(agents);
      if (!bare_git({"-C", seed.string(), "worktree", "add", "-q", "../agents/" + id, "-b", "a-" + id, "main"})) {
        std::fprintf(stderr, "cannot add worktree %s\n", id.c_str());
        std::exit(1);
      }
    }
  }
};

std::map<int, double> g_ensure_ms;

void BM_EnsureExistingWorktree(benchmark::State& state) {
  static GrowingStore store;
  const int n = static_cast<int>(state.range(0));
  store.grow_to(n);
  set("DWX_HOME", (store.tmp.path() / "home").string());
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = dwx::ensure_agent_worktree("agent0").has_value();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!ok) return state.SkipWithError("ensure_agent_worktree failed");
  }
  g_ensure_ms[n] = median(samples);
  state.counters["agents"] = n;
  state.counters["median_ms"] = g_ensure_ms[n];
}
BENCHMARK(BM_EnsureExistingWorktree)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return dwx::bench::run_main(argc, argv, [] {
    if (g_commit_ms[0] > 0) {
      std::printf("\nMedian wall time of one payload commit, interleaved:\n");
      for (std::size_t i = 0; i < kVariants.size(); ++i) {
        std::printf("  %-22s %7.2f ms  commit_agent_payload is %.2fx this\n", name_of(kVariants[i]), g_commit_ms[i],
                    g_commit_ms[0] / g_commit_ms[i]);
      }
    }
    if (g_zib_ms[0] > 0) {
      std::printf("\nMedian wall time of one commit with sync off against add + commit, whole processes:\n");
      std::printf("  zib commit             %7.2f ms\n  git add + git commit   %7.2f ms\n  zib commit is %.2fx this\n",
                  g_zib_ms[0], g_zib_ms[1], g_zib_ms[0] / g_zib_ms[1]);
    }
    if (g_sync_ms[0] > 0) {
      std::printf(
          "\nMedian wall time of one payload commit with sync on (local bare remote with nothing new, a draft in the "
          "worktree):\n");
      std::printf(
          "  commit_agent_payload   %7.2f ms\n  same git, spawned bare %7.2f ms  (9 commands)\n"
          "  commit_agent_payload is %.2fx this\n",
          g_sync_ms[0], g_sync_ms[1], g_sync_ms[0] / g_sync_ms[1]);
    }
    if (!g_ensure_ms.empty()) {
      const double base = g_ensure_ms.begin()->second;
      std::printf("\nMedian wall time of ensure_agent_worktree on an existing worktree:\n");
      for (const auto& [n, ms] : g_ensure_ms) {
        std::printf("  %5d agents  %7.2f ms  %.2fx the smallest store\n", n, ms, ms / base);
      }
    }
  });
}
