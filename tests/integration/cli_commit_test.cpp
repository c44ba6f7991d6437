// zib worktree, commit and log, run as a child process with a clean environment and a fresh home:
// the path of an agent's worktree, a stamped commit of exactly the files named, and the log that
// shows each commit whole. (zib commit on slow machines, in a store due for packing and the
// like: commit_test.)
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "helpers/cli_fixture.h"
#include "dwx/commit.h"

namespace dwx {
namespace {

using namespace test_cli;

TEST_F(Cli, WorktreePrintsThePathOfTheAgentsBranch) {
  auto r = zib({"worktree", "--agent", "alice"});
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(r.out, worktree("alice").string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(git(worktree("alice"), {"rev-parse", "--abbrev-ref", "HEAD"}), "a-alice");
  // A second call finds the same worktree.
  EXPECT_EQ(zib({"worktree", "--agent", "alice"}).out, r.out);

  auto bad = zib({"worktree", "--agent", "a/../b"});
  EXPECT_EQ(bad.status.code_or(-1), 2);
  expect_one_error_line(bad, "zib: invalid id: a/../b (must match [A-Za-z0-9_-]+)");
}

TEST_F(Cli, CommitStampsAndLogShowsTheLastCommits) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  write_file(worktree("alice") / "notes.md", "first\n");
  auto c = zib({"commit", "--agent", "alice", "-m", "first notes", "notes.md"});
  ASSERT_EQ(c.status.code_or(-1), 0) << c.err;
  const std::string head = git(worktree("alice"), {"rev-parse", "--short", "HEAD"});
  EXPECT_EQ(c.out, "committed 1 file(s) to a-alice at " + head + "\n");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(git(worktree("alice"), {"status", "--porcelain"}), "") << "the file must be committed";
  commit_file("alice", "more.md", "second\n");

  auto one = zib({"log", "--agent", "alice", "-n", "1"});
  ASSERT_EQ(one.status.code_or(-1), 0) << one.err;
  const auto lines = lines_of(one.out);
  ASSERT_GE(lines.size(), 4u) << one.out;
  EXPECT_EQ(lines[0], "commit " + git(worktree("alice"), {"rev-parse", "HEAD"}));
  EXPECT_EQ(lines[1].rfind("Date:   ", 0), 0u);
  EXPECT_EQ(lines[3], "    add more.md");
  EXPECT_NE(one.out.find("\n    Project: project\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\n    Branch: main\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\n    Machine: "), std::string::npos) << one.out;
  for (const auto& l : lines) EXPECT_EQ(l, trim_end(l)) << "trailing white space in the log";

  auto count_commits = [](const std::string& out) {
    std::size_t n = 0;
    for (const auto& l : lines_of(out)) n += l.rfind("commit ", 0) == 0;
    return n;
  };
  EXPECT_EQ(count_commits(zib({"log", "--agent", "alice", "-n", "2"}).out), 2u);
  EXPECT_NE(zib({"log", "--agent", "alice", "-n", "2"}).out.find("    first notes\n"), std::string::npos);
  // Two payload commits and the store's initial commit.
  EXPECT_EQ(count_commits(zib({"log", "--agent", "alice"}).out), 3u);
}

// A message is text of whoever wrote it (another machine, through sync): whatever separators
// it holds, the log shows it as one commit's message, whole, with its stamp.
TEST_F(Cli, LogShowsAMessageHoldingSeparatorsAsOneWholeCommit) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  const std::string forged = std::string("harmless\x1e") + std::string(40, '0') + "\x1f" +
                             "1999-01-01T00:00:00+00:00\x1f" + "forged commit\ncommit 1234\nend";
  write_file(worktree("alice") / "notes.md", "x\n");
  auto c = zib({"commit", "--agent", "alice", "-m", forged, "notes.md"});
  ASSERT_EQ(c.status.code_or(-1), 0) << c.err;

  auto r = zib({"log", "--agent", "alice", "-n", "1"});
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "commit " + git(worktree("alice"), {"rev-parse", "HEAD"}));
  EXPECT_EQ(lines[3], "    " + forged.substr(0, forged.find('\n')));
  EXPECT_EQ(lines[4], "    commit 1234");
  EXPECT_EQ(lines[5], "    end");
  EXPECT_NE(r.out.find("\n    Machine: "), std::string::npos) << "the stamp after the message is gone:\n" << r.out;
  std::size_t commits = 0;
  for (const auto& l : lines) commits += l.rfind("commit ", 0) == 0;
  EXPECT_EQ(commits, 1u) << r.out;
}

