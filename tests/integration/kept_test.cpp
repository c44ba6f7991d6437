// Kept work (what pulls of earlier versions took out of a worktree and could not put back), as a
// person meets it through zib: listed by status with the command that restores it, left alone by
// pulls, and put back by zib restore, which never overwrites newer files and keeps the agent's
// version of every file, a removed agent's too.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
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

// Uncommitted work that a pull could not put back is listed with the command that restores it;
// the restore never overwrites newer uncommitted files, and brings a clash back as conflict
// markers for the user to settle.
TEST_F(Restore, KeptWorkOfAnEarlierVersionIsListedByStatusAndPutBackByRestore) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "f.md", "v1\n");
  commit_on_remote(remote, "alice", "f.md");
  // Work an earlier version's pull took out and could not put back.
  write_file(worktree("alice") / "f.md", "local edit\n");
  write_file(worktree("alice") / "draft.md", "draft\n");
  keep_uncommitted_work("alice");

  auto pull = zib({"sync-pull", "--agent", "alice"});
  EXPECT_EQ(pull.status.code_or(-1), 0) << pull.err;
  EXPECT_EQ(pull.err, "") << "a pull leaves kept work to the user";
  EXPECT_EQ(read_file(worktree("alice") / "f.md"), "from elsewhere\n");
  const json kept = status_json()["kept"];
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["agent"], "alice");
  EXPECT_EQ(kept[0]["restore"], "zib restore --agent alice");
  EXPECT_EQ(kept[0]["in_stash_list"], false);
  EXPECT_TRUE(std::regex_match(kept[0]["commit"].get<std::string>(), std::regex("[0-9a-f]{40}"))) << kept.dump();
  EXPECT_TRUE(std::regex_match(kept[0]["taken_at"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  const std::string text = zib({"status"}).out;
  EXPECT_NE(text.find("kept work:            1\n  alice since "), std::string::npos) << text;
  EXPECT_NE(text.find("(restore: zib restore --agent alice)\n"), std::string::npos) << text;

  write_file(worktree("alice") / "f.md", "newer, not committed\n");
  auto refused = zib({"restore", "--agent", "alice"});
  EXPECT_EQ(refused.status.code_or(-1), 1);
  expect_one_error_line(refused,
                        "zib: " + kept[0]["entry"].get<std::string>() + " not restored: files in the way: f.md;");
  EXPECT_EQ(read_file(worktree("alice") / "f.md"), "newer, not committed\n");
  EXPECT_FALSE(fs::exists(worktree("alice") / "draft.md"));

  auto committed = zib({"commit", "--agent", "alice", "-m", "newer", "f.md"});
  ASSERT_EQ(committed.status.code_or(-1), 0) << committed.err;
  auto restored = zib({"restore", "--agent", "alice"});
  EXPECT_EQ(restored.status.code_or(-1), 0) << restored.err;
  EXPECT_NE(restored.out.find("with conflicts in f.md: resolve the markers, then commit"), std::string::npos)
      << restored.out;
  const std::string merged = read_file(worktree("alice") / "f.md");
  EXPECT_NE(merged.find("local edit"), std::string::npos) << merged;
  EXPECT_NE(merged.find("newer, not committed"), std::string::npos) << merged;
  EXPECT_EQ(read_file(worktree("alice") / "draft.md"), "draft\n");
  EXPECT_TRUE(status_json()["kept"].empty());

  auto none = zib({"restore", "--agent", "alice"});
  EXPECT_EQ(none.status.code_or(-1), 0);
  EXPECT_EQ(none.out, "agent alice has no kept work\n");
}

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
