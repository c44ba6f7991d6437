// A person rewrote origin's branch of an agent (a force-push, the branch deleted and made again):
// what was taken out stays out, on the remote and on every machine, is kept on each machine that
// had it under a ref that is never pushed, and is said. Real zib processes, two homes, one bare
// remote, and a plain clone for the person.
#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dwx/platform/temp_dir.h"
#include "helpers/git_test_tools.h"
#include "helpers/sync_fixtures.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAgent = "shared";
constexpr const char* kBranch = "a-shared";
// The files the rows write; each row says which of them the remote and both worktrees end with.
const std::vector<std::string> kNames = {"base.md", "secret.md", "local.md", "fresh.md"};

struct Machine {
  std::string name;
  fs::path user, home;

  platform::Captured zib(const std::vector<std::string>& args) const {
    auto env = test::clean_zib_environment(user, home, {{"GIT_CONFIG_NOSYSTEM", "1"}, {"COMPUTERNAME", name}});
    return test::run_zib(args, env, user, std::nullopt, 120s);
  }
  platform::Captured zib_ok(const std::vector<std::string>& args) const {
    auto r = zib(args);
    EXPECT_TRUE(r.status.success()) << name << ": zib " << args.front() << ": " << r.out << r.err;
    return r;
  }
  fs::path worktree() const { return home / "psyches" / "tracked" / "agents" / kAgent; }
  fs::path seed() const { return home / "psyches" / "tracked" / "seed"; }
  std::string sync_log() const {
    const fs::path log = home / "logs" / "sync.log";
    return fs::exists(log) ? test::read_file(log) : "";
  }
  // Writes the file and commits it through zib, which pushes it.
  void commit(const std::string& file) const {
    test::write_file(worktree() / file, file + " of " + name + "\n");
    zib_ok({"commit", "--agent", kAgent, "-m", "add " + file, file});
  }
  // The kept dropped commits: ref name to commit.
  std::vector<std::pair<std::string, std::string>> dropped_refs() const {
    std::vector<std::pair<std::string, std::string>> refs;
    for (const auto& line : test::lines_of(test::git_ok(
             seed(), {"--git-dir=.", "for-each-ref", "--format=%(refname) %(objectname)", "refs/dwx/dropped/"}))) {
      const auto space = line.find(' ');
      if (space != std::string::npos) refs.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return refs;
  }
  json sync_record() const {
    const fs::path file = home / "settings.json";
    return fs::exists(file) ? json::parse(test::read_file(file)).value("sync", json::object()) : json::object();
  }
};

// What the person does to origin's branch after both machines have the commit of secret.md.
enum class Rewrite {
  Advance,   // an ordinary commit on top, pushed without force (guard)
  DropLast,  // the branch reset to the commit before secret.md's and force-pushed
  Delete,    // the branch deleted on the remote (guard)
  Recreate,  // the branch deleted and pushed again with an unrelated history (fresh.md alone)
};

// How the first machine syncs after the rewrite; the second one always runs sync-pull.
enum class Via { SyncPull, Round };

struct Row {
  const char* name;
  Rewrite rewrite;
  std::size_t author;  // the machine that commits secret.md, which the other one pulls
  bool local_commit;   // machine 0 has a commit of local.md that origin never had
  std::size_t first;   // the machine that syncs first after the rewrite
  Via via;
  std::set<std::string> files;  // of kNames, what the remote and both worktrees hold at the end
  bool dropped;                 // both machines keep the old history and say so
};

std::set<std::string> tracked_of(const std::vector<std::string>& listed) {
  std::set<std::string> out;
  for (const auto& f : listed) {
    if (std::find(kNames.begin(), kNames.end(), f) != kNames.end()) out.insert(f);
  }
  return out;
}

std::set<std::string> worktree_files(const fs::path& wt) {
  std::vector<std::string> present;
  for (const auto& n : kNames) {
    if (fs::exists(wt / n)) present.push_back(n);
  }
  return tracked_of(present);
}

class Rewrites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) GTEST_SKIP() << "git cannot be run";
    tmp_ = test::temp_dir_without_404("dwx-rewrite-");
  }

  void check(const Row& row) {
    const fs::path dir = tmp_->path() / row.name;
    const fs::path remote = dir / "memory.git";
    fs::create_directories(dir);
    test::git_ok(dir, {"init", "-q", "--bare", "-b", "main", remote.string()});
    std::vector<Machine> m;
    for (const char* name : {"box-one", "box-two"}) {
      m.push_back({name, dir / name / "user", dir / name / "dwx"});
      fs::create_directories(m.back().user);
    }
    for (const auto& machine : m) {
      machine.zib_ok({"sync", "enable", "--remote", remote.string()});
      machine.zib_ok({"sync", "interval", "0"});
    }
    m[0].zib_ok({"worktree", "--agent", kAgent});
    m[0].commit("base.md");
    m[1].zib_ok({"worktree", "--agent", kAgent});
    m[1].zib_ok({"sync-pull", "--agent", kAgent});
    m[row.author].commit("secret.md");
    m[1 - row.author].zib_ok({"sync-pull", "--agent", kAgent});
    const std::string old = test::git_ok(remote, {"rev-parse", kBranch});
    for (const auto& machine : m) {
      ASSERT_EQ(test::git_ok(machine.worktree(), {"rev-parse", "HEAD"}), old) << machine.name << " is not at origin";
    }

    // The person, in a clone of their own.
    const fs::path person = dir / "person";
    test::git_ok(dir, {"clone", "-q", "-b", kBranch, remote.string(), person.string()});
    const auto person_commit = [&](const std::string& file) {
      test::write_file(person / file, "the person's\n");
      test::git_ok(person, {"add", file});
      test::git_ok(person, {"-c", "user.name=person", "-c", "user.email=person@example.invalid", "commit", "-q", "-m",
                            "person: " + file});
    };
    switch (row.rewrite) {
      case Rewrite::Advance:
        person_commit("fresh.md");
        test::git_ok(person, {"push", "-q", "origin", kBranch});
        break;
      case Rewrite::DropLast:
        test::git_ok(person, {"reset", "-q", "--hard", "HEAD~1"});
        test::git_ok(person, {"push", "-q", "--force", "origin", kBranch});
        break;
      case Rewrite::Delete: test::git_ok(person, {"push", "-q", "origin", std::string(":") + kBranch}); break;
      case Rewrite::Recreate:
        test::git_ok(person, {"push", "-q", "origin", std::string(":") + kBranch});
        test::git_ok(person, {"checkout", "-q", "--orphan", "fresh"});
        test::git_ok(person, {"rm", "-q", "-r", "-f", "."});
        person_commit("fresh.md");
        test::git_ok(person, {"push", "-q", "origin", std::string("fresh:") + kBranch});
        break;
    }
    if (row.local_commit) {
      test::write_file(m[0].worktree() / "local.md", "local of box-one\n");
      test::git_ok(m[0].worktree(), {"add", "local.md"});
      test::git_ok(m[0].worktree(), {"-c", "user.name=agent", "-c", "user.email=agent@example.invalid", "commit", "-q",
                                     "-m", "local: local.md"});
    }

    // Both machines sync, the first one again once the second has: nothing is left to move.
    const std::size_t first = row.first, second = 1 - row.first;
    std::vector<std::string> said(2);
    const auto r1 = row.via == Via::Round ? m[first].zib_ok({"background-round", "--agent", kAgent})
                                          : m[first].zib_ok({"sync-pull", "--agent", kAgent});
    if (row.via == Via::SyncPull) said[first] = r1.out;
    said[second] = m[second].zib_ok({"sync-pull", "--agent", kAgent}).out;
    said[first] += m[first].zib_ok({"sync-pull", "--agent", kAgent}).out;

    // The remote.
    const std::string tip = test::git_ok(remote, {"rev-parse", kBranch});
    const auto remote_files = test::lines_of(test::git_ok(remote, {"ls-tree", "-r", "--name-only", kBranch}));
    EXPECT_EQ(tracked_of(remote_files), row.files) << "the remote's files";
    const auto subjects = test::lines_of(test::git_ok(remote, {"log", "--format=%s", kBranch}));
    EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "add secret.md"), row.dropped ? 0 : 1)
        << "secret.md's commit on the remote";
    if (row.local_commit) {
      EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "local: local.md"), 1)
          << "the local commit was not pushed";
    }

    for (const auto& machine : m) {
      SCOPED_TRACE(machine.name);
      const fs::path wt = machine.worktree();
      EXPECT_EQ(worktree_files(wt), row.files) << "the worktree's files";
      EXPECT_EQ(test::git_ok(wt, {"rev-parse", "HEAD"}), tip) << "not at the remote's head";
      EXPECT_EQ(test::git_ok(wt, {"status", "--porcelain"}), "") << "the worktree is not clean";
      const auto record = machine.sync_record();
      EXPECT_EQ(record.value("consecutive_failures", 0), 0) << record.dump();

      const auto refs = machine.dropped_refs();
      const std::string log = machine.sync_log();
      const std::string& out = said[&machine == &m[0] ? 0 : 1];
      if (!row.dropped) {
        EXPECT_TRUE(refs.empty()) << refs.front().first;
        EXPECT_EQ(log.find("origin dropped"), std::string::npos) << log;
        EXPECT_EQ(out.find("origin dropped"), std::string::npos) << out;
        continue;
      }
      ASSERT_EQ(refs.size(), 1u) << "kept refs";
      const auto& [ref, commit] = refs.front();
      EXPECT_TRUE(std::regex_match(ref, std::regex(std::string("refs/dwx/dropped/") + kBranch + "/\\d{8}T\\d{6}Z")))
          << ref;
      EXPECT_EQ(commit, old) << "the kept ref does not name the history before the rewrite";
      const auto kept =
          test::lines_of(test::git_ok(machine.seed(), {"--git-dir=.", "log", "--format=%s", commit, "^" + tip}));
      EXPECT_NE(std::find(kept.begin(), kept.end(), "add secret.md"), kept.end()) << "secret.md's commit is not kept";
      if (row.rewrite == Rewrite::DropLast) {
        EXPECT_EQ(kept, std::vector<std::string>{"add secret.md"});
      }
      if (row.rewrite == Rewrite::Recreate) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), "add base.md"), kept.end()) << "the old history is not kept";
      }
      const std::string line = fmt::format("origin dropped {} commit(s) of {} that this machine had; kept here as {}",
                                           kept.size(), kBranch, ref);
      const auto log_lines = test::lines_of(log);
      EXPECT_EQ(std::count_if(log_lines.begin(), log_lines.end(),
                              [&](const std::string& l) { return l.ends_with(" " + line); }),
                1)
          << "the sync log does not say once: " << line << "\n"
          << log;
      if (&machine == &m[second] || row.via == Via::SyncPull) {
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << "sync-pull did not say: " << line << "\n" << out;
      }

      // zib agents lists the kept ref, in text and in JSON.
      const auto text = machine.zib_ok({"agents"}).out;
      EXPECT_NE(text.find("kept here as " + ref), std::string::npos) << text;
      const auto listed = json::parse(machine.zib_ok({"agents", "--json"}).out);
      ASSERT_EQ(listed["agents"].size(), 1u);
      const auto& dropped = listed["agents"][0]["dropped"];
      ASSERT_EQ(dropped.size(), 1u) << dropped.dump();
      EXPECT_EQ(dropped[0]["ref"], ref);
      EXPECT_EQ(dropped[0]["commit"], commit);
    }
  }

  std::unique_ptr<platform::TempDir> tmp_;
};