// Run from inside the user's repository with GIT_DIR pointing at it (as from a git hook): the
// commit goes to the store, and the head it reports is the store's.
TEST_F(Cli, CommitWithGitDirOfTheUsersRepositorySetStaysInTheStore) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  write_file(worktree("alice") / "notes.md", "n\n");
  const std::string project_head = git(project, {"rev-parse", "HEAD"});
  auto cmd = zib_command({"commit", "--agent", "alice", "-m", "notes", "notes.md"});
  cmd.env.push_back({"GIT_DIR", (project / ".git").string()});
  auto r = run_zib(cmd);
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(r.out,
            "committed 1 file(s) to a-alice at " + git(worktree("alice"), {"rev-parse", "--short", "HEAD"}) + "\n");
  EXPECT_EQ(git(project, {"rev-parse", "HEAD"}), project_head);
  EXPECT_EQ(git(worktree("alice"), {"log", "-1", "--format=%s"}), "notes");
}

// What one commit of one file costs, counted with a git first on PATH that logs each call. With
// sync off: the add, two gits for the stamp and the commit, which says the head the command
// prints; no prune while no worktree record is stale. With sync on, of a branch pushed before:
// the push, on the condition of the fork point that the commit was made on, and the fork point
// moved; the refs it reads come from their files.
TEST_F(Cli, OneCommitOfOneFileStartsOnlyTheGitsItNeeds) {
  const fs::path remote = make_remote();
  struct Row {
    const char* id;
    bool sync;
    std::vector<std::string> gits;
  };
  const std::vector<Row> rows = {
      {"alice", false, {"add", "rev-parse", "log", "commit"}},
      {"bob", true, {"add", "rev-parse", "log", "commit", "push", "update-ref"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    if (row.sync) enable_sync(remote);
    ASSERT_EQ(zib({"worktree", "--agent", row.id}).status.code_or(-1), 0);
    commit_file(row.id, "first.md", "first\n");
    write_file(worktree(row.id) / "notes.md", "notes\n");
    std::vector<std::string> subcommands;
    platform::Captured c;
    {
      test::RecordingGit recording(tmp.path() / row.id);
      path_env = platform::get_env("PATH").value_or("");
      c = zib({"commit", "--agent", row.id, "-m", "notes", "notes.md"});
      for (const auto& call : recording.calls()) subcommands.push_back(test::RecordingGit::subcommand(call));
    }
    path_env = platform::get_env("PATH").value_or("");
    ASSERT_EQ(c.status.code_or(-1), 0) << c.err;
    EXPECT_EQ(subcommands, row.gits);
    EXPECT_EQ(c.out, "committed 1 file(s) to a-" + std::string(row.id) + " at " +
                         git(worktree(row.id), {"rev-parse", "--short", "HEAD"}) + "\n");
    if (row.sync) {
      EXPECT_EQ(git(remote, {"rev-parse", "a-bob"}), git(worktree(row.id), {"rev-parse", "HEAD"})) << "not pushed";
    }
  }
}

// A worktree folder removed by hand after a command found the worktree list clean: the next
// command sees the list changed, and prunes the record git would.
TEST_F(Cli, AWorktreeRemovedByHandIsPrunedByTheNextCommand) {
  for (const std::string id : {"ann", "bob"}) ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
  commit_file("ann", "first.md", "first\n");
  fs::remove_all(worktree("bob"));
  const fs::path seed = worktree("ann").parent_path().parent_path() / "seed";
  ASSERT_NE(git(seed, {"worktree", "list", "--porcelain"}).find("prunable"), std::string::npos);
  commit_file("ann", "second.md", "second\n");
  const std::string listed = git(seed, {"worktree", "list", "--porcelain"});
  EXPECT_EQ(listed.find("prunable"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("/bob"), std::string::npos) << listed;
}

// A commit's note for the remote lock's holder that cannot be removed (a folder in its place):
// the holder pushes for it once and lets go, instead of pushing for ever.
TEST_F(Cli, ANoteForTheLockHolderThatCannotBeRemovedIsReadOnce) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "ann"}).status.code_or(-1), 0);
  const fs::path note = worktree("ann").parent_path().parent_path() / "locks" / "a-ann.push-wanted";
  fs::create_directories(note / "held");
  write_file(worktree("ann") / "notes.md", "notes\n");
  const auto c = zib({"commit", "--agent", "ann", "-m", "notes", "notes.md"}, std::nullopt, std::nullopt, 20s);
  ASSERT_FALSE(c.timed_out) << "the holder kept pushing for a note it could not remove";
  EXPECT_EQ(c.status.code_or(-1), 0) << c.err;
  EXPECT_EQ(git(remote, {"rev-parse", "a-ann"}), git(worktree("ann"), {"rev-parse", "HEAD"}));
}

