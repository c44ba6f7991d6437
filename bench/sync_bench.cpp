// Whole zib commands with sync on, and as the store grows, against the git a person would run
// for the same: every variant is a process spawned straight from here and waited for, and the
// variants of a row run in turn within every iteration (their medians and ratios are printed at
// the end, with the goal each ratio is held to; nothing here fails on a time).
//
// Synced commit: `zib commit` of one file whose remote has nothing new, against `git commit` of
// that file and `git push` in a clone of the same remote (a branch of its own), over `git daemon`
// on loopback and against a bare repository on the local disk.
//
// Store size: `zib commit` of one file with sync off in a home of 500 agents against the same in
// a home of one agent. The 499 other worktrees are added with git, as the store adds them, and
// the row first checks that git lists them and `zib agents` shows them. (zib commit against
// git add + git commit is commit_bench's ZibCommitAgainstAddCommit.)
//
// First round of a joining home: a remote served by `git daemon` holds 100 agents' branches of
// 20 commits each, written by a first home through zib; a fresh home with sync on and those 100
// as the host's live agents runs one round in the foreground (`zib background-round`, which
// makes the 100 worktrees from origin's branches), against `git clone --bare` of the remote and
// one `git worktree add` per agent in a scratch folder. Every sample has a home or a folder of
// its own, made before the timing. Afterwards every home's worktrees are checked against the
// remote's heads, and the commits the rounds added to the remote's branches are counted: a home
// that wrote nothing has nothing to push.
//
// Everything lives in one temporary directory (a real disk, where a sync costs what it costs:
// the program warns on a tmpfs). Run on demand after a release build:
//   build/release/bench/sync_bench [--benchmark_filter=FirstRound]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/vfs.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dwx/platform/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Error = std::optional<std::string>;  // what went wrong; nothing when all went well

