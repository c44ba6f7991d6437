// zib restore of kept work (what pulls of earlier versions took out of a worktree and could
// not put back): the agent's version of every file survives, and the command status names
// works.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helpers/cli_fixture.h"

namespace dwx::test_cli {
namespace {

class Restore : public Cli {
 protected:
  fs::path seed() { return home / "psyches" / "tracked" / "seed"; }

  // Keeps the worktree's uncommitted work as an earlier version's pull did: a stash entry,
  // moved into the agent's record.
  std::string keep_uncommitted_work(const std::string& id) {
    const std::string name = "20261201T080000Z-0a0b0c0d";
    git(worktree(id), {"stash", "push", "-q", "--include-untracked", "-m", "dwx a-" + id + " " + name});
    git(seed(), {"update-ref", "refs/dwx/kept/a-" + id + "/" + name, "refs/stash"});
    git(seed(), {"update-ref", "-d", "refs/stash"});
    return name;
  }
};

// git cannot merge a binary file: it leaves the worktree's version, and the agent's would live
// on only in the index until the next commit resolved it away.
TEST_F(Restore, BinaryClashKeepsTheAgentsVersionBesideTheFile) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "img.bin", std::string("v1\0\1\2", 5));
  commit_on_remote(remote, "alice", "img.bin");
  const std::string mine("mine\0\3\4", 7);
  write_file(worktree("alice") / "img.bin", mine);
  keep_uncommitted_work("alice");
  ASSERT_EQ(zib({"sync-pull", "--agent", "alice"}).status.code_or(-1), 0);
  ASSERT_EQ(read_file(worktree("alice") / "img.bin"), "from elsewhere\n");

  auto restored = zib({"restore", "--agent", "alice"});
  EXPECT_EQ(restored.status.code_or(-1), 0) << restored.err;
  EXPECT_NE(restored.out.find("with conflicts in img.bin; img.bin keeps the worktree's version and img.bin.mine "
                              "holds the agent's: resolve them, then commit"),
            std::string::npos)
      << restored.out;
  EXPECT_EQ(read_file(worktree("alice") / "img.bin.mine"), mine);
  EXPECT_EQ(read_file(worktree("alice") / "img.bin"), "from elsewhere\n");
  EXPECT_TRUE(status_json()["kept"].empty()) << "the agent's version is in the worktree: the record goes";

  // Settled by taking the agent's version.
  fs::rename(worktree("alice") / "img.bin.mine", worktree("alice") / "img.bin");
  auto committed = zib({"commit", "--agent", "alice", "-m", "settled", "img.bin"});
  EXPECT_EQ(committed.status.code_or(-1), 0) << committed.err;
  EXPECT_EQ(git(worktree("alice"), {"ls-files", "-u"}), "");
  EXPECT_EQ(git(worktree("alice"), {"cat-file", "-s", "HEAD:img.bin"}), std::to_string(mine.size()));
}

// After "agent remove --force" the kept work stays, and status names "zib restore": that
// command brings the worktree back on its branch and the work into it.
TEST_F(Restore, KeptWorkOfARemovedAgentComesBackWithItsWorktree) {
  ASSERT_EQ(zib({"worktree", "--agent", "bob"}).status.code_or(-1), 0);
  commit_file("bob", "f.md", "committed\n");
  write_file(worktree("bob") / "draft.md", "draft\n");
  keep_uncommitted_work("bob");
  auto removed = zib({"agent", "remove", "--agent", "bob", "--force"});
  ASSERT_EQ(removed.status.code_or(-1), 0) << removed.err;
  ASSERT_FALSE(fs::exists(worktree("bob")));

  const json kept = status_json()["kept"];
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  ASSERT_EQ(kept[0]["restore"], "zib restore --agent bob");
  auto restored = zib({"restore", "--agent", "bob"});
  EXPECT_EQ(restored.status.code_or(-1), 0) << restored.err;
  EXPECT_EQ(read_file(worktree("bob") / "draft.md"), "draft\n");
  EXPECT_EQ(read_file(worktree("bob") / "f.md"), "committed\n") << "not back on its branch";
  EXPECT_TRUE(status_json()["kept"].empty());
}

}  // namespace
}  // namespace dwx::test_cli