TEST_F(Rewrites, WhatOriginDroppedStaysOutIsKeptAndIsSaid) {
  const Row rows[] = {
      {"drops-the-other-machines-commit", Rewrite::DropLast, 1, false, 0, Via::SyncPull, {"base.md"}, true},
      {"drops-this-machines-pushed-commit", Rewrite::DropLast, 0, false, 0, Via::Round, {"base.md"}, true},
      {"with-a-local-only-commit", Rewrite::DropLast, 1, true, 0, Via::Round, {"base.md", "local.md"}, true},
      {"deleted-and-recreated-unrelated", Rewrite::Recreate, 1, false, 0, Via::SyncPull, {"fresh.md"}, true},
      // Guards: an ordinary push from elsewhere is pulled as today, and a branch origin deleted is
      // no rewrite: a machine with something to push pushes it back, old history and all.
      {"ordinary-push", Rewrite::Advance, 1, false, 0, Via::SyncPull, {"base.md", "secret.md", "fresh.md"}, false},
      {"deleted", Rewrite::Delete, 1, true, 0, Via::SyncPull, {"base.md", "secret.md", "local.md"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

// One machine whose agent pushed base.md, then secret.md; the person's clone then dropped
// secret.md's commit from the remote with a force-push that the machine has not pulled yet.
struct Dropped {
  Machine machine;
  fs::path remote;
  std::string before;  // the remote's head before the force-push
  std::string after;   // and after it
};

Dropped secret_dropped(const fs::path& dir) {
  Dropped d{{"box-one", dir / "user", dir / "dwx"}, dir / "memory.git", {}, {}};
  fs::create_directories(d.machine.user);
  test::git_ok(dir, {"init", "-q", "--bare", "-b", "main", d.remote.string()});
  d.machine.zib_ok({"sync", "enable", "--remote", d.remote.string()});
  d.machine.zib_ok({"worktree", "--agent", kAgent});
  d.machine.commit("base.md");
  d.machine.commit("secret.md");
  d.before = test::git_ok(d.remote, {"rev-parse", kBranch});
  const fs::path person = dir / "person";
  test::git_ok(dir, {"clone", "-q", "-b", kBranch, d.remote.string(), person.string()});
  test::git_ok(person, {"reset", "-q", "--hard", "HEAD~1"});
  test::git_ok(person, {"push", "-q", "--force", "origin", kBranch});
  d.after = test::git_ok(d.remote, {"rev-parse", kBranch});
  return d;
}

// Uncommitted work in a file that only the dropped commit held keeps the worktree where it is:
// a clash, as for any change of origin's, and nothing goes back to the remote. Once the agent's
// work is committed, the pull honours the rewrite and replays that commit alone.
TEST_F(Rewrites, UncommittedWorkInADroppedFileIsAClashAndBringsNothingBack) {
  const Dropped d = secret_dropped(tmp_->path());
  const fs::path wt = d.machine.worktree();
  test::write_file(wt / "secret.md", "rewritten, no secret\n");
  const auto held = d.machine.zib({"sync-pull", "--agent", kAgent});
  EXPECT_EQ(held.status.code_or(-1), 1) << held.out << held.err;
  EXPECT_NE(held.err.find("secret.md"), std::string::npos) << held.err;
  EXPECT_EQ(test::git_ok(d.remote, {"rev-parse", kBranch}), d.after) << "the dropped commit went back";
  EXPECT_EQ(test::git_ok(wt, {"rev-parse", "HEAD"}), d.before) << "the worktree moved";
  EXPECT_EQ(test::read_file(wt / "secret.md"), "rewritten, no secret\n");
  EXPECT_TRUE(d.machine.dropped_refs().empty()) << "kept before the move";

  // The commit's own round pulls and pushes.
  d.machine.zib_ok({"commit", "--agent", kAgent, "-m", "scrub secret.md", "secret.md"});
  const auto subjects = test::lines_of(test::git_ok(d.remote, {"log", "--format=%s", kBranch}));
  EXPECT_EQ(subjects.front(), "scrub secret.md");
  EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "add secret.md"), 0) << "the dropped commit went back";
  EXPECT_EQ(test::git_ok(d.remote, {"show", std::string(kBranch) + ":secret.md"}), "rewritten, no secret");
  const auto refs = d.machine.dropped_refs();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs.front().second, d.before);
  const std::string log = d.machine.sync_log();
  EXPECT_NE(log.find("origin dropped 1 commit(s) of a-shared that this machine had; kept here as " +
                     refs.front().first + "\n"),
            std::string::npos)
      << log;
}

// A commit made after the force-push, with nothing fetched since: the commit pushes first, on
// condition that origin's branch is where this one last met it. Origin moved, so the push is
// refused ("stale info"); the round fetches, honours the rewrite, and pushes the new commit
// alone. The dropped commit does not come back.
TEST_F(Rewrites, ACommitAfterAForcePushItHasNotSeenBringsNothingBack) {
  const Dropped d = secret_dropped(tmp_->path());
  d.machine.commit("local.md");
  const auto subjects = test::lines_of(test::git_ok(d.remote, {"log", "--format=%s", kBranch}));
  EXPECT_EQ(subjects.front(), "add local.md");
  EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "add secret.md"), 0) << "the dropped commit went back";
  EXPECT_FALSE(fs::exists(d.machine.worktree() / "secret.md"));
  EXPECT_EQ(d.machine.dropped_refs().size(), 1u);
  EXPECT_EQ(d.machine.sync_record().value("consecutive_failures", 0), 0);
}

