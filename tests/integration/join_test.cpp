// A machine that joins a remote holding agents already: the worktrees it makes carry on the
// remote's history, and its first rounds push nothing it did not write. zib runs as child
// processes of fresh homes against a bare path remote that another home filled.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "helpers/cli_fixture.h"

namespace dwx {
namespace {

using namespace test_cli;

constexpr const char* kSeedSubject = "init: tracked seed";

class Join : public Cli {
 protected:
  fs::path remote = make_remote();

  static fs::path seed_at(const fs::path& at) { return at / "psyches" / "tracked" / "seed"; }

  // Agents `ids` made on a first machine with sync on, each with two commits that went out.
  void fill_remote(const std::vector<std::string>& ids) {
    const fs::path first = tmp.path() / "first-dwx";
    ASSERT_EQ(zib_at(first, {"sync", "enable", "--remote", remote.string()}).status.code_or(-1), 0);
    for (const auto& id : ids) {
      ASSERT_EQ(zib_at(first, {"worktree", "--agent", id}).status.code_or(-1), 0);
      for (const std::string name : {"one.md", "two.md"}) {
        write_file(worktree_at(first, id) / name, name + " of " + id + "\n");
        auto r = zib_at(first, {"commit", "--agent", id, "-m", "first machine's " + name, name});
        ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
      }
    }
  }