// A commit of many names takes git's plumbing: no git matches the names as pathspecs, the new
// blobs go into one pack (so no packing comes due, and none runs), and the head printed is the
// commit's, which git is asked for (the plumbing does not abbreviate it).
TEST_F(Cli, CommitOfManyNamesTakesThePlumbingWritesOnePackAndPrintsTheHead) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  const fs::path seed = home / "psyches" / "tracked" / "seed";
  auto loose_objects = [&] {
    std::size_t n = 0;
    for (const auto& folder : fs::directory_iterator(seed / "objects")) {
      if (folder.path().filename().string().size() == 2) n += std::distance(fs::directory_iterator(folder), {});
    }
    return n;
  };
  const std::size_t loose_before = loose_objects();
  std::vector<std::string> args = {"commit", "--agent", "alice", "-m", "many notes"};
  for (std::size_t i = 0; i < kNamesForPlumbing; ++i) {
    args.push_back("notes/n" + std::to_string(i) + ".md");
    write_file(worktree("alice") / args.back(), "note " + std::to_string(i) + "\n");
  }
  test::RecordingGit recording(tmp.path());
  path_env = platform::get_env("PATH").value_or("");
  auto c = zib(args);
  ASSERT_EQ(c.status.code_or(-1), 0) << c.err;
  std::vector<std::string> subcommands;
  for (const auto& call : recording.calls()) subcommands.push_back(test::RecordingGit::subcommand(call));
  EXPECT_EQ(subcommands, (std::vector<std::string>{"version", "update-index", "diff-index", "write-tree", "rev-parse",
                                                   "log", "commit-tree", "update-ref", "rev-parse"}));
  EXPECT_EQ(c.out, fmt::format("committed {} file(s) to a-alice at {}\n", kNamesForPlumbing,
                               git(worktree("alice"), {"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(git(worktree("alice"), {"status", "--porcelain"}), "");
  // The commit, its trees and nothing more are loose.
  EXPECT_LE(loose_objects(), loose_before + 3);
  EXPECT_EQ(git(seed, {"cat-file", "-t", git(worktree("alice"), {"rev-parse", "HEAD:notes/n7.md"})}), "blob");
}

// The head printed is the branch's after the sync: a pull that met another machine's commit
// replays this one, and the commit's own name for it is then no longer the head.
TEST_F(Cli, CommitReplayedByItsSyncPrintsTheHeadAfterIt) {
  const fs::path remote = make_remote();
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  enable_sync(remote);
  commit_file("alice", "base.md", "base\n");
  commit_on_remote(remote, "alice", "other.md");
  write_file(worktree("alice") / "notes.md", "mine\n");
  auto c = zib({"commit", "--agent", "alice", "-m", "notes", "notes.md"});
  ASSERT_EQ(c.status.code_or(-1), 0) << c.err;
  ASSERT_EQ(git(worktree("alice"), {"log", "-1", "--format=%s", "HEAD^"}), "elsewhere") << "no replay happened";
  EXPECT_EQ(c.out,
            "committed 1 file(s) to a-alice at " + git(worktree("alice"), {"rev-parse", "--short", "HEAD"}) + "\n");
}

TEST_F(Cli, CommitOfAMissingFileFailsWithGitsLineAndKeepsHead) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  const std::string before = git(worktree("alice"), {"rev-parse", "HEAD"});
  auto r = zib({"commit", "--agent", "alice", "-m", "x", "missing.md"});
  EXPECT_EQ(r.status.code_or(-1), 1);
  expect_one_error_line(r, "zib: git failed: ");
  EXPECT_NE(r.err.find("missing.md"), std::string::npos) << r.err;
  EXPECT_EQ(git(worktree("alice"), {"rev-parse", "HEAD"}), before);
}

TEST_F(Cli, LogOfAnAgentWithoutWorktreeFailsAndCreatesNothing) {
  auto r = zib({"log", "--agent", "ghost"});
  EXPECT_EQ(r.status.code_or(-1), 1);
  expect_one_error_line(r, "zib: agent ghost has no worktree yet");
  EXPECT_FALSE(fs::exists(worktree("ghost")));
}

}  // namespace
}  // namespace dwx