void stop_daemon();

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "sync_bench: %s\n", why.c_str());
  stop_daemon();
  std::exit(1);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The directory everything lives in, and the project the commits are stamped from (the current
// directory of every command).
struct Root {
  dwx::platform::TempDir tmp{"dwx-sync-bench-"};
  fs::path user = tmp.path() / "user";
  fs::path served = tmp.path() / "served";  // the daemon's base path
  fs::path project = tmp.path() / "app";
  fs::path captures = tmp.path() / "captures";
};

Root& root() {
  static Root r;
  return r;
}

// Our environment with NAME=VALUE words put in; built once, so a spawn copies nothing.
class Env {
 public:
  explicit Env(const std::vector<std::string>& set = {}) {
    for (char** e = environ; *e; ++e) {
      const std::string_view kv(*e);
      const auto named = [&](const std::string& w) {
        return kv.substr(0, kv.find('=') + 1) == w.substr(0, w.find('=') + 1);
      };
      if (std::none_of(set.begin(), set.end(), named)) words_.emplace_back(kv);
    }
    words_.insert(words_.end(), set.begin(), set.end());
    for (auto& w : words_) ptrs_.push_back(w.data());
    ptrs_.push_back(nullptr);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  char** envp() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

Env& plain_env() {
  static Env env;
  return env;
}

enum class Group { Shared, Own };

// Starts argv (its program found through PATH) with `env`: standard input the null device,
// output and error written to `out` and `err` afresh. The child's id, or -1.
pid_t start(const std::vector<std::string>& argv, Env& env, const fs::path& out, const fs::path& err,
            Group group = Group::Shared) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (group == Group::Own) {
    // Its own process group, so that one kill also ends the children it serves connections with.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.envp());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit code, or -1 when it did not exit.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each thread's file for what its commands say on standard error.
const fs::path& err_file() {
  thread_local const fs::path file =
      root().captures / fmt::format("stderr-{}", std::hash<std::thread::id>{}(std::this_thread::get_id()));
  return file;
}

std::string shown(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s.size() > 160 ? s.substr(0, 160) + "..." : s;
}

enum class Quiet { Allowed, Required };  // Required: a word on standard error is a failure too

// Runs argv to its end, its standard output to `out`. Nothing when it exited 0 (and said nothing
// on standard error, where that is required), else what went wrong with what it said.
Error run(const std::vector<std::string>& argv, Env& env, Quiet quiet = Quiet::Allowed,
          const fs::path& out = "/dev/null") {
  const pid_t pid = start(argv, env, out, err_file());
  if (pid < 0) return fmt::format("cannot start {}", argv[0]);
  const int code = wait_for(pid);
  if (code == 0 && quiet == Quiet::Allowed) return std::nullopt;
  std::string said = read_text(err_file());
  if (code == 0 && said.empty()) return std::nullopt;
  if (said.size() > 600) said.resize(600);
  return fmt::format("`{}` {}: {}", shown(argv), code == 0 ? "said" : fmt::format("exited {}", code), said);
}

void must(const Error& e) {
  if (e) fail(*e);
}

// What argv writes on standard output; the bench stops when it fails.
std::string output_of(const std::vector<std::string>& argv, Env& env = plain_env()) {
  const fs::path out = err_file().string() + ".out";
  must(run(argv, env, Quiet::Allowed, out));
  return read_text(out);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Git with an identity, for the commits a person makes.
std::vector<std::string> person_git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string(), "-c", "user.name=bench", "-c", "user.email=bench@localhost"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void make_bare(const fs::path& at) {
  must(run({"git", "init", "-q", "--bare", "-b", "main", at.string()}, plain_env()));
}

// Branch name to head, of `refs` ("refs/heads/a-*") in the repository at `repo`.
std::map<std::string, std::string> heads_of(const fs::path& repo, const std::string& refs) {
  std::map<std::string, std::string> heads;
  for (const auto& line : lines_of(
           output_of({"git", "-C", repo.string(), "for-each-ref", "--format=%(refname:short) %(objectname)", refs}))) {
    heads[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  }
  return heads;
}

// ---- git daemon ----------------------------------------------------------------------------

// A port nobody listens on just now (the daemon may still lose it to another program: it is
// then tried again on another).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) fail("cannot find a free port");
  return ntohs(addr.sin_port);
}

// `git daemon` serving root().served on loopback, pushes allowed, until it is destroyed.
class GitDaemon {
 public:
  GitDaemon() {
    const fs::path probe = root().served / "probe.git";
    make_bare(probe);
    const fs::path log = root().tmp.path() / "daemon.log";
    for (int attempt = 0; attempt < 10 && pid_ < 0; ++attempt) {
      port_ = free_port();
      pid_ = start({"git", "daemon", "--export-all", "--enable=receive-pack", "--reuseaddr",
                    "--base-path=" + root().served.string(), "--listen=127.0.0.1", fmt::format("--port={}", port_)},
                   plain_env(), "/dev/null", log, Group::Own);
      if (pid_ < 0) fail("cannot start git daemon");
      if (!answers(url("probe.git"))) {
        stop();
        pid_ = -1;
      }
    }
    if (pid_ < 0) fail("git daemon did not answer: " + read_text(log));
  }
  GitDaemon(const GitDaemon&) = delete;
  GitDaemon& operator=(const GitDaemon&) = delete;
  ~GitDaemon() { stop(); }

  std::string url(const std::string& repo) const { return fmt::format("git://127.0.0.1:{}/{}", port_, repo); }

 private:
  // Until it answers (5 s at most), or has exited (its port was taken).
  bool answers(const std::string& probe) const {
    for (int i = 0; i < 100; ++i) {
      if (!run({"git", "ls-remote", probe}, plain_env())) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    wait_for(pid_);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

std::unique_ptr<GitDaemon> g_daemon;

GitDaemon& daemon() {
  if (!g_daemon) g_daemon = std::make_unique<GitDaemon>();
  return *g_daemon;
}

void stop_daemon() { g_daemon.reset(); }

// ---- homes ---------------------------------------------------------------------------------

// A dwx home of its own: zib runs with DWX_HOME set to it (and a host home of its own, if given).
struct Home {
  fs::path dir;
  Env env;

  explicit Home(fs::path at, const std::optional<fs::path>& user = std::nullopt)
      : dir(std::move(at)),
        env(user ? std::vector<std::string>{"DWX_HOME=" + dir.string(), "HOME=" + user->string()}
                 : std::vector<std::string>{"DWX_HOME=" + dir.string()}) {}

  fs::path seed() const { return dir / "psyches" / "tracked" / "seed"; }
  fs::path worktree(const std::string& id) const { return dir / "psyches" / "tracked" / "agents" / id; }

  Error zib(std::vector<std::string> args, Quiet quiet = Quiet::Allowed, const fs::path& out = "/dev/null") {
    args.insert(args.begin(), ZIB_EXE_PATH);
    return run(args, env, quiet, out);
  }
  Error commit(const std::string& id, const std::string& file, const std::string& text) {
    write_text(worktree(id) / file, text);
    // Quiet: a commit whose push did not go out says so on standard error, and exits 0.
    return zib({"commit", "--agent", id, "-m", "bench commit", file}, Quiet::Required);
  }
};

// ---- commit with sync on -------------------------------------------------------------------

// A home with sync on to `url` and one agent whose branch is on the remote, and a clone of the
// same remote in which a person commits and pushes a branch of their own.
struct PushPair {
  Home home;
  std::string url;
  std::string id = "pusher";
  fs::path twin;
  int round = 0;

  PushPair(const fs::path& at, std::string remote) : home(at / "home"), url(std::move(remote)), twin(at / "twin") {
    must(home.zib({"sync", "enable", "--remote", url}));
    must(home.zib({"worktree", "--agent", id}));
    must(home.commit(id, "payload.md", "first\n"));
    must(run({"git", "clone", "-q", url, twin.string()}, plain_env()));
    must(run(person_git(twin, {"checkout", "-q", "-b", "person"}), plain_env()));
    write_text(twin / "payload.md", "first\n");
    must(run(person_git(twin, {"add", "payload.md"}), plain_env()));
    must(run(person_git(twin, {"commit", "-q", "-m", "first"}), plain_env()));
    must(run(person_git(twin, {"push", "-q", "origin", "HEAD"}), plain_env()));
    must(pushed());
  }

  Error zib_commit() { return home.commit(id, "payload.md", fmt::format("round {}\n", ++round)); }

  Error git_commit_push() {
    write_text(twin / "payload.md", fmt::format("round {}\n", ++round));
    if (auto e = run(person_git(twin, {"commit", "-q", "-m", "bench commit", "--", "payload.md"}), plain_env()))
      return e;
    return run(person_git(twin, {"push", "-q", "origin", "HEAD"}), plain_env());
  }

  // The remote's branch is the agent's head: the last commit went out.
  Error pushed() {
    const std::string local = output_of({"git", "-C", home.worktree(id).string(), "rev-parse", "HEAD"});
    const std::string remote = output_of({"git", "ls-remote", url, "refs/heads/a-" + id});
    if (remote.substr(0, remote.find('\t')) + "\n" != local) return fmt::format("the remote lacks {}'s head", id);
    return std::nullopt;
  }
};

std::array<double, 4> g_push_ms{};  // zib and git over the daemon, zib and git to a local path

void BM_SyncedCommit(benchmark::State& state) {
  static PushPair over_daemon = [] {
    make_bare(root().served / "push.git");
    return PushPair(root().tmp.path() / "over-daemon", daemon().url("push.git"));
  }();
  static PushPair over_path = [] {
    make_bare(root().tmp.path() / "path.git");
    return PushPair(root().tmp.path() / "over-path", (root().tmp.path() / "path.git").string());
  }();
  auto medians = dwx::bench::interleave<4, std::milli>(state, [&](std::size_t i) -> Error {
    PushPair& pair = i < 2 ? over_daemon : over_path;
    return i % 2 == 0 ? pair.zib_commit() : pair.git_commit_push();
  });
  if (!medians) return;
  for (auto* pair : {&over_daemon, &over_path}) {
    if (auto e = pair->pushed()) return state.SkipWithError(e->c_str());
  }
  g_push_ms = *medians;
  state.counters["zib_daemon_ms"] = g_push_ms[0];
  state.counters["git_daemon_ms"] = g_push_ms[1];
  state.counters["zib_path_ms"] = g_push_ms[2];
  state.counters["git_path_ms"] = g_push_ms[3];
}
BENCHMARK(BM_SyncedCommit)->Name("SyncedCommit")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(8.0);

// ---- commit as the store grows ---------------------------------------------------------------

constexpr int kManyAgents = 500;

// A home of `agents` worktrees, sync off: the first made by zib, the others by git alone, as
// the store makes them (faster to set up); the commits go to the first.
struct SizedHome {
  Home home;
  std::string id = "w0000";
  int round = 0;

  SizedHome(const fs::path& at, int agents) : home(at) {
    must(home.zib({"worktree", "--agent", id}));
    for (int i = 1; i < agents; ++i) {
      const std::string other = fmt::format("w{:04}", i);
      must(run({"git", "-C", home.seed().string(), "worktree", "add", "-q", "../agents/" + other, "-b", "a-" + other,
                "main"},
               plain_env()));
    }
    // Registered with git, and seen by zib: not folders that merely look like worktrees.
    const auto listed = lines_of(output_of({"git", "-C", home.seed().string(), "worktree", "list", "--porcelain"}));
    const auto worktrees =
        std::count_if(listed.begin(), listed.end(), [](const auto& l) { return l.starts_with("worktree "); });
    const auto shown = lines_of(output_of({ZIB_EXE_PATH, "agents"}, home.env));
    const auto agents_shown =
        std::count_if(shown.begin(), shown.end(), [](const auto& l) { return l.find(" (a-w") != std::string::npos; });
    if (worktrees != agents + 1 || agents_shown != agents) {
      fail(fmt::format("a home of {} agents: git lists {} worktrees besides the seed, zib agents shows {}", agents,
                       worktrees - 1, agents_shown));
    }
    must(home.commit(id, "payload.md", "first\n"));
  }

  Error zib_commit() { return home.commit(id, "payload.md", fmt::format("round {}\n", ++round)); }
};

std::array<double, 2> g_size_ms{};  // 1 agent, 500 agents

void BM_CommitByStoreSize(benchmark::State& state) {
  static SizedHome lone(root().tmp.path() / "lone", 1);
  static SizedHome crowded(root().tmp.path() / "crowded", kManyAgents);
  auto medians = dwx::bench::interleave<2, std::milli>(
      state, [&](std::size_t i) -> Error { return i == 0 ? lone.zib_commit() : crowded.zib_commit(); });
  if (!medians) return;
  g_size_ms = *medians;
  state.counters["one_agent_ms"] = g_size_ms[0];
  state.counters["many_agents_ms"] = g_size_ms[1];
}
BENCHMARK(BM_CommitByStoreSize)->Name("CommitByStoreSize")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// ---- a joining home's first round ----------------------------------------------------------

constexpr int kJoinAgents = 100;
constexpr int kJoinCommits = 20;
constexpr int kJoinSamples = 3;

// The remote that a first home filled through zib, and the homes and scratch folders of the
// samples.
struct Joining {
  fs::path at = root().tmp.path() / "join";
  fs::path remote = root().served / "join.git";
  fs::path user = at / "user";  // the fresh homes' host home, which lists the live agents
  std::string url;
  std::vector<std::string> ids;
  std::map<std::string, std::string> heads;  // the remote's agent branches, before any round
  std::vector<std::unique_ptr<Home>> homes;
  std::vector<fs::path> scratch;
  std::size_t zib_runs = 0, git_runs = 0;

  Joining() {
    make_bare(remote);
    url = daemon().url("join.git");
    for (int i = 0; i < kJoinAgents; ++i) ids.push_back(fmt::format("j{:03}", i));
    fill();
    heads = heads_of(remote, "refs/heads/a-*");
    const auto commits = std::stoi(output_of({"git", "-C", remote.string(), "rev-list", "--count", "--branches"}));
    if (heads.size() != ids.size() || commits < kJoinAgents * kJoinCommits) {
      fail(fmt::format("the remote holds {} agent branches and {} commits", heads.size(), commits));
    }
    fs::create_directories(user / ".claude");
    std::string list = "{\"ids\": [";
    for (const auto& id : ids) list += (id == ids.front() ? "\"" : ", \"") + id + "\"";
    write_text(user / ".claude" / "LIVE_AGENT_IDS.json", list + "]}\n");
  }

  // The first home writes every agent's commits with sync off, several agents at a time; then
  // `zib sync enable` syncs each agent, which pushes its branch.
  void fill() {
    Home first(at / "first");
    must(first.zib({"worktree", "--agent", ids.front()}));  // the seed, made once
    const std::size_t workers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
    std::vector<Error> failed(workers);
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (std::size_t i = w; i < ids.size() && !failed[w]; i += workers) {
          if ((failed[w] = first.zib({"worktree", "--agent", ids[i]}))) break;
          for (int c = 0; c < kJoinCommits && !failed[w]; ++c) {
            failed[w] =
                first.commit(ids[i], fmt::format("note-{}.md", c % 4), fmt::format("note {} of {}\n", c, ids[i]));
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : failed) must(e);
    must(first.zib({"sync", "enable", "--remote", url}));
  }

  // `samples` fresh homes with sync on and nothing else, and as many scratch folders' names.
  void prepare(std::size_t samples) {
    while (homes.size() < zib_runs + samples) {
      auto home = std::make_unique<Home>(at / fmt::format("fresh-{}", homes.size()), user);
      must(home->zib({"sync", "enable", "--remote", url}));
      homes.push_back(std::move(home));
    }
    while (scratch.size() < git_runs + 2 * samples) scratch.push_back(at / fmt::format("scratch-{}", scratch.size()));
  }

  Error first_round() {
    Home& home = *homes[zib_runs++];
    // The round exits 0 whatever became of its agents: its last line says how many it pulled.
    const fs::path out = err_file().string() + ".round";
    if (auto e = home.zib({"background-round"}, Quiet::Allowed, out)) return e;
    const std::string said = read_text(out);
    if (said.find(fmt::format("round pulled {0} of {0} due agent(s)", kJoinAgents)) == std::string::npos) {
      return "the round did not pull every agent: " + said.substr(0, 2000);
    }
    return std::nullopt;
  }

  // `niced`: at the priority a round gives itself (nice 10), beside a machine's other work.
  Error clone_and_add(bool niced) {
    const fs::path seed = scratch[git_runs++] / "seed.git";
    auto git = [&](std::vector<std::string> args) {
      if (niced) args.insert(args.begin(), {"nice", "-n", "10"});
      return run(args, plain_env());
    };
    if (auto e = git({"git", "clone", "-q", "--bare", url, seed.string()})) return e;
    for (const auto& id : ids) {
      if (auto e = git({"git", "-C", seed.string(), "worktree", "add", "-q", "../agents/" + id, "a-" + id})) return e;
    }
    return std::nullopt;
  }

  // Every round's worktrees are registered and at the remote's heads.
  Error homes_at_remote_heads() {
    for (std::size_t h = 0; h < zib_runs; ++h) {
      std::map<std::string, std::string> checked_out;  // branch to head
      std::string head;
      for (const auto& line :
           lines_of(output_of({"git", "-C", homes[h]->seed().string(), "worktree", "list", "--porcelain"}))) {
        if (line.starts_with("HEAD ")) head = line.substr(5);
        if (line.starts_with("branch refs/heads/")) checked_out[line.substr(18)] = head;
      }
      for (const auto& [branch, at_remote] : heads) {
        auto it = checked_out.find(branch);
        if (it == checked_out.end()) return fmt::format("home {} has no worktree on {}", h, branch);
        if (it->second != at_remote)
          return fmt::format("home {}'s worktree on {} is not at the remote's head", h, branch);
      }
    }
    return std::nullopt;
  }

  // Commits the remote's branches reach now that they did not before the rounds, and how many of
  // its agent branches moved.
  std::pair<int, int> added_to_remote() {
    std::vector<std::string> argv{"git", "-C", remote.string(), "rev-list", "--count", "--branches", "--not"};
    for (const auto& [branch, head] : heads) argv.push_back(head);
    const int commits = std::stoi(output_of(argv));
    const auto now = heads_of(remote, "refs/heads/a-*");
    int moved = 0;
    for (const auto& [branch, head] : now) moved += !heads.contains(branch) || heads.at(branch) != head;
    return {commits, moved};
  }
};

std::array<double, 3> g_join_ms{};  // the round, the clone and worktrees, the same at the round's priority
std::optional<std::pair<int, int>> g_join_added;
int g_join_samples = 0;

void BM_FirstRound(benchmark::State& state) {
  static Joining join;
  join.prepare(static_cast<std::size_t>(state.max_iterations));
  auto medians = dwx::bench::interleave<3, std::milli>(
      state, [&](std::size_t i) -> Error { return i == 0 ? join.first_round() : join.clone_and_add(i == 2); });
  if (!medians) return;
  if (auto e = join.homes_at_remote_heads()) return state.SkipWithError(e->c_str());
  g_join_added = join.added_to_remote();
  g_join_ms = *medians;
  g_join_samples = static_cast<int>(state.iterations());
  state.counters["round_ms"] = g_join_ms[0];
  state.counters["clone_add_ms"] = g_join_ms[1];
  state.counters["clone_add_niced_ms"] = g_join_ms[2];
  state.counters["commits_added"] = g_join_added->first;
}
BENCHMARK(BM_FirstRound)->Name("FirstRound")->Iterations(kJoinSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_summary() {
  if (g_push_ms[0] > 0) {
    std::printf(
        "\nMedian wall time of one commit of one file with sync on, nothing new on the remote, whole processes:\n");
    const char* where[] = {"git daemon on loopback", "a local bare repository"};
    for (int k = 0; k < 2; ++k) {
      const double zib = g_push_ms[2 * k], git = g_push_ms[2 * k + 1];
      std::printf("  %-24s zib commit %7.2f ms  git commit + git push %7.2f ms  zib is %.2fx this%s\n", where[k], zib,
                  git, zib / git, k == 0 ? " (goal <= 1.2x)" : "");
    }
  }
  if (g_size_ms[0] > 0) {
    std::printf("\nMedian wall time of zib commit of one file, sync off, by the store's size:\n");
    std::printf("  1 agent %7.2f ms  %d agents %7.2f ms  %.2fx the one agent's (goal <= 1.2x)\n", g_size_ms[0],
                kManyAgents, g_size_ms[1], g_size_ms[1] / g_size_ms[0]);
  }
  if (g_join_ms[0] > 0) {
    std::printf(
        "\nMedian wall time of a fresh home's first round: %d live agents whose branches (%d commits each) are on a "
        "remote\nserved by git daemon on loopback, %d samples, each a home or folder of its own:\n",
        kJoinAgents, kJoinCommits, g_join_samples);
    std::printf("  zib background-round                         %8.1f ms  (%.1f ms an agent)\n", g_join_ms[0],
                g_join_ms[0] / kJoinAgents);
    std::printf("  git clone --bare + %d git worktree add       %8.1f ms  (%.1f ms an agent)\n", kJoinAgents,
                g_join_ms[1], g_join_ms[1] / kJoinAgents);
    std::printf("  the round is %.2fx this\n", g_join_ms[0] / g_join_ms[1]);
    std::printf("  the same git at the round's priority (nice 10) %8.1f ms: the round is %.2fx this\n", g_join_ms[2],
                g_join_ms[0] / g_join_ms[2]);
    if (g_join_added) {
      std::printf("  commits the rounds added to the remote's branches: %d (must be 0); agent branches moved: %d\n",
                  g_join_added->first, g_join_added->second);
    }
  }
}

void warn_on_tmpfs() {
  struct statfs fs_info {};
  constexpr long kTmpfsMagic = 0x01021994;
  if (::statfs(root().tmp.path().c_str(), &fs_info) == 0 && fs_info.f_type == kTmpfsMagic) {
    std::printf("WARNING: %s is on a tmpfs, where a sync costs nothing: set TMPDIR to a disk\n",
                root().tmp.path().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Git as zib meets it on a clean machine: no system or global configuration.
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{{"GIT_CONFIG_NOSYSTEM", "1"},
                                                                                    {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                                                    {"HOME", root().user.string()},
                                                                                    {"COMPUTERNAME", "BENCH"},
                                                                                    {"LC_ALL", "C"}}) {
    if (::setenv(name, value.c_str(), 1) != 0) fail(fmt::format("cannot set {}", name));
  }
  ::unsetenv("DWX_HOME");
  ::unsetenv("DWX_TRACE");
  for (const auto& dir : {root().user, root().served, root().project, root().captures}) fs::create_directories(dir);
  warn_on_tmpfs();
  must(run({"git", "-C", root().project.string(), "init", "-q", "-b", "main"}, plain_env()));
  must(run(person_git(root().project, {"commit", "-q", "--allow-empty", "-m", "host project"}), plain_env()));
  fs::current_path(root().project);  // the project the commits are stamped from
  return dwx::bench::run_main(argc, argv, [] {
    stop_daemon();
    print_summary();
  });
}
