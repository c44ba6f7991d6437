// Sync end to end against the servers users run: a bare path, git daemon, a web server with git
// http-backend, and sshd with keys, all on loopback. Two homes ("machines") share one remote:
// what one commits, the other pulls, and back again, with nothing recorded as a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/env.h"
#include "dwx/platform/process.h"
#include "helpers/git_test_tools.h"
#include "helpers/real_servers.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// The servers of one row, and what zib needs to reach them.
struct Served {
  std::string url;
  std::vector<platform::EnvChange> env;  // what reaching the remote needs (an ssh command)
  // Type-erased owner: the shared_ptr still runs the real server's destructor. Null for the bare
  // path, which needs no process.
  std::shared_ptr<void> server;          // kept running for the row
};

// `start` runs in SetUp once memory.git exists. Its `work` path is only a name at that point, so a
// row that needs the directory must create it or pass it to something that does.
struct ServerRow {
  const char* name;
  std::function<Served(const fs::path& repos, const fs::path& work)> start;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const ServerRow& row, std::ostream* out) { *out << row.name; }

class SyncAgainstServers : public ::testing::TestWithParam<ServerRow> {
 protected:
  // Declared first because the paths below are built from it, and destroyed last, so `served` lets
  // go of its server before the directory goes.
  std::unique_ptr<platform::TempDir> tmp = test::temp_dir_without_404("dwx-servers-");
  fs::path repos = tmp->path() / "repos";
  fs::path project = tmp->path() / "project";
  Served served;

  void SetUp() override {
    fs::create_directories(repos);
    fs::create_directories(project);
    git(repos, {"init", "-q", "--bare", "-b", "main", "memory.git"});
    git(project, {"init", "-q", "-b", "main"});
    // Gives the project a HEAD commit. The identity is passed inline, so the commit doesn't depend
    // on the user's git configuration.
    git(project, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m", "p"});
    served = GetParam().start(repos, tmp->path() / "server");
  }

  // `-C` goes in front because git takes its global options before the subcommand.
  static void git(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    (void)test::run_program_ok(test::real_git_path().string(), full);
  }

  fs::path home(const std::string& machine) const { return tmp->path() / machine; }
  // Must stay below the same `dwx` directory that zib() hands to the child, or the test would read
  // files zib never wrote.
  fs::path worktree(const std::string& machine) const {
    return home(machine) / "dwx" / "psyches" / "tracked" / "agents" / "alice";
  }

  // Each call is a new process started in the shared project directory; only the home differs
  // between machines. The row's variables are appended last.
  platform::Captured zib(const std::string& machine, const std::vector<std::string>& args) const {
    auto env = test::clean_zib_environment(home(machine), home(machine) / "dwx", {{"GIT_CONFIG_NOSYSTEM", "1"}});
    env.insert(env.end(), served.env.begin(), served.env.end());
    return test::run_zib(args, std::move(env), project);
  }

  // ASSERT_EQ only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
  // test. A run without an exit code counts as -1 and fails.
  void zib_ok(const std::string& machine, const std::vector<std::string>& args) const {
    const auto r = zib(machine, args);
    ASSERT_EQ(r.status.code_or(-1), 0) << machine << " zib " << args[0] << ": " << r.err << r.out;
  }

  // The text names the writing machine, so "written on m1" read in m2's worktree proves where the
  // file came from.
  void commit(const std::string& machine, const std::string& file) const {
    fs::create_directories(home(machine));
    write_file(worktree(machine) / file, "written on " + machine + "\n");
    zib_ok(machine, {"commit", "--agent", "alice", "-m", "add " + file, file});
  }

  void expect_no_failure(const std::string& machine) const {
    const json s = json::parse(zib(machine, {"status", "--json"}).out);
    EXPECT_EQ(s["sync"]["state"], "enabled") << machine << ": " << s.dump();
    EXPECT_EQ(s["sync"]["consecutive_failures"], 0) << machine << ": " << s.dump();
    EXPECT_TRUE(s["kept"].empty()) << machine << ": " << s.dump();
  }
};

TEST_P(SyncAgainstServers, WhatOneMachineCommitsTheOtherPulls) {
  // Both worktrees exist before the first commit, so one.md can reach m2 only through a later
  // sync, not through the initial setup.
  for (const char* machine : {"m1", "m2"}) {
    ASSERT_NO_FATAL_FAILURE(zib_ok(machine, {"sync", "enable", "--remote", served.url}));
    ASSERT_NO_FATAL_FAILURE(zib_ok(machine, {"worktree", "--agent", "alice"}));
  }
  ASSERT_NO_FATAL_FAILURE(commit("m1", "one.md"));
  ASSERT_NO_FATAL_FAILURE(zib_ok("m2", {"sync-pull", "--agent", "alice"}));
  EXPECT_EQ(read_file(worktree("m2") / "one.md"), "written on m1\n");

  ASSERT_NO_FATAL_FAILURE(commit("m2", "two.md"));  // rebased onto m1's commit, then pushed
  // An uncommitted file must survive the pull that brings in two.md.
  write_file(worktree("m1") / "draft.md", "not committed on m1\n");
  ASSERT_NO_FATAL_FAILURE(zib_ok("m1", {"sync-pull", "--agent", "alice"}));
  EXPECT_EQ(read_file(worktree("m1") / "two.md"), "written on m2\n");
  EXPECT_EQ(read_file(worktree("m1") / "draft.md"), "not committed on m1\n");
  expect_no_failure("m1");
  expect_no_failure("m2");
}

const ServerRow kServers[] = {
    {"BarePath",
     [](const fs::path& repos, const fs::path&) {
       return Served{(repos / "memory.git").string(), {}, {}};
     }},
    {"GitDaemon",
     [](const fs::path& repos, const fs::path& work) {
       fs::create_directories(work);
       auto daemon = std::make_shared<test::GitDaemon>(repos, work / "daemon.log");
       return Served{daemon->url("memory.git"), {}, daemon};
     }},
    {"LighttpdWithGitHttpBackend",
     [](const fs::path& repos, const fs::path& work) {
       auto http = std::make_shared<test::LighttpdGitServer>(repos, work);
       return Served{http->git_url("memory.git"), {}, http};
     }},
    {"SshdWithKeys",
     [](const fs::path& repos, const fs::path& work) {
       auto sshd = std::make_shared<test::SshdGitServer>(work);
       // The URL takes the repository's full path, since this server is not given `repos`. Git
       // runs GIT_SSH_COMMAND in place of plain ssh, which supplies the key and known hosts.
       return Served{sshd->url(repos / "memory.git"),
                     {{"GIT_SSH_COMMAND", sshd->ssh_command(sshd->plain_key(), sshd->known_hosts())}},
                     sshd};
     }},
};

// The row name ends the test name, as in
// Servers/SyncAgainstServers.WhatOneMachineCommitsTheOtherPulls/BarePath, so it must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Servers, SyncAgainstServers, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<ServerRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dwx
