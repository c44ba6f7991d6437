// The tracked store against real git: the seed repository, agent worktrees and payload
// commits. A recording wrapper in front of the real git shows which git commands ran; a fake
// git injects the failure texts that real git does not give on demand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/env.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/tracked.h"

namespace dwx {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::git_ok;
using test::read_file;
using test::ScopedEnv;
using test::write_file;
using Kind = TrackedError::Kind;

// The id git gives a tree without entries. The bootstrap test expects it both as the argument of
// commit-tree and as the tree of the seed commit.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Compared byte for byte with captured standard error, final line break included; the three
// escaped bytes are the UTF-8 form of an em dash.
constexpr const char* kUnavailableWarning =
    "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned (commune/signoff still functional)\n";

// Reads PATH at the time of the call, so while record_git's override is in place the result begins
// with the wrapper's directory.
std::string original_path() { return platform::get_env("PATH").value_or("/usr/bin:/bin"); }

// The real git executable, found through PATH before any test changes it.
fs::path real_git() {
  std::stringstream dirs(original_path());
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry, as in "/a::/b", means the current directory, hence the ".".
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/git";
}

void make_executable(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// See tracked_error_test.cpp: the body runs in a re-executed copy of this program, so the
// once-only warning flag starts unset whatever ran before.
void expect_true_in_fresh_process(const std::function<bool()>& body) {
  // The threadsafe style is what re-executes the program instead of only forking it. The body's
  // result travels back as the exit status, true as 0 and false as 1, and std::_Exit ends the
  // child without running static destructors or atexit handlers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A fresh home below a temporary directory, with git kept away from the user's own
// configuration and from any repository above the temporary directory.
struct Store : ::testing::Test {
  // The order of the members matters: the paths and guards below are built from tmp, and on
  // destruction the guards put the environment back before the directory goes away.
  platform::TempDir tmp;
  fs::path home = tmp.path() / "home";
  ScopedEnv user_home{"HOME", tmp.path().string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", tmp.path().parent_path().string()};
  // Fixes the host name, so the "Machine: HOST" line of the commit stamps can be compared
  // literally.
  ScopedEnv machine{"COMPUTERNAME", "HOST"};
  test::HomeEnvGuard dwx_home{home};
  fs::path bin = tmp.path() / "bin";
  fs::path log = tmp.path() / "git.log";
  // Empty until a test changes PATH. Tests reset it to get the real git back for their own checks;
  // as the last member it is otherwise the first to be undone.
  std::optional<ScopedEnv> path;

  fs::path tracked() const { return home / "psyches" / "tracked"; }
  fs::path seed() const { return tracked() / "seed"; }
  fs::path worktree(const std::string& id) const { return tracked() / "agents" / id; }

  // Puts a `git` first on PATH that records its arguments, then runs `extra` (shell code
  // that may answer instead of git), then hands over to the real git.
  void record_git(const std::string& extra = {}) {
    // Each argument is closed by \037 and each command by \036, so blanks, line breaks and empty
    // arguments survive in the log. Logging comes before `extra`, so a command that the fake
    // answers itself is recorded too. `extra` must exit to keep the real git from running.
    fs::create_directories(bin);
    write_file(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\037' \"$a\" >> '" + log.string() +
                                "'; done\nprintf '\\036' >> '" + log.string() + "'\n" + extra + "\nexec '" +
                                real_git().string() + "' \"$@\"\n");
    make_executable(bin / "git");
    // Reset `path` before calling record_git again. With the override still in place, real_git()
    // would find the wrapper, and the new script would exec itself without end.
    path.emplace("PATH", bin.string() + ":" + original_path());
  }

  // The git commands recorded since the last call, arguments joined by blanks, with the
  // seed repository's path written as <seed>.
  std::vector<std::string> recorded() {
    // Reading also deletes the log, so the next call sees only later commands. Tests call this
    // right after the operation they examine, which keeps the git commands of their own checks out
    // of the list.
    std::vector<std::string> out;
    if (!fs::exists(log)) return out;
    const std::string text = read_file(log);
    fs::remove(log);
    std::size_t start = 0;
    // The outer loop steps from one \036 to the next, the inner one from \037 to \037 within that
    // record. For "init\037--bare\037\036" the inner loop yields "init" and "--bare", then stops
    // because the next \037, if there is one, lies beyond `end`.
    for (std::size_t end; (end = text.find('\036', start)) != std::string::npos; start = end + 1) {
      std::string line;
      std::size_t a = start;
      for (std::size_t b; (b = text.find('\037', a)) != std::string::npos && b < end; a = b + 1) {
        std::string arg = text.substr(a, b - a);
        // Only an argument that equals the seed path as a whole is replaced; a longer path that
        // contains it stays as it is.
        if (arg == seed().string()) arg = "<seed>";
        line += (line.empty() ? "" : " ") + arg;
      }
      // Every store command carries the options that keep the user's configuration out; the
      // rest of the line is what the test is about.
      std::string prefix;
      for (const auto& o : store_config_options()) prefix += o + " ";
      EXPECT_TRUE(line.starts_with(prefix)) << "a store command without its options: " << line;
      if (line.starts_with(prefix)) line.erase(0, prefix.size());
      out.push_back(line);
    }
    return out;
  }

  // The raw arguments of the recorded commands, for texts with line breaks.
  std::vector<std::vector<std::string>> recorded_args() {
    // Here the store's leading options are not stripped, so callers search the list for the
    // argument they want instead of relying on its position.
    std::vector<std::vector<std::string>> out;
    const std::string text = fs::exists(log) ? read_file(log) : std::string();
    fs::remove(log);
    std::vector<std::string> args;
    std::string arg;
    for (char c : text) {
      if (c == '\037') {
        // Pushed even when empty, so an empty argument keeps its place. std::exchange hands over
        // the text and clears the buffer for the next argument.
        args.push_back(std::exchange(arg, {}));
      } else if (c == '\036') {
        out.push_back(std::exchange(args, {}));
      } else {
        arg += c;
      }
    }
    return out;
  }

  std::string seed_git(const std::vector<std::string>& args) { return git_ok(seed(), args); }
  // Counts every commit reachable from the branch, the seed commit included: a new worktree's
  // branch gives 1, and 2 after one payload.
  int commits_on(const std::string& branch) { return std::stoi(seed_git({"rev-list", "--count", branch})); }

  fs::path ensure(const std::string& id) {
    auto wt = ensure_agent_worktree(id);
    // Throws because ASSERT macros cannot be used in a function that returns a value; GoogleTest
    // reports the exception as a failure of the running test.
    if (!wt) throw std::runtime_error("ensure worktree: " + wt.error().diagnostic());
    return *wt;
  }

  // A worktree whose branch already holds one commit of the agent's: base.md.
  fs::path ensure_with_base(const std::string& id) {
    // With the seed commit below it, base.md's commit gives the branch two commits, so HEAD~1
    // exists for the rebase case and HEAD:base.md for the conflict case.
    const fs::path wt = ensure(id);
    write_file(wt / "base.md", "base\n");
    auto base = commit_agent_payload(id, {"base.md"}, "base");
    if (!base) throw std::runtime_error("base commit: " + base.error().diagnostic());
    return wt;
  }
};

// ---- bootstrap -------------------------------------------------------------------------

TEST_F(Store, FreshHomeYieldsTheSeedRepositoryExactly) {
  record_git();
  auto r = bootstrap_tracked_repo();
  const auto commands = recorded();
  path.reset();
  ASSERT_TRUE(r) << r.error().diagnostic();
  EXPECT_EQ(*r, seed());

  EXPECT_EQ(seed_git({"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(seed_git({"config", "gc.worktreePruneExpire"}), "never");
  EXPECT_EQ(seed_git({"config", "core.autocrlf"}), "false");
  EXPECT_EQ(seed_git({"config", "core.eol"}), "lf");
  EXPECT_EQ(seed_git({"symbolic-ref", "HEAD"}), "refs/heads/main");
  const std::string main = seed_git({"rev-parse", "refs/heads/main"});
  EXPECT_EQ(seed_git({"cat-file", "-t", main}), "commit");
  // The empty tree is stored, so fsck (and a remote that checks what it receives) is content.
  auto fsck = test::git_in_dir(seed(), {"fsck", "--full", "--strict", "--no-progress"});
  EXPECT_TRUE(fsck.status.success() && fsck.out.empty() && fsck.err.empty()) << fsck.out << fsck.err;
  EXPECT_EQ(commits_on("main"), 1);
  EXPECT_EQ(seed_git({"log", "-1", "--format=%T|%P|%an|%ae|%cn|%ce|%B", "main"}),
            std::string(kEmptyTree) +
                "||dwx-bootstrap|dwx-bootstrap@localhost|dwx-bootstrap|"
                "dwx-bootstrap@localhost|init: tracked seed");
  EXPECT_EQ(seed_git({"for-each-ref", "--format=%(refname)"}), "refs/heads/main");

  const std::vector<std::string> expected = {
      "init --bare <seed>",
      "-C <seed> --git-dir=. config gc.worktreePruneExpire never",
      "-C <seed> --git-dir=. config core.autocrlf false",
      "-C <seed> --git-dir=. config core.eol lf",
      "-C <seed> --git-dir=. hash-object -w -t tree --stdin",
      "-C <seed> --git-dir=. -c user.name=dwx-bootstrap -c user.email=dwx-bootstrap@localhost commit-tree " +
          std::string(kEmptyTree) + " -m init: tracked seed",
      "-C <seed> --git-dir=. update-ref refs/heads/main " + main,
      "-C <seed> --git-dir=. symbolic-ref HEAD refs/heads/main",
  };
  EXPECT_EQ(commands, expected);
}

// Opening the store prunes the worktree list when git would find a record to remove, and runs
// no git otherwise: a commit of one file does not pay for every other agent's record.
TEST_F(Store, OpeningTheStorePrunesOnlyWhenGitWouldRemoveARecord) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& seed, const fs::path& agents)> spoil;
    bool prunes;
  };
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const std::vector<Row> rows = {
      {"no worktree", nothing, false},
      {"two live worktrees", nothing, false},
      {"a worktree folder removed by hand", [](auto&, auto& agents) { fs::remove_all(agents / "b"); }, true},
      {"a record without its gitdir", [](auto& seed, auto&) { fs::remove(seed / "worktrees" / "b" / "gitdir"); }, true},
      {"a locked record of a removed folder",
       [](auto& seed, auto& agents) {
         git_ok(seed, {"worktree", "lock", (agents / "b").string()});
         fs::remove_all(agents / "b");
       },
       false},
      {"two records naming one worktree",
       [](auto& seed, auto&) { fs::copy(seed / "worktrees" / "b", seed / "worktrees" / "c"); }, true},
      {"a live worktree whose record has another name",
       [](auto& seed, auto&) {
         git_ok(seed, {"worktree", "add", "-q", "../projects/a", "-b", "p-a", "main"});
       },
       false},
      {"a file among the records", [](auto& seed, auto&) { write_file(seed / "worktrees" / "stray", "x"); }, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A home of its own each: a process prunes a seed once.
    const fs::path at = tmp.path() / ("home-" + std::to_string(++n));
    test::HomeEnvGuard guard{at};
    const fs::path seed = at / "psyches" / "tracked" / "seed", agents = at / "psyches" / "tracked" / "agents";
    ASSERT_TRUE(bootstrap_tracked_repo());
    if (n > 1) {
      for (const std::string id : {"a", "b"})
        git_ok(seed, {"worktree", "add", "-q", "../agents/" + id, "-b", "a-" + id, "main"});
    }
    row.spoil(seed, agents);
    record_git();
    ASSERT_TRUE(bootstrap_tracked_repo());
    path.reset();
    std::size_t prunes = 0;
    for (const auto& command : recorded()) prunes += command.ends_with("worktree prune");
    EXPECT_EQ(prunes, row.prunes ? 1u : 0u);
    const std::string listed = git_ok(seed, {"worktree", "list", "--porcelain"});
    EXPECT_EQ(listed.find("prunable"), std::string::npos) << listed;
  }
}

// Three bootstraps and one ensure all fail, yet the captured text must equal a single warning. It
// is a plain TEST because the body sets up its own home and PATH inside the child process.
TEST(StoreOnce, GitMissingFromPathGivesGitUnavailableAndWarnsOnce) {
  expect_true_in_fresh_process([] {
    platform::TempDir tmp;
    fs::create_directories(tmp.path() / "empty-bin");
    ScopedEnv path{"PATH", (tmp.path() / "empty-bin").string()};
    test::HomeEnvGuard guard{tmp.path() / "home"};
    bool ok = true;
    std::string captured;
    {
      // The capture ends with this block, so the message printed further down goes to the child's
      // real standard error.
      test::StderrCapture err;
      for (int i = 0; i < 3; ++i) {
        auto r = bootstrap_tracked_repo();
        // error() may only be read when there is no value, so !r has to come first in the chain.
        ok = ok && !r && r.error() == TrackedError::git_unavailable();
      }
      auto wt = ensure_agent_worktree("vosky");
      ok = ok && !wt && wt.error() == TrackedError::git_unavailable();
      captured = err.text();
    }
    // The seed directory is there even though git could not be started, so a directory alone does
    // not mean that the repository is set up.
    ok = ok && fs::is_directory(tmp.path() / "home" / "psyches" / "tracked" / "seed");
    if (captured != kUnavailableWarning) {
      std::fprintf(stderr, "standard error held [%s]\n", captured.c_str());
      ok = false;
    }
    return ok;
  });
}

// The path is taken by a regular file, so the error must be Io and not GitUnavailable or
// GitFailed, and the file's text must survive.
TEST_F(Store, FileNamedSeedGivesIoAndStaysAsItWas) {
  write_file(seed(), "not a repository");
  auto r = bootstrap_tracked_repo();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io) << r.error().diagnostic();
  EXPECT_EQ(read_file(seed()), "not a repository");
}

TEST_F(Store, GitGoneAfterSetupStillGivesTheWorktreeSilently) {
  const fs::path wt = ensure("vosky");
  // The directory stays empty, since record_git is not called here. In contrast to the missing git
  // of StoreOnce, the repository and the worktree already exist, so the call can succeed without
  // git.
  fs::create_directories(bin);
  path.emplace("PATH", bin.string());  // no git at all: both prunes fail to start
  test::StderrCapture err;
  auto again = ensure_agent_worktree("vosky");
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(*again, wt);
  EXPECT_EQ(err.text(), "") << "failed prunes print nothing, not even the warning";
}

// ---- worktrees ---------------------------------------------------------------------------

TEST_F(Store, CreatesWorktreesOnTheirOwnBranchesFromMain) {
  auto wt = ensure_agent_worktree("vosky");
  ASSERT_TRUE(wt) << wt.error().diagnostic();
  EXPECT_EQ(*wt, worktree("vosky"));
  EXPECT_TRUE(fs::is_regular_file(*wt / ".git")) << "a worktree's marker is a file";
  EXPECT_EQ(git_ok(*wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-vosky");
  // The new branch starts exactly at main, with no commit of its own yet.
  EXPECT_EQ(git_ok(*wt, {"rev-parse", "HEAD"}), seed_git({"rev-parse", "main"}));
  EXPECT_EQ(git_ok(*wt, {"remote"}), "") << "sync is not switched on";

  // The kind decides both the directory and the branch prefix: agents/vosky is on a-vosky,
  // projects/site on p-site.
  auto project = ensure_worktree(WorktreeKind::Project, "site");
  ASSERT_TRUE(project) << project.error().diagnostic();
  EXPECT_EQ(*project, tracked() / "projects" / "site");
  EXPECT_EQ(git_ok(*project, {"rev-parse", "--abbrev-ref", "HEAD"}), "p-site");
}

// The first opening pruned the seed's list of worktrees; a second in the same process (a command
// opens the store, then the worktree) neither adds nor prunes.
TEST_F(Store, SecondEnsureInOneProcessRunsNoGit) {
  const fs::path wt = ensure("vosky");
  record_git();
  auto again = ensure_agent_worktree("vosky");
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(*again, wt);
  EXPECT_EQ(recorded(), std::vector<std::string>{});
}

TEST_F(Store, DirectoryDeletedByHandIsCheckedOutAgainFromItsBranch) {
  const fs::path wt = ensure("vosky");
  write_file(wt / "notes.md", "kept on the branch\n");
  ASSERT_TRUE(commit_agent_payload("vosky", {"notes.md"}, "notes"));
  fs::remove_all(wt);

  record_git();
  auto again = ensure_agent_worktree("vosky");
  const auto commands = recorded();
  path.reset();
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(*again, wt);
  EXPECT_EQ(read_file(wt / "notes.md"), "kept on the branch\n");
  EXPECT_EQ(git_ok(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-vosky");
  // The add over the stale record prunes for itself, though the process pruned before.
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "-C <seed> --git-dir=. worktree add --no-track ../agents/vosky -b a-vosky main",
                          "-C <seed> --git-dir=. worktree prune",
                          "-C <seed> --git-dir=. worktree add ../agents/vosky a-vosky",
                      }));
}

TEST_F(Store, FakeGitFailureTextsChooseBetweenFallbackAndWorktreeFailed) {
  struct Case {
    const char* text;
    bool fallback;
  };
  const Case cases[] = {
      {"FATAL: A BRANCH NAMED 'A-VOSKY' ALREADY EXISTS.\n", true},
      {"fatal: 'a-vosky' is Already Used By Worktree at '/x'\n", true},
      {"Fatal: Something Else Went Wrong\n", false},
  };
  const fs::path wt = ensure("vosky");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(wt);
    // The first add answers with the case's text; everything else reaches the real git.
    write_file(tmp.path() / "answer.txt", c.text);
    record_git("case \" $* \" in *' -b '*) cat '" + (tmp.path() / "answer.txt").string() + "' >&2; exit 128;; esac");
    auto r = ensure_agent_worktree("vosky");
    const auto commands = recorded();
    path.reset();
    ASSERT_FALSE(commands.empty());
    if (c.fallback) {
      ASSERT_TRUE(r) << r.error().diagnostic();
      EXPECT_EQ(commands.back(), "-C <seed> --git-dir=. worktree add ../agents/vosky a-vosky");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), TrackedError::worktree_failed(c.text)) << "git's text, not lower-cased";
      EXPECT_EQ(commands.back(), "-C <seed> --git-dir=. worktree add --no-track ../agents/vosky -b a-vosky main");
    }
  }
}

TEST_F(Store, NonEmptyDirectoryWithoutMarkerGivesWorktreeFailedAndKeepsItsFiles) {
  // There is content but no .git marker, so the directory is not taken for a worktree. Both adds
  // are refused, and the error carries the text of the second one.
  write_file(worktree("vosky") / "mine.txt", "do not touch\n");
  record_git();
  auto r = ensure_agent_worktree("vosky");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::WorktreeFailed) << r.error().diagnostic();
  EXPECT_NE(r.error().text().find("fatal: "), std::string::npos) << r.error().diagnostic();
  const auto commands = recorded();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "-C <seed> --git-dir=. worktree add ../agents/vosky a-vosky") << "the fallback's text";
  EXPECT_EQ(read_file(worktree("vosky") / "mine.txt"), "do not touch\n");
  EXPECT_FALSE(fs::exists(worktree("vosky") / ".git"));
}

