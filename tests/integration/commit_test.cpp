// zib commit as a user runs it: on a slow machine, in a store that is due for packing, naming a
// folder that is a git repository of its own, and naming a file the worktree ignores.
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

// git adds a folder that is a repository of its own as a gitlink, a pointer to a commit that no
// clone can fetch, and none of its files. Naming it, a path inside it or a folder holding it
// fails in one line, and nothing is committed or staged, not even the other file named.
TEST_F(Cli, CommitOfARepositoryOfItsOwnFailsInOneLineAndCommitsNothing) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  const fs::path wt = worktree("alice");
  for (const char* folder : {"research", "notes/deep"}) {
    fs::create_directories(wt / folder);
    git(wt / folder, {"init", "-q"});
    write_file(wt / folder / "findings.md", "found\n");
    git(wt / folder, {"add", "findings.md"});
    git(wt / folder, {"commit", "-q", "-m", "findings"});
  }
  write_file(wt / "notes" / "plain.md", "plain\n");
  write_file(wt / "other.md", "other\n");
  const struct {
    const char* named;
    const char* folder;  // the one the line names
  } rows[] = {
      {"research/findings.md", "research"},
      {"research", "research"},
      {"research/", "research"},
      {"./research/../research/findings.md", "research"},
      {"notes", "notes/deep"},
      {"notes/deep/findings.md", "notes/deep"},
      {"research/not-yet-written.md", "research"},
  };
  const std::string head = git(wt, {"rev-parse", "HEAD"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.named);
    auto r = zib({"commit", "--agent", "alice", "-m", "x", "other.md", row.named});
    EXPECT_EQ(r.status.code_or(-1), 1);
    EXPECT_EQ(r.err, "zib: git failed: " + std::string(row.folder) + "/ is a git repository of its own: not stored\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(git(wt, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git(wt, {"diff", "--cached", "--name-only"}), "") << "something was staged";
  }
  // The folder beside them is no repository, and commits as it always did.
  auto plain = zib({"commit", "--agent", "alice", "-m", "plain", "other.md", "notes/plain.md"});
  EXPECT_EQ(plain.status.code_or(-1), 0) << plain.err;
  EXPECT_EQ(git(wt, {"ls-tree", "-r", "--name-only", "HEAD"}), "notes/plain.md\nother.md");
}

// A file that the user names is asked for, though the worktree's .gitignore hides it (a clash on
// an ignored file is cleared by committing it). Inside a named folder the ignore rules still
// apply, and a checkpoint, which names nothing, still leaves ignored files out.
TEST_F(Cli, CommitOfANamedIgnoredFileCommitsItAndAFolderKeepsItsIgnoredFilesOut) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  const fs::path wt = worktree("alice");
  commit_file("alice", ".gitignore", "*.tmp\ncache/\n");
  const struct {
    const char* name;
    std::vector<std::string> named;
    std::vector<std::string> written;
    std::string committed;  // the names the commit holds
  } rows[] = {
      {"an ignored file", {"scratch.tmp"}, {"scratch.tmp"}, "scratch.tmp"},
      {"a file in an ignored folder", {"cache/big.dat"}, {"cache/big.dat", "cache/other.dat"}, "cache/big.dat"},
      {"a folder: its ignored file stays out", {"notes"}, {"notes/a.md", "notes/b.tmp"}, "notes/a.md"},
      {"an ignored file and a folder at once",
       {"draft.tmp", "more"},
       {"draft.tmp", "more/c.md", "more/d.tmp"},
       "draft.tmp\nmore/c.md"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& f : row.written) write_file(wt / f, "written " + f + "\n");
    std::vector<std::string> args = {"commit", "--agent", "alice", "-m", row.name};
    args.insert(args.end(), row.named.begin(), row.named.end());
    auto r = zib(args);
    EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(git(wt, {"show", "--name-only", "--format=", "HEAD"}), row.committed);
  }
  write_file(wt / "later.tmp", "later\n");
  auto swept = zib({"checkpoint", "--agent", "alice", "--trigger", "pulse"});
  EXPECT_EQ(swept.status.code_or(-1), 0) << swept.err;
  EXPECT_TRUE(swept.out.starts_with("nothing to checkpoint")) << swept.out;
  EXPECT_EQ(git(wt, {"ls-tree", "-r", "--name-only", "HEAD"}),
            ".gitignore\ncache/big.dat\ndraft.tmp\nmore/c.md\nnotes/a.md\nscratch.tmp");
}

}  // namespace
}  // namespace dwx::test_cli