// A round whose fetch saw the rewrite but whose local steps did not run (skipped for another
// process in the worktree) leaves origin's copy rewritten: a push then would bring the dropped
// commit back as a fast-forward. It waits for the pull. (The fetch is the test's own git.)
TEST_F(Rewrites, APushAfterAFetchThatSawTheRewriteWaitsForThePull) {
  const Dropped d = secret_dropped(tmp_->path());
  test::git_ok(d.machine.seed(), {"--git-dir=.", "fetch", "-q", "origin",
                                  fmt::format("+refs/heads/{0}:refs/remotes/origin/{0}", kBranch)});
  const auto pushed = d.machine.zib({"sync-push", "--agent", kAgent});
  EXPECT_EQ(pushed.status.code_or(-1), 1) << pushed.out << pushed.err;
  EXPECT_NE(pushed.err.find("origin was rewritten"), std::string::npos) << pushed.err;
  EXPECT_EQ(test::git_ok(d.remote, {"rev-parse", kBranch}), d.after) << "the dropped commit went back";
  EXPECT_EQ(d.machine.sync_record().value("consecutive_failures", 0), 0) << "counted as a failure of the remote";

  d.machine.zib_ok({"sync-pull", "--agent", kAgent});
  EXPECT_EQ(test::git_ok(d.remote, {"rev-parse", kBranch}), d.after);
  EXPECT_FALSE(fs::exists(d.machine.worktree() / "secret.md"));
  EXPECT_EQ(d.machine.dropped_refs().size(), 1u);
}

