// What a commit of many named files costs.
//
// 10 000 files, whole processes: `zib commit` naming all of them (sync off) against
// `git add -A` and `git commit` in a twin repository holding the same files, once with git's
// housekeeping off (gc.auto=0: git's cost alone, its objects left loose) and once with it in the
// foreground (gc.autoDetach=false, as anything that must leave nothing running after it has to
// run it). Every round first writes new content into every file of every variant (not timed),
// then runs the variants in a rotating order, so that machine load touches all alike. Printed:
// the median wall times, their ratios, and the largest resident set of each variant's process
// tree (wait4 of each process, whose figure covers the descendants it waited for).
// DWX_BENCH_ZIB names another build's zib to measure instead of this one's.
//
// Sweep: `commit_in_worktree` of all the 1 to 5000 files of a worktree, each round changing them,
// by pathspecs and by git's plumbing, interleaved, each followed by the housekeeping a payload
// commit runs (`maintain_seed`, which packs the store when it is due): where the plumbing starts
// to pay, which `kNamesForPlumbing` follows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "dwx/commit.h"
#include "dwx/git.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/seed.h"
#include "dwx/tracked.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How one process ended: exited 0, and the largest resident set of it and the children it
// waited for, in KiB.
struct Ran {
  bool ok = false;
  long max_rss_kib = 0;
};

// `program` (found through PATH) with `args` in `dir`, every standard stream on the null device.
Ran spawn_quiet(const char* program, const std::vector<std::string>& args) {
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
  if (rc != 0) return {};
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, usage.ru_maxrss};
}

bool bare_git(const std::vector<std::string>& args) { return spawn_quiet("git", args).ok; }

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void set(const std::string& name, const std::string& value) {
  if (!dwx::platform::set_env(name, value)) {
    std::fprintf(stderr, "cannot set %s\n", name.c_str());
    std::exit(1);
  }
}

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// `count` file names below "notes/", a hundred to a folder.
std::vector<std::string> file_names(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(fmt::format("notes/t{}/n{}.md", i / 100, i));
  return names;
}

// New content for the first `count` of `names` in `dir`: every round's commit writes as many new
// blobs as it names.
void rewrite(const fs::path& dir, const std::vector<std::string>& names, std::size_t count, std::size_t round) {
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path file = dir / names[i];
    if (i % 100 == 0) fs::create_directories(file.parent_path());
    write(file, fmt::format("note {} of round {}\n", i, round));
  }
}

// A throwaway home with a host project to stamp from, the current directory while the
// benchmarks run.
struct Home {
  dwx::platform::TempDir tmp{"dwx-many-files-bench-"};
  fs::path project = tmp.path() / "app";

  Home() {
    set("HOME", tmp.path().string());
    set("COMPUTERNAME", "BENCH");
    set("DWX_HOME", (tmp.path() / "home").string());
    fs::create_directories(project);
    bare_git({"-C", project.string(), "init", "-q", "-b", "main"});
    bare_git({"-C", project.string(), "-c", "user.name=b", "-c", "user.email=b@localhost", "commit", "-q",
              "--allow-empty", "-m", "host project"});
    fs::current_path(project);
  }

  fs::path worktree(const std::string& id) {
    auto wt = dwx::ensure_agent_worktree(id);
    if (!wt) give_up("cannot create a worktree");
    return *wt;
  }
};

Home& home() {
  static Home h;
  return h;
}

// ---- 10 000 files, whole processes ------------------------------------------------------------

constexpr std::size_t kManyFiles = 10000;

enum Whole { kZib, kGitNoHousekeeping, kGitHousekeepingInForeground, kWholeVariants };

const char* whole_name(std::size_t v) {
  switch (v) {
    case kZib: return "zib commit (names)";
    case kGitNoHousekeeping: return "git add -A + commit, gc.auto=0";
    case kGitHousekeepingInForeground: return "git add -A + commit, gc.autoDetach=false";
  }
  return "?";
}

