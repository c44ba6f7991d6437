// A payload commit of many names takes git's plumbing instead of `git add` and `git commit
// --only` of pathspecs; it must do what they do. Each row runs twice, on twin worktrees that
// hold the same files: naming its own paths alone (few names, pathspecs) and with enough
// unchanged files named beside them to cross `kNamesForPlumbing`. Outcome, failure text,
// commit, message, index and status must be the same, and each row also says what it expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helpers/git_test_tools.h"
#include "helpers/sync_fixtures.h"
#include "dwx/commit.h"
#include "dwx/platform/env.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/tracked.h"

namespace dwx {
namespace {
namespace fs = std::filesystem;
using test::git_ok;
using test::RecordingGit;
using test::write_file;

// What a row expects of the route the many names take.
enum class Route {
  Plumbing,   // update-index and commit-tree, neither `git add` nor `git commit`
  Pathspecs,  // a name whose handling git words itself: `git add` as for few names
  None,       // refused before any git that adds or commits
};

struct Row {
  const char* name;
  std::function<void(const fs::path& wt)> setup;  // on each twin, after the base commit
  std::vector<std::string> named;
  Route route;
  std::optional<std::string> fails_with;  // a part of the failure text
  std::string committed = {};             // "<status>\t<path>" lines of the commit; empty: no commit
  std::string staged_after = {};          // what `git diff --cached --name-only` shows after
  std::string message = "many names";
};

// What a worktree looks like to git after a commit, less what the padding adds.
struct Seen {
  bool ok = false;
  std::string failure;
  std::string head, tree, message, index, status;
};

// A listing of the tree or index less the padding's lines, which are the same in both twins
// unless the whole tree differs (then the padding's absence shows).
std::string without_padding(const std::string& listing) {
  std::string kept;
  std::size_t padding = 0;
  for (const auto& line : test::lines_of(listing)) {
    if (line.find("\tpad/") != std::string::npos) {
      ++padding;
    } else {
      kept += line + "\n";
    }
  }
  return kept + std::to_string(padding) + " padding files\n";
}

struct ManyNames : ::testing::Test {
  platform::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path project = tmp.path() / "app";
  test::ScopedEnv user_home{"HOME", tmp.path().string()};
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  test::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", tmp.path().parent_path().string()};
  test::ScopedEnv machine{"COMPUTERNAME", "HOST"};
  test::HomeEnvGuard dwx_home{home};
  fs::path before = fs::current_path();
  std::vector<std::string> padding;

  void SetUp() override {
    // Both twins stamp from this project, so their messages can be compared whole.
    fs::create_directories(project);
    git_ok(project, {"init", "-q", "-b", "main"});
    git_ok(project, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m",
                     "host project"});
    fs::current_path(project);
    for (std::size_t i = 0; i < kNamesForPlumbing; ++i) padding.push_back("pad/p" + std::to_string(i) + ".md");
  }
  void TearDown() override { fs::current_path(before); }

  // A worktree whose branch holds the padding, the ignore rules and a few files of the agent's,
  // committed by git itself.
  fs::path twin(const std::string& id) {
    auto wt = ensure_agent_worktree(id);
    if (!wt) throw std::runtime_error("worktree: " + wt.error().diagnostic());
    for (const auto& p : padding) write_file(*wt / p, p + "\n");
    write_file(*wt / ".gitignore", "*.tmp\ncache/\n");
    for (const char* f : {"base.md", "notes/gone.md", "notes/kept.md", "old/x.md", "old/deep/y.md"}) {
      write_file(*wt / f, std::string(f) + "\n");
    }
    git_ok(*wt, {"add", "-A"});
    git_ok(*wt, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "-m", "base"});
    return *wt;
  }