struct LockCase {
  const char* name;
  std::size_t bytes;
  std::chrono::seconds age;
  bool removed;
};

TEST_F(Store, StaleIndexLockRule) {
  // Both conditions must hold: zero bytes and an age above 60 s. Each of the last two rows breaks
  // just one of them. An age of 30 s also leaves room for a slow run before the limit is reached.
  const LockCase cases[] = {
      {"empty, 120 s old", 0, 120s, true},
      {"one byte, 120 s old", 1, 120s, false},
      {"empty, 30 s old", 0, 30s, false},
  };
  // Creates seed/worktrees/vosky, git's private directory for this worktree, which is where the
  // lock on its index lies.
  ensure("vosky");
  const fs::path lock = seed() / "worktrees" / "vosky" / "index.lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(lock, std::string(c.bytes, 'x'));
    // Backdates the file instead of waiting.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - c.age);
    test::StderrCapture err;
    auto r = ensure_agent_worktree("vosky");
    const std::string printed = err.text();
    ASSERT_TRUE(r) << r.error().diagnostic();
    EXPECT_EQ(fs::exists(lock), !c.removed);
    EXPECT_EQ(printed, c.removed ? "tracked: removed stale index.lock at " + lock.string() + " (>60s old, 0 bytes)\n"
                                 : std::string());
    // Clears the lock that the last two rows leave behind; for the first row there is nothing left
    // to remove, which is no error.
    fs::remove(lock);
  }
}

