// Payload commits from several processes at once into one home, each process a real `zib
// commit`: different agents never disturb each other, and one agent's commits either land
// or fail with git's text, never vanish.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/tracked.h"

namespace dwx {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::git_ok;
using test::write_file;

// Starts several `zib commit` processes together against one home and checks what git holds
// afterwards. `ensure_worktrees` first prepares the agents' worktrees in this process, the test
// writes files there and describes each commit as a `Commit`, and `run_at_once` turns each entry
// into a child process and returns the results in the same order. The tests then compare what zib
// reported with the branches in the `seed` repository, and finish with `expect_fsck_clean`, which
// looks for damage to the shared object store.
struct Commit {
  std::string agent;
  std::string file;
  std::string message;
};

// `tmp` must stay the first member: the paths and environment values below are built from it, and
// as members are destroyed in reverse order it also goes last.
struct ConcurrentCommits : ::testing::Test {
  platform::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path project = tmp.path() / "app";
  // The same isolation for this process (which sets the worktrees up) and for the children.
  test::ScopedEnv user_home{"HOME", tmp.path().string()};
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  // Git does not search for a repository at or above the ceiling, so one that happens to enclose
  // the temporary directory is not picked up.
  test::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", tmp.path().parent_path().string()};
  test::ScopedEnv machine{"COMPUTERNAME", "HOST"};

  void SetUp() override {
    // The children stamp their commits from this project, so their standard error stays
    // free of the stamping warning.
    fs::create_directories(project);
    git_ok(project, {"init", "-q", "-b", "main"});
    // The empty commit gives the project a HEAD without needing a file. The identity is passed on
    // the command line because HOME points to a fresh directory with no git configuration.
    git_ok(project, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m",
                     "host project"});
  }

  fs::path seed() const { return home / "psyches" / "tracked" / "seed"; }

  // Creates the worktrees one after another: a first bootstrap of one home is not meant to
  // be run concurrently.
  std::vector<fs::path> ensure_worktrees(const std::vector<std::string>& agents) {
    // The guard lasts only for this set-up; the children get DWX_HOME through `cmd.env`.
    test::HomeEnvGuard guard{home};
    std::vector<fs::path> out;
    for (const auto& id : agents) {
      auto wt = ensure_agent_worktree(id);
      if (!wt) throw std::runtime_error("ensure worktree " + id + ": " + wt.error().diagnostic());
      out.push_back(*wt);
    }
    return out;
  }