  std::map<std::string, std::string> branches_of(const fs::path& repo) {
    std::map<std::string, std::string> branches;
    for (const auto& line :
         lines_of(git(repo, {"for-each-ref", "--format=%(refname:short) %(objectname)", "refs/heads/a-*"}))) {
      branches[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    }
    return branches;
  }

  std::vector<std::string> subjects(const fs::path& repo, const std::string& range) {
    return lines_of(git(repo, {"log", "--format=%s", range}));
  }
};

// One way a fresh home meets the remote's agents. A step is a zib command line ("{remote}" the
// remote's path), or "note <id>": the agent's worktree made, a file written and committed.
struct Row {
  std::string name;
  std::vector<std::vector<std::string>> steps;
  std::vector<std::string> touched{};  // the agents whose worktrees the steps make
  std::vector<std::string> live{};     // the host's live agents, for a background round
  std::vector<std::string> wrote{};    // the agents with a note of this home's
  bool remote_gone_at_first = false;   // the remote does not answer until the last step
};

TEST_F(Join, AFreshHomeCarriesOnTheRemotesHistoryAndPushesOnlyWhatItWrote) {
  ASSERT_NO_FATAL_FAILURE(fill_remote({"ann", "bob"}));
  const auto before = branches_of(remote);
  ASSERT_EQ(before.size(), 2u);
  const std::vector<std::string> enable = {"sync", "enable", "--remote", "{remote}"};
  const std::vector<Row> rows = {
      {.name = "zib worktree, then a foreground round",
       .steps = {enable, {"worktree", "--agent", "ann"}, {"sync-pull", "--agent", "ann"}},
       .touched = {"ann"}},
      {.name = "the foreground round makes the worktree",
       .steps = {enable, {"sync-pull", "--agent", "bob"}},
       .touched = {"bob"}},
      {.name = "a background round makes the live agents' worktrees",
       .steps = {enable, {"sync", "interval", "0"}, {"background-round"}},
       .touched = {"ann", "bob"},
       .live = {"ann", "bob"}},
      {.name = "a commit's own round", .steps = {enable, {"note", "ann"}}, .touched = {"ann"}, .wrote = {"ann"}},
      // The replay of a worktree that began from this home's main carries the note, not the
      // home's own first commit.
      {.name = "written while sync was off, then sync enabled",
       .steps = {{"note", "bob"}, enable},
       .touched = {"bob"},
       .wrote = {"bob"}},
      {.name = "made while the remote did not answer, then a foreground round",
       .steps = {enable, {"worktree", "--agent", "ann"}, {"sync-pull", "--agent", "ann"}},
       .touched = {"ann"},
       .remote_gone_at_first = true},
      // Guard: an agent the remote lacks starts from main, and its rounds push nothing.
      {.name = "an agent the remote lacks",
       .steps = {enable, {"worktree", "--agent", "cid"}, {"sync-pull", "--agent", "cid"}},
       .touched = {"cid"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path at = tmp.path() / fmt::format("fresh-{}-dwx", ++n);
    const fs::path copy = tmp.path() / fmt::format("remote-{}.git", n);
    const fs::path away = tmp.path() / fmt::format("away-{}.git", n);
    fs::copy(remote, copy, fs::copy_options::recursive);
    write_file(user / ".claude" / "LIVE_AGENT_IDS.json", json{{"ids", row.live}}.dump());
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      auto step = row.steps[i];
      // Away once sync is on (enable checks that the remote answers), back for the last step.
      if (row.remote_gone_at_first && i == 1) fs::rename(copy, away);
      if (row.remote_gone_at_first && i + 1 == row.steps.size()) fs::rename(away, copy);
      for (auto& word : step) {
        if (word == "{remote}") word = copy.string();
      }
      if (step[0] == "note") {
        ASSERT_EQ(zib_at(at, {"worktree", "--agent", step[1]}).status.code_or(-1), 0);
        write_file(worktree_at(at, step[1]) / "here.md", "this home's note\n");
        step = {"commit", "--agent", step[1], "-m", "this home's note", "here.md"};
      }
      auto r = zib_at(at, step);
      ASSERT_EQ(r.status.code_or(-1), 0) << step[0] << ": " << r.err;
    }

    const auto after = branches_of(copy);
    for (const auto& [branch, head] : before) {
      const bool wrote = std::find(row.wrote.begin(), row.wrote.end(), branch.substr(2)) != row.wrote.end();
      ASSERT_TRUE(after.contains(branch)) << branch;
      EXPECT_EQ(subjects(copy, head + ".." + after.at(branch)),
                wrote ? std::vector<std::string>{"this home's note"} : std::vector<std::string>{})
          << branch;
      const auto all = subjects(copy, after.at(branch));
      EXPECT_EQ(std::count(all.begin(), all.end(), kSeedSubject), 1) << branch;
    }
    for (const auto& id : row.touched) {
      const std::string head = git(worktree_at(at, id), {"rev-parse", "HEAD"});
      if (before.contains("a-" + id)) {
        EXPECT_EQ(head, after.at("a-" + id)) << id << "'s worktree is not at origin's head";
      } else {
        EXPECT_EQ(head, git(seed_at(at), {"rev-parse", "main"})) << id;
        EXPECT_FALSE(after.contains("a-" + id)) << "the remote gained a branch of nothing";
      }
    }
    EXPECT_EQ(read_file(seed_at(at) / "config").find("[branch"), std::string::npos)
        << "an upstream was written to the seed's shared configuration";
  }
}

// Worktrees made at once, as hooks of many sessions on a joining machine make them: each starts
// from origin's branch. The store's origin is written once, by the first of them, and no
// branch's upstream at all: a write of the shared configuration that met another's would fail
// on its lock, and that worktree would start from main.
TEST_F(Join, WorktreesMadeAtOnceAllStartFromOrigin) {
  constexpr int kAgents = 24;
  const fs::path clone = tmp.path() / "elsewhere";
  git(tmp.path(), {"clone", "-q", remote.string(), clone.string()});
  std::vector<std::string> ids, refspecs;
  for (int i = 1; i <= kAgents; ++i) {
    ids.push_back(fmt::format("w{:02}", i));
    write_file(clone / "notes.md", "notes of " + ids.back() + "\n");
    git(clone, {"add", "notes.md"});
    git(clone, {"commit", "-q", "-m", "notes of " + ids.back()});
    refspecs.push_back("HEAD:refs/heads/a-" + ids.back());
  }
  std::vector<std::string> push = {"push", "-q", "origin"};
  push.insert(push.end(), refspecs.begin(), refspecs.end());
  git(clone, push);
  const auto on_remote = branches_of(remote);
  enable_sync(remote);

  std::vector<std::string> failures(ids.size());
  std::vector<std::thread> makers;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    makers.emplace_back([&, i] {
      auto ran = platform::run(zib_command({"worktree", "--agent", ids[i]}), kLimit);
      if (!ran || !ran->status.success()) failures[i] = ran ? ran->err : "did not run";
    });
  }
  for (auto& t : makers) t.join();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(failures[i], "") << ids[i];
    EXPECT_EQ(git(worktree(ids[i]), {"rev-parse", "HEAD"}), on_remote.at("a-" + ids[i])) << ids[i];
  }
  EXPECT_EQ(branches_of(remote), on_remote);
}

}  // namespace
}  // namespace dwx