TEST_F(Store, InvalidIdentifierTouchesNothingAndRunsNoGit) {
  record_git();
  // Covers the empty name, a path separator, a step to the parent directory, a blank, a letter
  // outside ASCII (two UTF-8 bytes) and a line break. The error must carry the identifier
  // unchanged.
  for (const std::string id : {"", "a/b", "../x", "a b", "\xC3\xA4", "a\nb"}) {
    SCOPED_TRACE("identifier [" + id + "]");
    EXPECT_EQ(ensure_agent_worktree(id), std::unexpected(TrackedError::invalid_id(id)));
    EXPECT_EQ(ensure_worktree(WorktreeKind::Project, id), std::unexpected(TrackedError::invalid_id(id)));
    EXPECT_EQ(commit_agent_payload(id, {"test.md"}, "m"), std::unexpected(TrackedError::invalid_id(id)));
  }
  EXPECT_FALSE(fs::exists(home)) << "the home directory must not even be created";
  EXPECT_EQ(recorded(), std::vector<std::string>{});
}

// ---- payload commits -----------------------------------------------------------------------

TEST_F(Store, PayloadCommitCarriesMessageBlankLineAndStampUnderTheBootstrapIdentity) {
  // The stamp describes the project the process runs in: give it one we know.
  const fs::path project = tmp.path() / "app";
  fs::create_directories(project);
  git_ok(project, {"init", "-q", "-b", "main"});
  git_ok(project, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m",
                   "project subject"});
  const std::string project_head = git_ok(project, {"rev-parse", "HEAD"});
  // The stamp is taken from the current directory, which is shared by the whole process. It is put
  // back before the first assertion, so a failed check cannot leave later tests inside a directory
  // that is about to be deleted.
  const fs::path before = fs::current_path();
  fs::current_path(project);

  const fs::path wt = ensure("vosky");
  write_file(wt / "test.md", "phase 35 noop\n");
  auto r = commit_agent_payload("vosky", {"test.md"}, "test commit");
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().diagnostic();

  // One seed commit plus one payload; the next check shows that the payload sits directly on main.
  EXPECT_EQ(commits_on("a-vosky"), 2);
  EXPECT_EQ(seed_git({"rev-parse", "a-vosky^"}), seed_git({"rev-parse", "main"}));
  EXPECT_EQ(seed_git({"log", "-1", "--format=%an|%ae|%cn|%ce", "a-vosky"}),
            "dwx-bootstrap|dwx-bootstrap@localhost|dwx-bootstrap|dwx-bootstrap@localhost");
  const std::string raw = seed_git({"cat-file", "commit", "a-vosky"});
  // `cat-file commit` prints the headers, a blank line and the message, so the text after the
  // first double line break is the whole message. Comparing all of it would also show an extra
  // stamp line or one out of order.
  EXPECT_EQ(raw.substr(raw.find("\n\n") + 2), "test commit\n\nMachine: HOST\nProject: app\nBranch: main\nHead-SHA: " +
                                                  project_head + "\nHead-Subject: project subject");
  EXPECT_EQ(seed_git({"show", "a-vosky:test.md"}), "phase 35 noop");
  EXPECT_EQ(git_ok(wt, {"remote"}), "");
}