struct ManyFiles {
  std::vector<std::string> names = file_names(kManyFiles);
  fs::path zib_worktree;
  std::array<fs::path, 2> twins;
  std::size_t round = 0;

  ManyFiles() {
    Home& h = home();
    zib_worktree = h.worktree("many");
    for (std::size_t i = 0; i < twins.size(); ++i) {
      twins[i] = h.tmp.path() / fmt::format("twin{}", i);
      fs::create_directories(twins[i]);
      bare_git({"-C", twins[i].string(), "init", "-q", "-b", "main"});
    }
    // The files in every variant's history once, before anything is measured.
    prepare();
    for (std::size_t v = 0; v < kWholeVariants; ++v) {
      if (!run(v).ok) give_up("the first commit of the files failed");
    }
  }

  void prepare() {
    ++round;
    rewrite(zib_worktree, names, names.size(), round);
    for (const auto& twin : twins) rewrite(twin, names, names.size(), round);
  }

  Ran run(std::size_t v) {
    if (v == kZib) {
      const char* zib = std::getenv("DWX_BENCH_ZIB");
      std::vector<std::string> args = {"commit", "--agent", "many", "-m", "many files"};
      args.insert(args.end(), names.begin(), names.end());
      return spawn_quiet(zib && *zib ? zib : ZIB_EXE_PATH, args);
    }
    const fs::path& twin = twins[v == kGitNoHousekeeping ? 0 : 1];
    std::vector<std::string> base = {"-C", twin.string(), "-c", "core.hooksPath=/dev/null"};
    if (v == kGitNoHousekeeping) {
      base.insert(base.end(), {"-c", "gc.auto=0", "-c", "maintenance.auto=false"});
    } else {
      base.insert(base.end(), {"-c", "gc.autoDetach=false"});
    }
    auto add = base;
    add.insert(add.end(), {"add", "-A"});
    auto commit = base;
    commit.insert(commit.end(), {"-c", "user.name=dwx-bootstrap", "-c", "user.email=dwx-bootstrap@localhost", "commit",
                                 "-m", "many files\n\nMachine: BENCH\nProject: app\nBranch: main"});
    const Ran added = spawn_quiet("git", add);
    if (!added.ok) return added;
    const Ran committed = spawn_quiet("git", commit);
    return {committed.ok, std::max(added.max_rss_kib, committed.max_rss_kib)};
  }
};

std::array<double, kWholeVariants> g_whole_ms{};
std::array<long, kWholeVariants> g_whole_rss{};