  Seen commit(const std::string& id, const fs::path& wt, const std::vector<std::string>& names,
              const std::string& message) {
    Seen seen;
    auto r = commit_agent_payload(id, names, message);
    seen.ok = r.has_value();
    if (!r) seen.failure = r.error().text();
    seen.head = git_ok(wt, {"rev-parse", "HEAD"});
    seen.tree = without_padding(git_ok(wt, {"ls-tree", "-r", "HEAD"}));
    seen.message = git_ok(wt, {"log", "-1", "--format=%B"});
    seen.index = without_padding(git_ok(wt, {"ls-files", "-s"}));
    seen.status = git_ok(wt, {"status", "--porcelain", "--untracked-files=all"});
    return seen;
  }
};

std::vector<std::string> subcommands(const RecordingGit& recording) {
  std::vector<std::string> out;
  for (const auto& call : recording.calls()) out.push_back(RecordingGit::subcommand(call));
  return out;
}

bool ran(const std::vector<std::string>& subs, const char* sub) {
  return std::find(subs.begin(), subs.end(), sub) != subs.end();
}

TEST_F(ManyNames, PlumbingCommitsWhatPathspecsCommit) {
  const auto write = [](std::vector<std::string> files) {
    return [files](const fs::path& wt) {
      for (const auto& f : files) write_file(wt / f, "new " + f + "\n");
    };
  };
  const std::vector<Row> rows = {
      {"a name neither on disk nor in the head fails in git's words, committing and staging nothing",
       write({"fresh.md"}),
       {"fresh.md", "missing.md", "also-missing.md"},
       Route::None,
       "fatal: pathspec 'missing.md' did not match any files"},
      {"a name the head holds as it is: committed already, no commit",
       nullptr,
       {"base.md"},
       Route::Plumbing,
       std::nullopt},
      {"a folder: its files, changed, new and deleted, but not its ignored ones",
       [](const fs::path& wt) {
         write_file(wt / "notes/kept.md", "changed\n");
         write_file(wt / "notes/new.md", "new\n");
         write_file(wt / "notes/sub/deeper.md", "deeper\n");
         write_file(wt / "notes/hidden.tmp", "ignored\n");
         fs::remove(wt / "notes/gone.md");
       },
       {"notes"},
       Route::Plumbing,
       std::nullopt,
       "D\tnotes/gone.md\nM\tnotes/kept.md\nA\tnotes/new.md\nA\tnotes/sub/deeper.md",
       "",
       "folder"},
      {"a folder that is a repository of its own fails in the not-stored line",
       [](const fs::path& wt) {
         write_file(wt / "research/findings.md", "found\n");
         git_ok(wt / "research", {"init", "-q"});
         write_file(wt / "plain.md", "plain\n");
       },
       {"plain.md", "research"},
       Route::None,
       not_stored_line("research")},
      {"a named ignored file is committed",
       write({"scratch.tmp", "cache/big.tmp"}),
       {"scratch.tmp", "cache/big.tmp"},
       Route::Plumbing,
       std::nullopt,
       "A\tcache/big.tmp\nA\tscratch.tmp"},
      {"a file staged by hand stays staged and out of the commit",
       [](const fs::path& wt) {
         write_file(wt / "hand.md", "by hand\n");
         git_ok(wt, {"add", "hand.md"});
         write_file(wt / "b.md", "b\n");
       },
       {"b.md"},
       Route::Plumbing,
       std::nullopt,
       "A\tb.md",
       "hand.md"},
      {"an unresolved conflict elsewhere in the index stays there",
       [](const fs::path& wt) {
         const std::string blob = git_ok(wt, {"rev-parse", "HEAD:base.md"});
         platform::Command cmd;
         cmd.program = "git";
         cmd.args = {"-C", wt.string(), "update-index", "--index-info"};
         cmd.input = "0 0000000000000000000000000000000000000000\tbase.md\n100644 " + blob + " 1\tbase.md\n100644 " +
                     blob + " 2\tbase.md\n100644 " + blob + " 3\tbase.md\n";
         auto done = platform::run(cmd, std::chrono::seconds(60));
         ASSERT_TRUE(done && done->status.success());
         write_file(wt / "b.md", "b\n");
       },
       {"b.md"},
       Route::Plumbing,
       std::nullopt,
       "A\tb.md",
       "base.md"},
      {"a named file the head holds and the disk no longer does is deleted",
       [](const fs::path& wt) { fs::remove(wt / "base.md"); },
       {"base.md"},
       Route::Plumbing,
       std::nullopt,
       "D\tbase.md"},
      {"a named folder the disk no longer holds is deleted with all its files",
       [](const fs::path& wt) { fs::remove_all(wt / "old"); },
       {"old"},
       Route::Plumbing,
       std::nullopt,
       "D\told/deep/y.md\nD\told/x.md"},
      {"names spelt with . and .. are the files they name",
       write({"dot.md", "up.md"}),
       {"./dot.md", "nowhere/../up.md"},
       Route::Plumbing,
       std::nullopt,
       "A\tdot.md\nA\tup.md"},
      {"names like an option or a pattern name only themselves",
       write({"-A", "*.md", ":x", "bystander.md"}),
       {"-A", "*.md", ":x"},
       Route::Plumbing,
       std::nullopt,
       "A\t*.md\nA\t-A\nA\t:x"},
      {"a message's blank lines, trailing blanks and carriage returns are cleaned as git commit cleans them",
       write({"m.md"}),
       {"m.md"},
       Route::Plumbing,
       std::nullopt,
       "A\tm.md",
       "",
       "\n\n  \nsubject  \r\n\n\n\nbody\t\nline \r\n\n"},
      {"a folder the ignore rules hide fails as git add refuses it, though it holds a file of the head's",
       [](const fs::path& wt) {
         write_file(wt / "cache/a.md", "kept though ignored\n");
         git_ok(wt, {"add", "-f", "cache/a.md"});
         git_ok(wt, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "-m", "forced"});
         write_file(wt / "cache/a.md", "changed\n");
       },
       {"cache"},
       Route::Pathspecs,
       "The following paths are ignored by one of your .gitignore files",
       "",
       // git add refuses the folder after staging what it holds of the index's.
       "cache/a.md"},
      {"a folder holding only ignored files fails as git commit finds nothing in it",
       write({"scratch/only.tmp"}),
       {"scratch"},
       Route::Pathspecs,
       "did not match any file(s) known to git"},
  };

  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string few_id = "few" + std::to_string(++n), many_id = "many" + std::to_string(n);
    const fs::path few_wt = twin(few_id), many_wt = twin(many_id);
    if (row.setup) {
      row.setup(few_wt);
      row.setup(many_wt);
    }
    if (HasFatalFailure()) return;
    const std::string few_base = git_ok(few_wt, {"rev-parse", "HEAD"}), base = git_ok(many_wt, {"rev-parse", "HEAD"});

    RecordingGit recording(tmp.path());
    const Seen few = commit(few_id, few_wt, row.named, row.message);
    const auto few_calls = subcommands(recording);
    recording.clear();
    std::vector<std::string> many_names = row.named;
    many_names.insert(many_names.end(), padding.begin(), padding.end());
    const Seen many = commit(many_id, many_wt, many_names, row.message);
    const auto many_calls = subcommands(recording);

    // The two routes agree.
    EXPECT_EQ(many.ok, few.ok) << many.failure << few.failure;
    EXPECT_EQ(many.failure, few.failure);
    EXPECT_EQ(many.tree, few.tree);
    EXPECT_EQ(many.message, few.message);
    EXPECT_EQ(many.index, few.index);
    EXPECT_EQ(many.status, few.status);
    EXPECT_EQ(many.head == base, few.head == few_base) << "one route made a commit, the other not";
    // Each took the route the row is about.
    if (row.route != Route::None) {
      EXPECT_TRUE(ran(few_calls, "add")) << "few names: git add of pathspecs";
    }
    EXPECT_EQ(ran(many_calls, "commit-tree"), row.route == Route::Plumbing && !row.committed.empty());
    EXPECT_EQ(ran(many_calls, "add"), row.route == Route::Pathspecs);
    EXPECT_FALSE(ran(many_calls, "commit") && row.route == Route::Plumbing);
    // And what the row expects of them.
    if (row.fails_with) {
      EXPECT_FALSE(many.ok);
      EXPECT_NE(many.failure.find(*row.fails_with), std::string::npos) << many.failure;
      EXPECT_EQ(many.head, base);
    } else {
      EXPECT_TRUE(many.ok) << many.failure;
    }
    if (row.committed.empty()) {
      EXPECT_EQ(many.head, base) << "a commit was made";
    } else {
      EXPECT_EQ(git_ok(many_wt, {"rev-parse", "HEAD^"}), base);
      EXPECT_EQ(git_ok(many_wt, {"diff-tree", "-r", "--name-status", "--no-commit-id", "HEAD"}), row.committed);
    }
    EXPECT_EQ(git_ok(many_wt, {"diff", "--cached", "--name-only"}), row.staged_after);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home / "psyches" / "tracked" / "seed" / "worktrees" / many_id)) {
      if (e.path().filename().string().starts_with("dwx-commit-")) left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "a scratch index was left behind";
  }
}