struct CommitCase {
  const char* name;
  std::function<void(const fs::path& wt)> setup;
  std::vector<std::string> files;
  std::string message;
  bool committed;
  const char* git_text;  ///< a part of git's text the error must carry, for failures
  int made = 1;          ///< commits a success makes
};

TEST_F(Store, PayloadCommitOutcomes) {
  const auto write = [](std::string name) { return [name](const fs::path& wt) { write_file(wt / name, "x\n"); }; };
  const std::vector<CommitCase> cases = {
      {"missing file", nullptr, {"missing.md"}, "m", false, "missing.md"},
      // The branch holds the file as it is: committed already, nothing to make.
      {"unchanged file, nothing staged", nullptr, {"base.md"}, "m", true, nullptr, 0},
      {"empty list, nothing staged", nullptr, {}, "m", false, "nothing to commit"},
      {"empty list commits what is staged",
       [](const fs::path& wt) {
         write_file(wt / "staged.md", "s\n");
         git_ok(wt, {"add", "staged.md"});
       },
       {},
       "m",
       true,
       nullptr},
      {"empty message", write("empty-message.md"), {"empty-message.md"}, "", true, nullptr},
      {"later file missing", write("first.md"), {"first.md", "missing.md"}, "m", false, "missing.md"},
  };
  const fs::path wt = ensure("vosky");
  write_file(wt / "base.md", "base\n");
  ASSERT_TRUE(commit_agent_payload("vosky", {"base.md"}, "base"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(wt);
    const int before = commits_on("a-vosky");
    record_git();
    auto r = commit_agent_payload("vosky", c.files, c.message);
    const auto calls = recorded_args();
    path.reset();
    if (c.committed) {
      ASSERT_TRUE(r) << r.error().diagnostic();
      EXPECT_EQ(commits_on("a-vosky"), before + c.made);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::GitFailed) << r.error().diagnostic();
      EXPECT_NE(r.error().text().find(c.git_text), std::string::npos) << r.error().diagnostic();
      EXPECT_EQ(commits_on("a-vosky"), before);
    }
    if (c.message.empty()) {
      // The message handed to git is two line breaks and the stamp; git's own clean-up then
      // stores it from the stamp on.
      ASSERT_FALSE(calls.empty());
      const auto& commit = calls.back();
      const auto m = std::find(commit.begin(), commit.end(), "-m");
      ASSERT_TRUE(m != commit.end() && m + 1 != commit.end());
      EXPECT_TRUE(m[1].starts_with("\n\nMachine: HOST\nProject: ")) << m[1];
      EXPECT_TRUE(seed_git({"log", "-1", "--format=%B", "a-vosky"}).starts_with("Machine: HOST\n"));
    }
  }
  EXPECT_EQ(git_ok(wt, {"diff", "--cached", "--name-only"}), "") << "a failed add stages none of its files";
}

