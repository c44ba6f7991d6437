// zib commit as a user runs it: on a slow machine, from a folder that is no repository, in a store
// that is due for packing, with its git killed half-way, naming a folder that is a git repository
// of its own, and naming a file the worktree ignores.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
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

// Hosts run zib from project folders that need not be repositories, or whose repository has no
// commit yet. git is there and answers: the stamp has the lines it can have, and nothing says
// that git is unavailable.
TEST_F(Cli, CommitFromOutsideAnyRepositoryOrBeforeItsFirstCommitWarnsOfNothing) {
  ASSERT_EQ(zib({"worktree", "--agent", "host"}).status.code_or(-1), 0);
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  const fs::path unborn = tmp.path() / "unborn";
  fs::create_directories(unborn);
  git(unborn, {"init", "-q", "-b", "main"});
  int n = 0;
  for (const fs::path& from : {outside, unborn}) {
    SCOPED_TRACE(from.filename().string());
    const std::string name = "note" + std::to_string(++n) + ".md";
    write_file(worktree("host") / name, "from a host\n");
    auto cmd = zib_command({"commit", "--agent", "host", "-m", "host note", name});
    cmd.cwd = from;
    // Nothing above the test's folder is a repository either.
    cmd.env.push_back({"GIT_CEILING_DIRECTORIES", tmp.path().string()});
    auto r = run_zib(cmd);
    EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string message = git(worktree("host"), {"log", "-1", "--format=%B"});
    EXPECT_TRUE(message.ends_with("\nProject: " + from.filename().string())) << "the stamp's last line:\n" << message;
  }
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

// The command line of a running process, its arguments joined by spaces; empty once it is gone.
std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The real git, killed with SIGKILL (as the OOM killer does) while it waits in a slow step: a
// clean filter of the seed's that stalls, once, inside the one git the row names. Such a git has
// an empty standard error, as one that finds nothing to commit, and leaves its index locks
// behind. The commit is not made, zib says so, and the next commit finds no lock in its way.
TEST_F(Cli, RealGitKilledMidCommitIsNotReportedMadeAndLeavesNoLockBehind) {
  if (!fs::exists("/proc/self/cmdline")) GTEST_SKIP() << "finding git's process needs /proc";
  struct Row {
    const char* name;
    const char* step;       // the git subcommand the filter stalls in
    const char* condition;  // and when, within that git
    const char* error;
  };
  const std::vector<Row> rows = {
      // `commit --only` reads the file again into the temporary index of the named files, with
      // the real index locked and written already: git leaves both locks.
      {"killed while the commit builds its index", "commit", "[ -e \"$gitdir/next-index-$PPID.lock\" ]",
       "zib: git failed: git commit killed by signal 9; the commit was not made"},
      {"killed while the add reads the file", "add", "true", "zib: git failed: git killed by signal 9"},
  };
  const fs::path seed = home / "psyches" / "tracked" / "seed";
  const fs::path filter = tmp.path() / "stalling-filter";
  const fs::path armed = tmp.path() / "armed";
  const fs::path marker = tmp.path() / "stalled-git";
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "killed" + std::to_string(++n);
    ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
    const fs::path git_dir = seed / "worktrees" / id;
    // The filter gives none of zib's pipes to what it leaves running, and stalls until its git
    // is gone.
    std::string script = R"sh(#!/bin/sh
exec 2>/dev/null
gitdir=GITDIR
case " $(tr '\000' ' ' < /proc/$PPID/cmdline)" in
  *" STEP "*) if CONDITION && rm ARMED; then
    echo $PPID > MARKER
    n=0; while kill -0 $PPID && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done
  fi ;;
esac
exec cat
)sh";
    for (const auto& [word, value] : std::vector<std::pair<std::string, std::string>>{
             {"GITDIR", test::sh_quote(git_dir.string())},
             {"STEP", row.step},
             {"CONDITION", row.condition},
             {"ARMED", test::sh_quote(armed.string())},
             {"MARKER", test::sh_quote(marker.string())}}) {
      script.replace(script.find(word), word.size(), value);
    }
    write_file(filter, script);
    fs::permissions(filter, fs::perms::owner_all);
    git(seed, {"config", "filter.stall.clean", filter.string()});
    fs::create_directories(seed / "info");
    write_file(seed / "info" / "attributes", "note.md filter=stall\n");
    write_file(armed, "");
    fs::remove(marker);
    write_file(worktree(id) / "note.md", "the agent's note\n");
    const std::string before = git(worktree(id), {"rev-parse", "HEAD"});

    auto commit = std::async(std::launch::async, [&] { return zib({"commit", "--agent", id, "-m", "note", "note.md"}); });
    pid_t stalled = 0;
    for (int i = 0; i < 1500 && !stalled; ++i) {
      if (commit.wait_for(20ms) == std::future_status::ready) break;
      std::ifstream in(marker);
      long pid = 0;
      if (in >> pid) stalled = static_cast<pid_t>(pid);
    }
    ASSERT_NE(stalled, 0) << "git never reached the stalling filter";
    const std::string stalled_git = command_line(stalled);
    ASSERT_NE(stalled_git.find(std::string(" ") + row.step + " "), std::string::npos)
        << "the filter's parent is no git of the row: " << stalled_git;
    ASSERT_EQ(::kill(stalled, SIGKILL), 0);
    auto r = commit.get();

    EXPECT_EQ(r.status.code_or(-1), 1) << r.out << r.err;
    expect_one_error_line(r, row.error);
    EXPECT_EQ(git(worktree(id), {"rev-parse", "HEAD"}), before) << "the branch moved";
    for (const auto& entry : fs::directory_iterator(git_dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name == "index.lock" || name.starts_with("next-index-")) << "left behind: " << name;
    }

    auto again = zib({"commit", "--agent", id, "-m", "note", "note.md"});
    EXPECT_EQ(again.status.code_or(-1), 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(git(worktree(id), {"show", "HEAD:note.md"}), "the agent's note");
    EXPECT_EQ(git(worktree(id), {"rev-parse", "HEAD^"}), before);
  }
}

}  // namespace
}  // namespace dwx::test_cli