  // Runs one `zib commit` per entry, all released at the same moment.
  std::vector<platform::Captured> run_at_once(const std::vector<Commit>& commits) {
    // Both vectors get their full size before any thread starts, so each thread writes only its
    // own slot and needs no lock. They are read after the joins.
    std::vector<platform::Captured> results(commits.size());
    std::vector<std::string> failures(commits.size());
    std::latch start(static_cast<std::ptrdiff_t>(commits.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < commits.size(); ++i) {
      threads.emplace_back([&, i] {
        platform::Command cmd;
        cmd.program = ZIB_EXE_PATH;
        cmd.args = {"commit", "--agent", commits[i].agent, "-m", commits[i].message, commits[i].file};
        cmd.env = {{"DWX_HOME", home.string()}};
        cmd.cwd = project;
        // Waiting here, with the command already built, leaves little but the process start after
        // the release. The latch counts one arrival per commit, so with two commits the second
        // arrival frees both threads.
        start.arrive_and_wait();
        auto ran = platform::run(cmd, 120s);
        if (ran) {
          results[i] = std::move(*ran);
        } else {
          // An exception leaving a thread would end the whole test program, so the failure is kept
          // as text and thrown after all threads have joined.
          failures[i] = "zib did not start: " + ran.error().error.message();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& f : failures) {
      if (!f.empty()) throw std::runtime_error(f);
    }
    return results;
  }

  void expect_fsck_clean() {
    auto fsck = test::git_in_dir(seed(), {"fsck", "--full", "--strict", "--no-progress"});
    EXPECT_TRUE(fsck.status.success()) << fsck.out << fsck.err;
    // Success alone is not enough, as fsck can exit 0 and still print notices, for instance about
    // dangling objects.
    EXPECT_EQ(fsck.out + fsck.err, "") << "git fsck of the seed repository must be clean";
  }
};

TEST_F(ConcurrentCommits, EightProcessesCommittingToEightAgentsAllSucceed) {
  std::vector<std::string> agents;
  for (int i = 0; i < 8; ++i) agents.push_back("agent" + std::to_string(i));
  const auto worktrees = ensure_worktrees(agents);
  std::vector<Commit> commits;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    write_file(worktrees[i] / "memory.md", "memory of " + agents[i] + "\n");
    commits.push_back({agents[i], "memory.md", "payload of " + agents[i]});
  }

  const auto results = run_at_once(commits);
  for (std::size_t i = 0; i < commits.size(); ++i) {
    SCOPED_TRACE(agents[i]);
    const std::string branch = "a-" + agents[i];
    EXPECT_EQ(results[i].status.code_or(-1), 0) << results[i].err;
    EXPECT_TRUE(results[i].out.starts_with("committed 1 file(s) to " + branch)) << results[i].out;
    EXPECT_EQ(results[i].err, "");
    // One commit from the worktree's set-up plus the payload; 1 would mean a lost payload.
    EXPECT_EQ(git_ok(seed(), {"rev-list", "--count", branch}), "2");
    EXPECT_EQ(git_ok(seed(), {"show", branch + ":memory.md"}), "memory of " + agents[i]);
    EXPECT_EQ(git_ok(seed(), {"log", "-1", "--format=%s", branch}), commits[i].message);
  }
  expect_fsck_clean();
}

TEST_F(ConcurrentCommits, TwoProcessesOnOneAgentEachLandOrFailWithGitsText) {
  const fs::path wt = ensure_worktrees({"shared"}).front();
  int landed = 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<Commit> commits;
    for (const char* who : {"left", "right"}) {
      // The round number makes each name new, left-0.md to right-7.md, so each of the 16 attempts
      // has a new file to commit.
      const std::string file = std::string(who) + "-" + std::to_string(round) + ".md";
      write_file(wt / file, std::string(who) + "\n");
      commits.push_back({"shared", file, "round " + std::to_string(round) + " " + who});
    }
    const auto results = run_at_once(commits);
    // Read after both processes have ended, so a commit that was reported made but then
    // overwritten by the other shows up as missing.
    const std::string log = git_ok(seed(), {"log", "--format=%s", "a-shared"});
    const std::string tree = git_ok(seed(), {"ls-tree", "-r", "--name-only", "a-shared"});
    for (std::size_t i = 0; i < commits.size(); ++i) {
      SCOPED_TRACE(commits[i].message);
      const auto& r = results[i];
      if (r.status.code_or(-1) == 0) {
        ++landed;
        EXPECT_TRUE(r.out.starts_with("committed 1 file(s) to a-shared")) << r.out;
        EXPECT_NE(log.find(commits[i].message + "\n"), std::string::npos) << "a commit reported made is missing from:\n"
                                                                          << log << "\nzib said: " << r.out;
        EXPECT_NE(tree.find(commits[i].file), std::string::npos) << "a committed file is missing";
      } else {
        EXPECT_EQ(r.status.code_or(-1), 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("zib: git failed: ")) << r.err;
        EXPECT_TRUE(fs::exists(wt / commits[i].file)) << "a failed commit must lose nothing";
      }
    }
  }
  // Failing is allowed for a single attempt, so without this check the test would pass even if all
  // 16 failed.
  EXPECT_GT(landed, 0);
  expect_fsck_clean();
}

}  // namespace
}  // namespace dwx