// Kept dropped commits go after 30 days: any pull of the branch removes the older refs, also one
// that finds nothing new, and keeps the younger ones.
TEST_F(Rewrites, APullRemovesKeptRefsOlderThanThirtyDays) {
  const Dropped d = secret_dropped(tmp_->path());
  d.machine.zib_ok({"sync-pull", "--agent", kAgent});  // the rewrite pulled: nothing new after it
  const auto stamp = [](std::chrono::hours ago) {
    const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - ago);
    return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
  };
  const std::string prefix = std::string("refs/dwx/dropped/") + kBranch + "/";
  const std::string old_ref = prefix + stamp(std::chrono::hours(24 * 31));
  const std::string young_ref = prefix + stamp(std::chrono::hours(24 * 29));
  for (const auto& ref : {old_ref, young_ref}) {
    test::git_ok(d.machine.seed(), {"--git-dir=.", "update-ref", ref, d.before});
  }
  const auto before = d.machine.dropped_refs();
  ASSERT_EQ(before.size(), 3u);

  d.machine.zib_ok({"sync-pull", "--agent", kAgent});
  std::set<std::string> left;
  for (const auto& [ref, commit] : d.machine.dropped_refs()) left.insert(ref);
  EXPECT_FALSE(left.contains(old_ref)) << "kept past its time";
  EXPECT_TRUE(left.contains(young_ref)) << "removed before its time";
  EXPECT_EQ(left.size(), 2u);
}

}  // namespace
}  // namespace dwx