// Ways a worktree can stand off its branch. A commit there would be reported made and be on
// no branch, and the next abort of the rebase would drop it.
TEST_F(Store, CommitMadeOnlyOnTheAgentsBranch) {
  struct OffBranch {
    const char* name;
    std::function<void(const fs::path& wt)> setup;
    const char* why;  ///< what the error must say
  };
  const std::vector<OffBranch> cases = {
      {"FakeGitFailsTheAbortOfAStoppedRebase",
       [&](const fs::path& wt) {
         write_file(tmp.path() / "todo.sh", "#!/bin/sh\necho 'exec false' > \"$1\"\n");
         make_executable(tmp.path() / "todo.sh");
         // Stops at once: the rebase's only step fails.
         (void)test::git_in_dir(
             wt, {"-c", "sequence.editor=" + (tmp.path() / "todo.sh").string(), "rebase", "-i", "HEAD~1"});
         record_git("case \" $* \" in *' rebase --abort '*) echo 'fatal: injected' >&2; exit 1;; esac");
       },
       "holds a rebase that could not be undone"},
      {"detached head",
       [](const fs::path& wt) {
         git_ok(wt, {"checkout", "-q", "--detach"});
       },
       "a detached HEAD at"},
      {"another branch",
       [](const fs::path& wt) {
         git_ok(wt, {"checkout", "-q", "-b", "elsewhere"});
       },
       "HEAD on refs/heads/elsewhere"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "off" + std::to_string(++n);
    const fs::path wt = ensure_with_base(id);
    c.setup(wt);
    const std::string head = git_ok(wt, {"rev-parse", "HEAD"});
    const int before = commits_on("a-" + id);
    write_file(wt / "p6.md", "payload\n");
    auto r = commit_agent_payload(id, {"p6.md"}, "p6");
    path.reset();
    ASSERT_FALSE(r) << "reported made";
    EXPECT_NE(r.error().text().find(c.why), std::string::npos) << r.error().diagnostic();
    EXPECT_NE(r.error().text().find("nothing was committed"), std::string::npos) << r.error().diagnostic();
    EXPECT_EQ(commits_on("a-" + id), before);
    EXPECT_EQ(git_ok(wt, {"rev-parse", "HEAD"}), head) << "committed onto whatever HEAD was";
    EXPECT_EQ(read_file(wt / "p6.md"), "payload\n");
  }
}

// A commit takes its own files and nothing that happens to be staged: what a person staged by
// hand, what an earlier failed commit had added, or a conflict left in the index.
TEST_F(Store, CommitTakesExactlyTheFilesItNames) {
  struct Staged {
    const char* name;
    std::function<void(const std::string& id, const fs::path& wt)> setup;
    // The names, sorted as git lists them, that must still differ between index and HEAD after the
    // commit.
    std::vector<std::string> still_staged;
  };
  const std::vector<Staged> cases = {
      {"an earlier commit failed after naming a missing file",
       [](const std::string& id, const fs::path& wt) {
         write_file(wt / "a.md", "a\n");
         // The call names one good and one missing file, so it fails as a whole; afterwards a.md
         // must be neither staged nor part of the next commit.
         ASSERT_FALSE(commit_agent_payload(id, {"a.md", "nonexist.md"}, "x"));
       },
       {}},
      {"a file staged by hand",
       [](const std::string&, const fs::path& wt) {
         write_file(wt / "c.md", "c\n");
         git_ok(wt, {"add", "c.md"});
       },
       {"c.md"}},
      {"an unresolved conflict in the index",
       [](const std::string&, const fs::path& wt) {
         const std::string blob = git_ok(wt, {"rev-parse", "HEAD:base.md"});
         platform::Command cmd;
         cmd.program = "git";
         cmd.args = {"-C", wt.string(), "update-index", "--index-info"};
         // The line with mode 0 removes the normal entry of base.md; the other three add stages 1,
         // 2 and 3, the base, ours and theirs of a merge conflict. Using the same blob three times
         // is enough, as git treats the path as unmerged whatever the contents are.
         cmd.input = "0 0000000000000000000000000000000000000000\tbase.md\n100644 " + blob + " 1\tbase.md\n100644 " +
                     blob + " 2\tbase.md\n100644 " + blob + " 3\tbase.md\n";
         auto ran = platform::run(cmd, 60s);
         ASSERT_TRUE(ran && ran->status.success());
       },
       {"base.md"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "only" + std::to_string(++n);
    const fs::path wt = ensure_with_base(id);
    c.setup(id, wt);
    write_file(wt / "b.md", "b\n");
    auto r = commit_agent_payload(id, {"b.md"}, "only b");
    ASSERT_TRUE(r) << r.error().diagnostic();
    // An empty format drops the commit header, which leaves just the names of the changed files.
    EXPECT_EQ(seed_git({"show", "--name-only", "--format=", "a-" + id}), "b.md");
    // Joins the names with line breaks and none at the end, the form in which the git helper
    // returns the list.
    std::string staged;
    for (const auto& f : c.still_staged) staged += (staged.empty() ? "" : "\n") + f;
    EXPECT_EQ(git_ok(wt, {"diff", "--cached", "--name-only"}), staged) << "what was staged is no longer";
  }
}

TEST_F(Store, ManyFilesAreAddedByOneGitCallAndCommittedTogether) {
  const fs::path wt = ensure("many");
  std::vector<std::string> files;
  for (int i = 0; i < 300; ++i) {
    files.push_back("n" + std::to_string(i) + ".md");
    write_file(wt / files.back(), std::to_string(i) + "\n");
  }
  record_git();
  auto r = commit_agent_payload("many", files, "many");
  const auto calls = recorded_args();
  path.reset();
  ASSERT_TRUE(r) << r.error().diagnostic();
  const std::string changed = seed_git({"diff-tree", "--no-commit-id", "-r", "--name-only", "a-many^", "a-many"});
  // The last name has no line break after it, so 300 names hold 299 breaks; the 1 makes up for
  // that. The comparison with the parent commit shows that a single commit took them all.
  EXPECT_EQ(std::count(changed.begin(), changed.end(), '\n') + 1, 300);
  // Looks for "add" as a whole argument, so names such as n0.md cannot be counted by mistake.
  const auto adds = std::count_if(calls.begin(), calls.end(),
                                  [](const auto& c) { return std::find(c.begin(), c.end(), "add") != c.end(); });
  EXPECT_EQ(adds, 1) << "one git add for all the files";
}

// A commit killed at its time limit may or may not have been made: the branch decides what is
// reported, and the index lock the killed git left does not block the next commit.
TEST_F(Store, FakeGitHangsAroundTheCommitAndTheBranchDecidesTheOutcome) {
  struct Hang {
    const char* name;
    bool made;
  };
  const std::string real = "'" + real_git().string() + "'";
  const std::vector<Hang> cases = {
      {"hangs after the commit is made", true},
      {"hangs before committing", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "hang" + std::to_string(++n);
    const fs::path wt = ensure(id);
    const int before = commits_on("a-" + id);
    write_file(wt / "p.md", "payload\n");
    // In the first row the real git commits and the wrapper then sleeps past the limit; in the
    // second it sleeps before git runs. Either way the caller sees the same thing, a command that
    // did not finish in 3 s, and only the branch can tell the two apart.
    record_git(std::string("case \" $* \" in *' commit '*) ") +
               (c.made ? real + " \"$@\"; sleep 60; exit 0;; esac" : "sleep 60;; esac"));
    auto r = commit_agent_files(id, {"p.md"}, "p", 3s);
    path.reset();
    EXPECT_EQ(commits_on("a-" + id), before + (c.made ? 1 : 0));
    if (c.made) {
      EXPECT_TRUE(r) << r.error().diagnostic();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("timed out after 3 s; nothing was committed"), std::string::npos)
          << r.error().diagnostic();
      // Tries the same file again with the real git. It must succeed and add exactly one commit,
      // so the attempt that was cut off left nothing in the way.
      auto again = commit_agent_files(id, {"p.md"}, "p", 10s);
      EXPECT_TRUE(again) << again.error().diagnostic();
      EXPECT_EQ(commits_on("a-" + id), before + 1);
    }
  }
}

// zib may run where git's variables point at the user's own repository (from a git hook, say).
// The store's commands must neither commit onto the user's branch nor stage into the user's
// index.
TEST_F(Store, VariablesPointingAtTheUsersRepositoryAreNotFollowed) {
  const fs::path user = tmp.path() / "user-repo";
  fs::create_directories(user);
  git_ok(user, {"init", "-q", "-b", "master"});
  write_file(user / "README", "the user's\n");
  git_ok(user, {"add", "README"});
  git_ok(user, {"-c", "user.name=u", "-c", "user.email=u@example.invalid", "commit", "-q", "-m", "user's commit"});
  // Head and index listing are recorded before the store is used and compared after every row,
  // since a misdirected command could change either one without the other.
  const std::string user_head = git_ok(user, {"rev-parse", "HEAD"});
  const std::string user_index = git_ok(user, {"ls-files", "-s"});

  const fs::path wt = ensure("vosky");
  // The first five rows redirect the repository, index, work tree or object store. The last two
  // change how git reads path arguments.
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"GIT_DIR", (user / ".git").string()}},
      {{"GIT_INDEX_FILE", (user / ".git" / "index").string()}},
      {{"GIT_WORK_TREE", user.string()}},
      {{"GIT_DIR", (user / ".git").string()}, {"GIT_WORK_TREE", user.string()}},
      {{"GIT_OBJECT_DIRECTORY", (user / ".git" / "objects").string()}},
      {{"GIT_GLOB_PATHSPECS", "1"}},
      {{"GIT_ICASE_PATHSPECS", "1"}},
  };
  int n = 0;
  for (const auto& vars : cases) {
    const std::string name = "payload" + std::to_string(++n) + ".md";
    SCOPED_TRACE(vars.front().first + (vars.size() > 1 ? " and more" : ""));
    write_file(wt / name, "agent's\n");
    Tracked<void> r;
    {
      // The guards live only in this block, so the variables are gone before the checks ask git
      // about either repository. They sit behind pointers so that a growing vector does not have
      // to move them.
      std::vector<std::unique_ptr<ScopedEnv>> set;
      for (const auto& [var, value] : vars) set.push_back(std::make_unique<ScopedEnv>(var, value));
      r = commit_agent_payload("vosky", {name}, "payload");
    }
    ASSERT_TRUE(r) << r.error().diagnostic();
    EXPECT_EQ(seed_git({"show", "--name-only", "--format=", "a-vosky"}), name) << "the store did not get the commit";
    EXPECT_EQ(git_ok(user, {"rev-parse", "HEAD"}), user_head) << "a commit landed in the user's repository";
    EXPECT_EQ(git_ok(user, {"ls-files", "-s"}), user_index) << "the user's index changed";
  }
  EXPECT_EQ(git_ok(user, {"status", "--porcelain"}), "");
}