// The plumbing's commit lands when the branch moves. A git cut off there at its limit is judged
// by the branch, as a `git commit` is; and a branch that something else moved since the commit
// was built is not moved back: the commit fails, and what moved it stays.
TEST_F(ManyNames, FakeGitCutOffOrOvertakenAtTheBranchMoveIsJudgedByTheBranch) {
  const std::string real = test::sh_quote(test::real_git_path().string());
  const struct {
    const char* name;
    const char* at_update_ref;  // shell code run in place of the branch's move
    bool made;
    const char* failure;
    bool overtaken = false;
  } rows[] = {
      {"hangs after moving the branch", "\"$real\" \"$@\"; sleep 60; exit 0", true, nullptr},
      {"hangs before moving it", "sleep 60", false, "git commit timed out after 2 s; nothing was committed"},
      {"another process moved the branch first", "\"$real\" -C \"$wt\" update-ref \"refs/heads/$branch\" \"$other\"",
       false, "cannot lock ref", true},
  };
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "cut" + std::to_string(++n);
    const fs::path wt = twin(id);
    const std::string base = git_ok(wt, {"rev-parse", "HEAD"});
    const std::string other = git_ok(wt, {"rev-parse", "HEAD^{tree}"});
    const std::string elsewhere =
        git_ok(wt, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit-tree", "-m", "elsewhere", other});
    write_file(wt / "new.md", "new\n");
    write_file(bin / "git", "#!/bin/sh\nreal=" + real + "\nwt=" + test::sh_quote(wt.string()) + "\nbranch=a-" + id +
                                "\nother=" + elsewhere + "\ncase \" $* \" in *' update-ref '*) " + row.at_update_ref +
                                ";; esac\nexec \"$real\" \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    Tracked<void> r;
    {
      test::ScopedEnv path("PATH", bin.string() + ":" + platform::get_env("PATH").value_or(""));
      r = commit_in_worktree(wt, "a-" + id, {"new.md"}, "cut", std::chrono::seconds(2), NamedCommitRoute::Plumbing);
    }
    const std::string head = git_ok(wt, {"rev-parse", "HEAD"});
    if (row.made) {
      EXPECT_TRUE(r) << r.error().diagnostic();
      EXPECT_EQ(git_ok(wt, {"rev-parse", "HEAD^"}), base);
      EXPECT_EQ(git_ok(wt, {"show", "HEAD:new.md"}), "new");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(row.failure), std::string::npos) << r.error().text();
      EXPECT_EQ(head, row.overtaken ? elsewhere : base) << "the branch moved to " << head;
    }
    // A git cut off leaves no lock in the way of the next commit.
    auto again =
        commit_in_worktree(wt, "a-" + id, {"new.md"}, "again", std::chrono::seconds(20), NamedCommitRoute::Plumbing);
    EXPECT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(git_ok(wt, {"show", "HEAD:new.md"}), "new");
  }
}

}  // namespace
}  // namespace dwx
