// zib commit as a user runs it: on a slow machine, and in a store that is due for packing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/cli_fixture.h"
#include "helpers/race_git.h"

namespace dwx::test_cli {
namespace {

using Action = test::DelayingGit::Action;

// A loaded machine makes every git step slow. A second per step is slow, not hung: the commit
// is made, reported made, and its stamp still names the project's branch and head.
TEST_F(Cli, FakeGitTakingASecondPerStepStillCommitsWithAFullStamp) {
  ASSERT_EQ(zib({"worktree", "--agent", "slow"}).status.code_or(-1), 0);
  write_file(worktree("slow") / "note.md", "slow machine\n");
  test::DelayingGit gate(tmp.path());
  path_env = platform::get_env("PATH").value_or(path_env);  // the gate comes first
  for (const char* step : {"* rev-parse *", "* log -1 *", "* add *", "* commit *"}) {
    gate.add_rule(step, Action::sleep(1.0));
  }
  auto r = zib({"commit", "--agent", "slow", "-m", "on a slow machine", "note.md"});
  gate.clear_rules();
  EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(r.err, "") << "no warning: git was slow, not missing";
  const std::string message = git(worktree("slow"), {"log", "-1", "--format=%B"});
  EXPECT_NE(message.find("\nBranch: main\n"), std::string::npos) << message;
  EXPECT_NE(message.find("\nHead-SHA: " + git(project, {"rev-parse", "HEAD"})), std::string::npos) << message;
  EXPECT_EQ(git(worktree("slow"), {"show", "--name-only", "--format=", "HEAD"}), "note.md");
}

// git's own automatic packing detaches and outlives the command that started it, holding the
// store's gc lock. The store packs itself when it is due, and is done when zib returns.
TEST_F(Cli, PackingThatIsDueEndsWithTheCommit) {
  ASSERT_EQ(zib({"worktree", "--agent", "gc"}).status.code_or(-1), 0);
  const fs::path seed = home / "psyches" / "tracked" / "seed";
  // Enough loose objects that one of the 256 object folders holds more than git's share.
  const fs::path blobs = tmp.path() / "blobs";
  fs::create_directories(blobs);
  std::string list;
  for (int i = 0; i < 9000; ++i) {
    const fs::path f = blobs / std::to_string(i);
    write_file(f, "blob " + std::to_string(i) + "\n");
    list += f.string() + "\n";
  }
  platform::Command hash;
  hash.program = "git";
  hash.args = {"--git-dir=" + seed.string(), "hash-object", "-w", "--stdin-paths"};
  hash.input = list;
  auto hashed = platform::run(hash, kLimit);
  ASSERT_TRUE(hashed && hashed->status.success());
  // Reachable, as an agent's notes are: git keeps unreachable objects loose for two weeks.
  std::string entries;
  int i = 0;
  for (auto oid : lines_of(hashed->out)) entries += "100644 blob " + oid + "\t" + std::to_string(i++) + "\n";
  platform::Command tree = hash;
  tree.args = {"--git-dir=" + seed.string(), "mktree"};
  tree.input = entries;
  auto made = platform::run(tree, kLimit);
  ASSERT_TRUE(made && made->status.success());
  const std::string commit = git(seed, {"commit-tree", "-m", "blobs", trim(made->out)});
  git(seed, {"update-ref", "refs/heads/blobs", commit});
  auto loose_in_sample = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(seed / "objects" / "17", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  ASSERT_GT(loose_in_sample(), 27u);

  write_file(worktree("gc") / "note.md", "note\n");
  auto r = zib({"commit", "--agent", "gc", "-m", "note", "note.md"});
  EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_LE(loose_in_sample(), 27u) << "the store was not packed by the time zib returned";
  EXPECT_FALSE(fs::exists(seed / "gc.pid")) << "a gc still runs after zib returned";
  EXPECT_FALSE(fs::exists(seed / "gc.log.lock"));
  EXPECT_EQ(git(seed, {"cat-file", "-t", git(worktree("gc"), {"rev-parse", "HEAD"})}), "commit");
}

}  // namespace
}  // namespace dwx::test_cli