void BM_ManyNamedFilesWholeProcesses(benchmark::State& state) {
  static ManyFiles many;
  std::array<std::vector<double>, kWholeVariants> samples;
  std::size_t rotation = 0;
  for (auto _ : state) {
    many.prepare();
    for (std::size_t k = 0; k < kWholeVariants; ++k) {
      const std::size_t v = (rotation + k) % kWholeVariants;
      const auto start = Clock::now();
      const Ran ran = many.run(v);
      samples[v].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!ran.ok) return state.SkipWithError(v == kZib ? "zib commit failed" : "git add + commit failed");
      g_whole_rss[v] = std::max(g_whole_rss[v], ran.max_rss_kib);
    }
    ++rotation;
  }
  for (std::size_t v = 0; v < kWholeVariants; ++v) g_whole_ms[v] = dwx::bench::median(samples[v]);
  state.counters["zib_ms"] = g_whole_ms[kZib];
  state.counters["git_ms"] = g_whole_ms[kGitNoHousekeeping];
  state.counters["git_gc_ms"] = g_whole_ms[kGitHousekeepingInForeground];
}
BENCHMARK(BM_ManyNamedFilesWholeProcesses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

// ---- The sweep: where the plumbing starts to pay ---------------------------------------------

constexpr std::array<dwx::NamedCommitRoute, 2> kRoutes = {dwx::NamedCommitRoute::Pathspecs,
                                                          dwx::NamedCommitRoute::Plumbing};

// Two worktrees (one for each route, each in a store of its own, so that neither's objects and
// packs slow the other down) holding `count` files, every one of which each round changes and
// commits: a commit that names what the worktree holds, the case where git's matching of names
// costs least against a route of more processes. Where the worktree holds more than is named,
// matching costs more for each name.
struct Sweep {
  std::vector<std::string> names;
  std::array<fs::path, 2> homes, worktrees;
  std::size_t round = 0;

  explicit Sweep(std::size_t count) : names(file_names(count)) {
    for (std::size_t r = 0; r < kRoutes.size(); ++r) {
      homes[r] = home().tmp.path() / fmt::format("sweep{}-{}", count, r);
      enter(r);
      worktrees[r] = home().worktree("sweep");
      rewrite(worktrees[r], names, names.size(), 0);
      if (!commit(r)) give_up("the first commit of the sweep's files failed");
    }
    set("DWX_HOME", (home().tmp.path() / "home").string());
  }

  void enter(std::size_t r) { set("DWX_HOME", homes[r].string()); }

  // The commit, and the store left as a payload commit leaves it (packed when due).
  bool commit(std::size_t r) {
    enter(r);
    const bool ok =
        dwx::commit_in_worktree(worktrees[r], "a-sweep", names, "sweep", dwx::kLocalLimit, kRoutes[r]).has_value();
    dwx::maintain_seed();
    return ok;
  }
};

std::map<std::size_t, std::array<double, 2>> g_sweep_ms;

void BM_SweepOfNames(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  static std::map<std::size_t, Sweep> sweeps;
  Sweep& sweep = sweeps.try_emplace(count, count).first->second;
  std::array<std::vector<double>, 2> samples;
  std::size_t rotation = 0;
  for (auto _ : state) {
    ++sweep.round;
    for (const auto& wt : sweep.worktrees) rewrite(wt, sweep.names, count, sweep.round);
    for (std::size_t k = 0; k < kRoutes.size(); ++k) {
      const std::size_t r = (rotation + k) % kRoutes.size();
      const auto start = Clock::now();
      const bool ok = sweep.commit(r);
      samples[r].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!ok) return state.SkipWithError("a commit of the sweep failed");
    }
    ++rotation;
  }
  g_sweep_ms[count] = {dwx::bench::median(samples[0]), dwx::bench::median(samples[1])};
  state.counters["names"] = static_cast<double>(count);
  state.counters["pathspecs_ms"] = g_sweep_ms[count][0];
  state.counters["plumbing_ms"] = g_sweep_ms[count][1];
}
BENCHMARK(BM_SweepOfNames)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(300)
    ->Arg(500)
    ->Arg(700)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(3000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return dwx::bench::run_main(argc, argv, [] {
    if (g_whole_ms[kZib] > 0) {
      std::printf("\nA commit of %zu named files, whole processes, median wall time and largest resident set:\n",
                  kManyFiles);
      for (std::size_t v = 0; v < kWholeVariants; ++v) {
        std::printf("  %-42s %8.1f ms  %7.1f MiB", whole_name(v), g_whole_ms[v], g_whole_rss[v] / 1024.0);
        if (v != kZib) {
          std::printf("   zib is %.2fx the time, %.2fx the memory", g_whole_ms[kZib] / g_whole_ms[v],
                      static_cast<double>(g_whole_rss[kZib]) / static_cast<double>(g_whole_rss[v]));
        }
        std::printf("\n");
      }
    }
    if (!g_sweep_ms.empty()) {
      std::printf("\ncommit_in_worktree of all N files of a worktree, median wall time by route (threshold %zu):\n",
                  dwx::kNamesForPlumbing);
      for (const auto& [count, ms] : g_sweep_ms) {
        std::printf("  %5zu names  pathspecs %8.1f ms  plumbing %8.1f ms  plumbing is %.2fx\n", count, ms[0], ms[1],
                    ms[1] / ms[0]);
      }
    }
  });
}
