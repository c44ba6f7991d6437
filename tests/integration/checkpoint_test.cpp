// zib checkpoint: everything git shows in an agent's worktree, committed without naming a file,
// at one of the agent's moments; what it takes, what it leaves, what it refuses, and a file the
// agent keeps rewriting while it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helpers/cli_fixture.h"
#include "helpers/race_git.h"

namespace dwx {
namespace {

using namespace test_cli;
using namespace std::chrono_literals;
using Action = test::DelayingGit::Action;

class Checkpoint : public Cli {
 protected:
  // An agent whose branch holds `kept.md`, `gone.md` and a .gitignore of "*.log".
  fs::path agent_with_history(const std::string& id) {
    EXPECT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
    const fs::path wt = worktree(id);
    write_file(wt / "kept.md", "kept\n");
    write_file(wt / "gone.md", "gone\n");
    write_file(wt / ".gitignore", "*.log\n");
    auto r = zib({"commit", "--agent", id, "-m", "base", "kept.md", "gone.md", ".gitignore"});
    EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
    return wt;
  }
  int commits(const std::string& id) { return std::stoi(git(worktree(id), {"rev-list", "--count", "HEAD"})); }
  std::string last_message(const std::string& id) { return git(worktree(id), {"log", "-1", "--format=%B"}); }
};

// The four words are taken as they are, and nothing else: another word fails as bad usage with
// the fixed message, and touches nothing (not even the agent's worktree).
TEST_F(Checkpoint, TriggerWordsAreTheFourExactly) {
  const fs::path wt = agent_with_history("alice");
  for (const char* word : {"boot", "pulse", "commune", "signoff"}) {
    SCOPED_TRACE(word);
    write_file(wt / (std::string(word) + ".md"), word);
    const int before = commits("alice");
    auto r = zib({"checkpoint", "--agent", "alice", "--trigger", word});
    ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
    EXPECT_EQ(commits("alice"), before + 1);
    const std::string message = last_message("alice");
    EXPECT_TRUE(message.starts_with(std::string(word) + ": checkpoint of 1 file(s)\n\nMachine: ")) << message;
    EXPECT_TRUE(message.ends_with(std::string("\nTrigger: ") + word)) << message;
  }
  const struct {
    std::string word;
    std::string said;  // the word as the one line shows it
  } invalid[] = {{"Pulse", "Pulse"},           {"pulse ", "pulse "},     {"", ""},
                 {"boot|pulse", "boot|pulse"}, {"signoff\n", "signoff"}, {" boot", " boot"}};
  for (const auto& c : invalid) {
    SCOPED_TRACE("'" + c.word + "'");
    write_file(wt / "pending.md", "not yet\n");
    const int before = commits("alice");
    for (const char* agent : {"alice", "fresh"}) {
      auto r = zib({"checkpoint", "--agent", agent, "--trigger", c.word});
      EXPECT_EQ(r.status.code_or(-1), 2);
      EXPECT_EQ(r.err, "zib: invalid trigger: " + c.said + " (must be one of boot|pulse|commune|signoff)\n");
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(commits("alice"), before);
    EXPECT_FALSE(fs::exists(worktree("fresh"))) << "a refused word made a worktree";
  }
}

// Changed, new and deleted files are committed; an ignored one stays out, and so does nothing
// else: the next checkpoint finds nothing, says so in one line, exits 0 and makes no commit.
TEST_F(Checkpoint, TakesChangedNewAndDeletedFilesButNotIgnoredOnes) {
  const fs::path wt = agent_with_history("alice");
  write_file(wt / "kept.md", "kept, changed\n");
  write_file(wt / "notes" / "new.md", "new\n");
  fs::remove(wt / "gone.md");
  write_file(wt / "debug.log", "ignored\n");
  const int before = commits("alice");
  auto r = zib({"checkpoint", "--agent", "alice", "--trigger", "pulse", "-m", "after the tests"});
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(r.out, "checkpoint (pulse) of 3 file(s) committed to a-alice at " +
                       git(wt, {"rev-parse", "--short", "HEAD"}) + "\n");
  EXPECT_EQ(commits("alice"), before + 1);
  EXPECT_TRUE(last_message("alice").starts_with("pulse: after the tests\n\n")) << last_message("alice");
  EXPECT_EQ(git(wt, {"show", "--format=", "--name-status", "HEAD"}), "D\tgone.md\nM\tkept.md\nA\tnotes/new.md");
  EXPECT_EQ(git(wt, {"status", "--porcelain", "--ignored"}), "!! debug.log");

  auto again = zib({"checkpoint", "--agent", "alice", "--trigger", "pulse"});
  EXPECT_EQ(again.status.code_or(-1), 0) << again.err;
  EXPECT_EQ(again.out, "nothing to checkpoint: agent alice's worktree holds nothing its branch lacks\n");
  EXPECT_EQ(commits("alice"), before + 1);
}

// A folder that is a git repository of its own would go in as a gitlink, a pointer to a commit
// that no clone can fetch, and none of its files. The checkpoint leaves it out, says so in one
// line, and commits the rest; a gitlink the index already holds leaves the branch.
TEST_F(Checkpoint, AFolderThatIsARepositoryOfItsOwnIsLeftOutWithOneLineAndTheRestCommitted) {
  const struct {
    const char* name;
    const char* folder;
    bool with_commit;     // the folder's repository has a commit (git adds one without a commit not at all)
    const char* indexed;  // "": untracked; "staged": added by hand; "committed": on the branch already
  } rows[] = {
      {"untracked, with a commit", "research", true, ""},
      {"untracked, without a commit", "research", false, ""},
      {"in a subfolder", "notes/deep", true, ""},
      {"staged by hand as a gitlink", "research", true, "staged"},
      {"a gitlink on the branch from an earlier version, its repository moved on", "research", true, "committed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home);
    const fs::path wt = agent_with_history("alice");
    const fs::path nested = wt / row.folder;
    fs::create_directories(nested);
    git(nested, {"init", "-q"});
    write_file(nested / "findings.md", "found\n");
    if (row.with_commit) {
      git(nested, {"add", "findings.md"});
      git(nested, {"commit", "-q", "-m", "findings"});
    }
    if (std::string(row.indexed) != "") {
      git(wt, {"add", row.folder});
      ASSERT_NE(git(wt, {"ls-files", "-s", row.folder}).find("160000"), std::string::npos);
    }
    if (std::string(row.indexed) == "committed") {
      git(wt, {"commit", "-q", "-m", "an earlier version's gitlink"});
      write_file(nested / "more.md", "more\n");
      git(nested, {"add", "more.md"});
      git(nested, {"commit", "-q", "-m", "more"});
    }
    write_file(wt / "new.md", "new\n");
    const int before = commits("alice");

    auto r = zib({"checkpoint", "--agent", "alice", "--trigger", "pulse"});
    ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
    EXPECT_EQ(r.err, "zib: warning: " + std::string(row.folder) + "/ is a git repository of its own: not stored\n");
    EXPECT_TRUE(r.out.starts_with("checkpoint (pulse) of ")) << r.out;
    EXPECT_EQ(commits("alice"), before + 1);
    EXPECT_EQ(git(wt, {"show", "HEAD:new.md"}), "new");
    const std::string tree = git(wt, {"ls-tree", "-r", "HEAD"});
    EXPECT_EQ(tree.find("160000"), std::string::npos) << tree;
    EXPECT_EQ(tree.find(row.folder), std::string::npos) << tree;
    EXPECT_EQ(git(wt, {"ls-files", "-s", row.folder}), "") << "the index still points at the repository";
    EXPECT_EQ(read_file(nested / "findings.md"), "found\n") << "the repository's files were touched";

    // The next checkpoint says it again, and finds nothing else.
    auto again = zib({"checkpoint", "--agent", "alice", "--trigger", "pulse"});
    EXPECT_EQ(again.status.code_or(-1), 0) << again.err;
    EXPECT_EQ(again.err, r.err);
    EXPECT_TRUE(again.out.starts_with("nothing to checkpoint")) << again.out;
    EXPECT_EQ(commits("alice"), before + 1);
  }
}

// While a merge has left files unresolved, a sweep would commit the conflict markers (or one
// side's bytes of a binary): the checkpoint refuses in one line and commits nothing.
TEST_F(Checkpoint, RefusesWhileTheIndexHoldsUnresolvedConflicts) {
  const fs::path wt = agent_with_history("alice");
  // As a merge leaves it: no entry of its own, one for each side and their base.
  std::string entries = "0 0000000000000000000000000000000000000000\tkept.md\n";
  for (int stage = 1; stage <= 3; ++stage) {
    write_file(tmp.path() / "side", "side " + std::to_string(stage) + "\n");
    const std::string blob = git(wt, {"hash-object", "-w", (tmp.path() / "side").string()});
    entries += "100644 " + blob + " " + std::to_string(stage) + "\tkept.md\n";
  }
  platform::Command update;
  update.program = "git";
  update.args = {"-C", wt.string(), "update-index", "--index-info"};
  update.env = clean_env();
  update.input = entries;
  auto updated = platform::run(update, kLimit);
  ASSERT_TRUE(updated && updated->status.success()) << (updated ? updated->err : "git did not run");
  ASSERT_NE(git(wt, {"ls-files", "--unmerged"}), "");
  write_file(wt / "other.md", "would be swept in\n");
  const int before = commits("alice");
  auto r = zib({"checkpoint", "--agent", "alice", "--trigger", "commune"});
  EXPECT_EQ(r.status.code_or(-1), 1);
  expect_one_error_line(r, "zib: git failed: " + wt.string() + " holds unresolved conflicts in 1 file(s)");
  EXPECT_EQ(commits("alice"), before);
  EXPECT_EQ(git(wt, {"status", "--porcelain", "--", "other.md"}), "?? other.md") << "nothing was staged";
}

// A checkpoint and a payload commit of the same agent at once, each overtaken by the other at
// the step where it holds the agent's lock: both exit 0, and every file the agent wrote is on the
// branch as it wrote it. A payload commit whose named file the checkpoint took first finds it
// committed, and says so, rather than failing with "nothing to commit".
TEST_F(Checkpoint, RaceWithAPayloadCommitOfTheSameAgentLosesNothing) {
  const struct {
    const char* name;
    const char* held;  // the step held back, of the one that goes first
    bool checkpoint_first;
  } rows[] = {
      {"FakeGitHoldsTheCheckpointsAddWhileACommitWaits", "* add --all *", true},
      {"FakeGitHoldsTheCommitsCommitWhileACheckpointWaits", "* commit --allow-empty-message *", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home);
    const fs::path wt = agent_with_history("alice");
    write_file(wt / "notes.md", "named\n");
    write_file(wt / "extra.md", "swept\n");
    test::DelayingGit gate(tmp.path() / row.name);
    const std::string plain_path = path_env;
    path_env = platform::get_env("PATH").value_or(path_env);
    const fs::path marker = tmp.path() / (std::string(row.name) + ".held");
    gate.add_rule(row.held, Action::sleep(2).mark(marker).once());
    const std::vector<std::string> checkpoint = {"checkpoint", "--agent", "alice", "--trigger", "commune"};
    const std::vector<std::string> commit = {"commit", "--agent", "alice", "-m", "named", "notes.md"};
    auto first = std::async(std::launch::async, [&] { return zib(row.checkpoint_first ? checkpoint : commit); });
    ASSERT_TRUE(test::DelayingGit::wait_reached(marker, 30s));
    auto second = zib(row.checkpoint_first ? commit : checkpoint);
    auto first_done = first.get();
    path_env = plain_path;
    EXPECT_EQ(first_done.status.code_or(-1), 0) << first_done.err;
    EXPECT_EQ(second.status.code_or(-1), 0) << second.err;
    const auto& commit_run = row.checkpoint_first ? second : first_done;
    EXPECT_TRUE(commit_run.out.starts_with("committed 1 file(s) to a-alice at ")) << commit_run.out;
    EXPECT_EQ(git(wt, {"show", "HEAD:notes.md"}), "named");
    EXPECT_EQ(git(wt, {"show", "HEAD:extra.md"}), "swept");
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "") << "a file was left out";
  }
}

// An agent that writes its file in a loop, each version to a temporary file renamed into place:
// the checkpoint commits one whole version it wrote, and never writes the file itself (after
// the agent stops, the file is the agent's last rename, by inode and by content).
TEST_F(Checkpoint, AnAgentWritingInALoopKeepsItsFileAndTheCommitHoldsOneWholeVersion) {
  const fs::path wt = agent_with_history("alice");
  const fs::path file = wt / "live.md";
  std::atomic<bool> stop{false};
  std::set<std::string> written;
  std::string last;
  ino_t last_inode = 0;
  std::thread agent([&] {
    for (int n = 0; !stop.load(); ++n) {
      // Large enough that a half-read version would show.
      const std::string version = "version " + std::to_string(n) + "\n" + std::string(64 * 1024, 'a' + n % 26) + "\n";
      const fs::path part = wt / ".live.md.part";
      write_file(part, version);
      fs::rename(part, file);
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      written.insert(version);
      last = version;
      last_inode = st.st_ino;
    }
  });
  while (written.size() < 20) std::this_thread::yield();
  auto r = zib({"checkpoint", "--agent", "alice", "--trigger", "pulse"});
  stop = true;
  agent.join();
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  const std::string committed = git(wt, {"show", "HEAD:live.md"}) + "\n";  // git() trims the last line feed
  EXPECT_TRUE(written.contains(committed))
      << "the commit holds no version the agent wrote: " << committed.substr(0, 20);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, last_inode) << "the file is no longer the one the agent renamed into place";
  EXPECT_EQ(read_file(file), last);
}

}  // namespace
}  // namespace dwx