// The store works the same for a user whose git signs every commit with a key program that
// is missing and whose global hooks refuse everything: none of that is for agents' notes.
TEST_F(Store, WorktreesAndCommitsIgnoreTheUsersSigningAndHooks) {
  const fs::path mark = tmp.path() / "hook-ran";
  // The listed hooks cover both operations: post-checkout belongs to creating the worktree, the
  // others to the commit. Any of them that runs would show in the mark file.
  const fs::path global = test::write_hostile_git_config(
      tmp.path(), {"post-checkout", "pre-commit", "prepare-commit-msg", "commit-msg", "post-commit"}, mark);
  ScopedEnv user_config{"GIT_CONFIG_GLOBAL", global.string()};

  const fs::path wt = ensure("vosky");
  write_file(wt / "notes.md", "n\n");
  auto r = commit_agent_payload("vosky", {"notes.md"}, "notes");
  ASSERT_TRUE(r) << r.error().diagnostic();
  EXPECT_EQ(seed_git({"show", "--name-only", "--format=", "a-vosky"}), "notes.md");
  // The mark is read only when the check fails, because the streamed message is not evaluated
  // otherwise.
  EXPECT_FALSE(fs::exists(mark)) << "the user's hooks ran on the store:\n" << read_file(mark);
}

// A payload file name is a name: never an option, a pattern or pathspec magic that would
// commit other files of the worktree (and push them, with sync on).
TEST_F(Store, PayloadFileNamedLikeAnOptionOrAPatternIsCommittedAsThatFileAlone) {
  const fs::path wt = ensure("vosky");
  // The bait for the names below: read as patterns, "*.md" would match both files and "n[1].md"
  // would match n1.md, while ":bystander.md" read as pathspec magic would name the first. "-A"
  // taken as an option would add everything.
  for (const char* bystander : {"bystander.md", "n1.md"}) write_file(wt / bystander, "not part of the payload\n");
  for (const std::string name : {"-A", "--force", ":bystander.md", "*.md", "n[1].md", ":(glob)*"}) {
    SCOPED_TRACE(name);
    write_file(wt / name, "payload\n");
    auto r = commit_agent_payload("vosky", {name}, "option-like name");
    ASSERT_TRUE(r) << r.error().diagnostic();
    EXPECT_EQ(seed_git({"show", "--name-only", "--format=", "a-vosky"}), name);
  }
  // Neither file may have entered the index in any round, so the output is empty; a bystander that
  // was staged but not committed would show up here too.
  EXPECT_EQ(git_ok(wt, {"ls-files", "bystander.md", "n1.md"}), "") << "the name was read as more than a name";
}

}  // namespace
}  // namespace dwx
