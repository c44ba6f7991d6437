// Recovery of a rebase that a killed pull left: where git keeps its state, and the count of
// aborts in the settings.
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/recovery.h"
#include "dwx/settings.h"

namespace dwx {
namespace {
namespace fs = std::filesystem;

// Rebase state as git leaves it: "rebase-merge" or "rebase-apply" in the worktree's git
// directory, which a linked worktree names through the "gitdir:" line of its ".git" file.
class RebaseState : public ::testing::Test {
 protected:
  platform::TempDir tmp_{"dwx-recovery-unit-"};
  test::HomeEnvGuard home_{tmp_.path()};
  fs::path worktree_ = tmp_.path() / "wt";
  fs::path gitdir_ = tmp_.path() / "seed" / "worktrees" / "wt";

  void SetUp() override {
    fs::create_directories(worktree_);
    fs::create_directories(gitdir_);
  }
};

TEST_F(RebaseState, GitdirFileIsFollowedToTheRebaseState) {
  const struct {
    const char* name;
    std::string git_file;     // contents of <worktree>/.git
    const char* state_entry;  // created in the git directory (nullptr: none)
    bool directory;
    bool pending;
  } cases[] = {
      {"merge backend", "gitdir: " + gitdir_.string() + "\n", "rebase-merge", true, true},
      {"apply backend as a plain file", "gitdir: " + gitdir_.string() + "\n", "rebase-apply", false, true},
      {"spaces and CRLF around the path", "  gitdir:   " + gitdir_.string() + "  \r\n", "rebase-merge", true, true},
      {"gitdir on a later line", "# note\ngitdir: " + gitdir_.string() + "\n", "rebase-merge", true, true},
      {"relative gitdir", "gitdir: ../seed/worktrees/wt\n", "rebase-merge", true, true},
      {"no rebase state", "gitdir: " + gitdir_.string() + "\n", nullptr, true, false},
      {"no gitdir line", "worktree: " + gitdir_.string() + "\n", "rebase-merge", true, false},
      {"gitdir that does not exist", "gitdir: " + (tmp_.path() / "nowhere").string() + "\n", nullptr, true, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(gitdir_ / "rebase-merge");
    fs::remove_all(gitdir_ / "rebase-apply");
    test::write_file(worktree_ / ".git", c.git_file);
    if (c.state_entry) {
      if (c.directory) {
        fs::create_directories(gitdir_ / c.state_entry);
      } else {
        test::write_file(gitdir_ / c.state_entry, "");
      }
    }
    EXPECT_EQ(rebase_pending_via_gitdir(worktree_), c.pending) << c.name;
  }
}

TEST_F(RebaseState, GitDirectoryInsteadOfFileIsNotReadAsGitdirFile) {
  fs::create_directories(worktree_ / ".git" / "rebase-merge");
  EXPECT_FALSE(rebase_pending_via_gitdir(worktree_));
  fs::remove_all(worktree_ / ".git");
  EXPECT_FALSE(rebase_pending_via_gitdir(worktree_)) << "no .git at all";
}

TEST_F(RebaseState, RecoveryCountsEveryAbortAttemptEvenWhenGitFails) {
  if (!test::git_available()) GTEST_SKIP() << "git cannot be run";
  // Not a repository: the abort fails, yet the attempt is counted.
  EXPECT_FALSE(recover_interrupted_rebase(worktree_)) << "nothing to recover";
  EXPECT_EQ(load_sync_settings().recovered_aborts, 0u);

  fs::create_directories(worktree_ / ".git" / "rebase-apply");
  EXPECT_TRUE(recover_interrupted_rebase(worktree_)) << "state in the worktree's own .git directory";
  fs::remove_all(worktree_ / ".git");
  test::write_file(worktree_ / ".git", "gitdir: " + gitdir_.string() + "\n");
  fs::create_directories(gitdir_ / "rebase-merge");
  EXPECT_TRUE(recover_interrupted_rebase(worktree_)) << "state behind the gitdir file";
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.recovered_aborts, 2u);
  EXPECT_EQ(s.consecutive_failures, 0u) << "an abort is never recorded as a failure";
  EXPECT_FALSE(s.last_failure_reason.has_value());
}

}  // namespace
}  // namespace dwx
