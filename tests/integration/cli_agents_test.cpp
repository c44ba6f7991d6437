// zib agents and zib agent remove, run as a child process with a clean environment and a fresh
// home: what the listing says of each agent (its branch and last commit, where it stands against
// origin's fetched copy, uncommitted and ignored files, repositories of its own, kept work), and
// a removal that refuses whatever could lose work unless forced, keeps the branch, and lets the
// agent come back on it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dwx/agents.h"
#include "dwx/clash.h"
#include "dwx/conflict_copy.h"
#include "helpers/cli_fixture.h"

namespace dwx {
namespace {

using namespace test_cli;

// Agents are git worktrees of the tracked seed repository, and the tests build a state in them
// with plain files and git, then judge zib by its exit code, its text, its JSON and what git says
// afterwards. Sync is switched off before a commit that must stay unpushed, and resume_sync turns
// it on again without pushing. The table tests name an agent after its row's index, because a
// removed agent's branch stays behind, and each row ends with a forced removal so that the next
// starts without it. One test calls the library in its own process instead, to compare the listing
// of many agents with the overview of each alone.
TEST_F(Cli, AgentsListsBranchLastCommitStandingUncommittedAndKeptWork) {
  EXPECT_EQ(zib({"agents"}).out, "") << "no agents, nothing to say";
  EXPECT_FALSE(fs::exists(home / "psyches")) << "listing made the store";
  const fs::path remote = make_remote();
  enable_sync(remote);
  for (const std::string id : {"alice", "bob"}) {
    ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
    commit_file(id, "notes.md", "one\n");
  }
  // bob: one commit origin's fetched copy lacks, made while sync was off; alice: one it has
  // that the branch lacks, and a file not committed.
  ASSERT_EQ(zib({"sync", "disable"}).status.code_or(-1), 0);
  commit_file("bob", "more.md", "two\n");
  resume_sync(remote);  // 'sync enable' would push it
  commit_on_remote(remote, "alice", "theirs.md");
  const fs::path seed = home / "psyches" / "tracked" / "seed";
  // The refspec moves only origin's fetched copy of a-alice. The branch itself stays where it was,
  // which is what makes alice 0 ahead and 1 behind.
  git(seed, {"fetch", "-q", "origin", "+refs/heads/a-alice:refs/remotes/origin/a-alice"});
  write_file(worktree("alice") / "draft.md", "draft\n");
  const std::string kept_commit = git(seed, {"rev-parse", "refs/heads/a-bob"});
  // The time shown for kept work comes from the ref's name, not from the commit, which is simply
  // bob's tip here: 20261216T080000Z must be listed as 2026-12-16T08:00:00Z.
  git(seed, {"update-ref", "refs/dwx/kept/a-bob/20261216T080000Z-abcd", kept_commit});

  auto r = zib({"agents", "--json"});
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  const auto list = json::parse(r.out)["agents"];
  ASSERT_EQ(list.size(), 2u) << r.out;
  EXPECT_EQ(list[0]["id"], "alice");
  EXPECT_EQ(list[0]["branch"], "a-alice");
  EXPECT_EQ(list[0]["last_commit"]["subject"], "add notes.md");
  EXPECT_TRUE(list[0]["last_commit"]["time"].is_string());
  EXPECT_EQ(list[0]["ahead"], 0);
  EXPECT_EQ(list[0]["behind"], 1);
  EXPECT_EQ(list[0]["uncommitted"], true);
  EXPECT_EQ(list[0]["kept"].size(), 0u);
  EXPECT_EQ(list[1]["id"], "bob");
  EXPECT_EQ(list[1]["ahead"], 1);
  EXPECT_EQ(list[1]["behind"], 0);
  EXPECT_EQ(list[1]["uncommitted"], false);
  ASSERT_EQ(list[1]["kept"].size(), 1u);
  EXPECT_EQ(list[1]["kept"][0]["taken_at"], "2026-12-16T08:00:00Z");
  EXPECT_EQ(list[1]["kept"][0]["restore"], "zib restore --agent bob");

  const auto text = lines_of(zib({"agents"}).out);
  // One line for alice, one for bob, and a third below bob's for his kept work with the command
  // that restores it.
  ASSERT_EQ(text.size(), 3u);
  EXPECT_NE(text[0].find("ahead 0, behind 1  uncommitted work"), std::string::npos) << text[0];
  EXPECT_NE(text[2].find("restore: zib restore --agent bob"), std::string::npos) << text[2];
}

// Ignored files hold work that no commit has, as untracked ones do; the listing counts them
// apart, since a person may well mean to leave them out.
TEST_F(Cli, AgentsCountsIgnoredFilesApartFromOtherUncommittedFiles) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& wt)> make;
    // Speaks of changed and untracked files only. An agent with nothing but ignored files has
    // false here, although its text line still says "uncommitted work: 1 ignored file".
    bool uncommitted;
    int uncommitted_files, ignored_files;
    std::string text;  // the end of the agent's line; empty: nothing about uncommitted work
  };
  const std::vector<Case> cases = {
      {"clean", [](const fs::path&) {}, false, 0, 0, ""},
      {"one ignored file", [](const fs::path& wt) { write_file(wt / "notes.tmp", "x\n"); }, false, 0, 1,
       "  uncommitted work: 1 ignored file"},
      {"ignored folder of two files and an untracked file",
       [](const fs::path& wt) {
         // The ignored folder must count as its two files, not as one entry, so a.o and b.o give 2
         // ignored files beside the one untracked draft.md.
         fs::create_directories(wt / "build");
         write_file(wt / "build" / "a.o", "x\n");
         write_file(wt / "build" / "b.o", "x\n");
         write_file(wt / "draft.md", "x\n");
       },
       true, 1, 2, "  uncommitted work: 1 file and 2 ignored files"},
      {"a change and an untracked file",
       [](const fs::path& wt) {
         // notes.md is already committed, so this is a change to a tracked file. It and the
         // untracked draft.md add up to 2 in the same count.
         write_file(wt / "notes.md", "two\n");
         write_file(wt / "draft.md", "x\n");
       },
       true, 2, 0, "  uncommitted work: 2 files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is the distance from the table's first element, so c has to be a reference into
    // the table; a copy would have an unrelated address.
    const std::string id = "g" + std::to_string(&c - cases.data());
    ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
    // Committed before the row's files are made, so that the patterns apply to them and .gitignore
    // is not itself counted as untracked. notes.md goes last because its subject has to end the
    // agent's line.
    commit_file(id, ".gitignore", "*.tmp\nbuild/\n");
    commit_file(id, "notes.md", "one\n");
    c.make(worktree(id));

    auto r = zib({"agents", "--json"});
    ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
    const auto list = json::parse(r.out)["agents"];
    ASSERT_EQ(list.size(), 1u) << r.out;
    EXPECT_EQ(list[0]["uncommitted"], c.uncommitted);
    // The default of -1 makes a missing field fail, where a default of 0 would let it pass in the
    // rows that expect no files.
    EXPECT_EQ(list[0].value("uncommitted_files", -1), c.uncommitted_files) << r.out;
    EXPECT_EQ(list[0].value("ignored_files", -1), c.ignored_files) << r.out;

    const auto text = lines_of(zib({"agents"}).out);
    ASSERT_EQ(text.size(), 1u);
    // Comparing the end of the line also covers the clean row: there the line must stop at the
    // subject, so a stray note about uncommitted work fails it.
    EXPECT_TRUE(text[0].ends_with("add notes.md" + c.text)) << text[0];
    // Forced, because three of the rows leave files that would stop the removal. Without it the
    // next row would list two agents and fail its check for one.
    ASSERT_EQ(zib({"agent", "remove", "--agent", id, "--force"}).status.code_or(-1), 0);
  }
}

// A folder that is a git repository of its own holds work that no commit stores, whether git
// would show it or ignore it: the listing names it under what is not stored (and counts none of
// its files as uncommitted), and a removal refuses over it unless forced.
TEST_F(Cli, ARepositoryOfItsOwnIsListedAsNotStoredAndStopsARemovalUnlessForced) {
  const fs::path seed = home / "psyches" / "tracked" / "seed";
  const struct {
    const char* name;
    const char* folder;
    // Without a commit the inner repository has no head that git could record, yet the listing and
    // the refusal must be the same as with one.
    bool with_commit;
  } rows[] = {
      {"at the top, with a commit", "research", true},
      {"without a commit", "research", false},
      {"in a subfolder", "notes/deep", true},
      {"in an ignored folder", "build/tool", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "n" + std::to_string(&row - rows);
    ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
    commit_file(id, ".gitignore", "build/\n");
    const fs::path nested = worktree(id) / row.folder;
    fs::create_directories(nested);
    // From here on the outer git treats the folder as a repository and does not look at the files
    // in it, so findings.md can only be reported through the folder's name.
    git(nested, {"init", "-q"});
    write_file(nested / "findings.md", "found\n");
    if (row.with_commit) {
      git(nested, {"add", "findings.md"});
      git(nested, {"commit", "-q", "-m", "findings"});
    }
    const std::string line = std::string(row.folder) + "/ is a git repository of its own: not stored";

    auto listed = zib({"agents", "--json"});
    ASSERT_EQ(listed.status.code_or(-1), 0) << listed.err;
    // at(0) throws on an empty list, which ends the test with a clear failure; indexing a constant
    // array past its end would be undefined.
    const auto agent = json::parse(listed.out)["agents"].at(0);
    // The path runs from the worktree's root down to the inner repository and ends in a slash:
    // notes/deep/, not notes/, for the one in a subfolder.
    EXPECT_EQ(agent["not_stored"], json::array({std::string(row.folder) + "/"})) << listed.out;
    EXPECT_EQ(agent["uncommitted_files"], 0) << listed.out;
    EXPECT_EQ(agent["ignored_files"], 0) << listed.out;
    const auto text = lines_of(zib({"agents"}).out);
    // The agent's own line, then the indented line about the repository. The first must not speak
    // of uncommitted work, since both file counts are 0.
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[0].find("uncommitted work"), std::string::npos) << text[0];
    EXPECT_EQ(text[1], "  " + line);

    auto refused = zib({"agent", "remove", "--agent", id});
    EXPECT_EQ(refused.status.code_or(-1), 1);
    EXPECT_EQ(refused.err,
              "zib: agent " + id +
                  " not removed: its worktree holds a git repository of its own, which no commit stores: " +
                  row.folder + "/ (--force removes it anyway)\n");
    EXPECT_EQ(read_file(nested / "findings.md"), "found\n");

    auto forced = zib({"agent", "remove", "--agent", id, "--force"});
    EXPECT_EQ(forced.status.code_or(-1), 0) << forced.err;
    EXPECT_FALSE(fs::exists(worktree(id)));
    // Git keeps a record of a worktree whose folder was merely deleted, so the missing folder
    // above does not prove that the removal went through git. The seed's list does.
    EXPECT_EQ(git(seed, {"worktree", "list"}).find("agents/" + id), std::string::npos);
  }
}

// Each reason to keep an agent, alone: refused without --force, and nothing removed.
TEST_F(Cli, AgentRemoveRefusesWhatCouldLoseWorkUnlessForced) {
  const fs::path remote = make_remote();
  const fs::path seed = home / "psyches" / "tracked" / "seed";
  struct Case {
    std::string name;
    bool sync_on;
    std::function<void(const std::string& id)> make;
    // Further arguments for both removals of the row. Whether it is empty also decides if the
    // branch must still exist at the end, as --delete-branch is the only one used.
    std::vector<std::string> extra;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"uncommitted",
       false,
       [&](const std::string& id) { write_file(worktree(id) / "draft.md", "x\n"); },
       {},
       "uncommitted work"},
      {"kept",
       false,
       [&](const std::string& id) {
         // The kept ref points at the branch's own tip, so it holds no commit that the branch
         // lacks. Its mere existence has to be enough for a refusal.
         git(seed, {"update-ref", "refs/dwx/kept/a-" + id + "/20261216T080000Z-abcd", "refs/heads/a-" + id});
       },
       {},
       "kept work"},
      {"unpushed",
       true,
       [&](const std::string& id) {
         // The commit is made with sync off so that it stays local. Sync has to be on again before
         // the removal, with the remote's copy one commit short.
         ASSERT_EQ(zib({"sync", "disable"}).status.code_or(-1), 0);
         commit_file(id, "late.md", "late\n");
         resume_sync(remote);  // 'sync enable' would push it
       },
       {},
       "commits that the remote's copy lacks"},
      {"live",
       false,
       [&](const std::string& id) { write_file(user / ".claude" / "LIVE_AGENT_IDS.json", "[\"" + id + "\"]"); },
       {},
       "lists it as live"},
      {"branch only here", false, [](const std::string&) {}, {"--delete-branch"}, "no remote copy has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(&c - cases.data());
    // Clears the list that an earlier row may have left, so that being live is the reason in its
    // own row alone. Removing a file that does not exist is no error.
    fs::remove(user / ".claude" / "LIVE_AGENT_IDS.json");
    if (c.sync_on) {
      enable_sync(remote);
    } else {
      // Sync carries over from row to row, so it is set each time. Disabling must also succeed
      // where it was never enabled, as in the first row.
      ASSERT_EQ(zib({"sync", "disable"}).status.code_or(-1), 0);
    }
    ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
    commit_file(id, "notes.md", "one\n");
    c.make(id);
    std::vector<std::string> args{"agent", "remove", "--agent", id};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto refused = zib(args);
    EXPECT_EQ(refused.status.code_or(-1), 1);
    expect_one_error_line(refused, "zib: agent " + id + " not removed: ");
    // The cause is checked as well as the exit code, since a refusal for some other reason would
    // also give 1 and hide that this row's reason went unnoticed.
    EXPECT_NE(refused.err.find(c.why), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::exists(worktree(id) / ".git")) << "removed although refused";

    // The same command with one more argument, so the row shows that --force alone overcomes the
    // refusal. In the last row it must let --delete-branch through too.
    args.push_back("--force");
    auto forced = zib(args);
    EXPECT_EQ(forced.status.code_or(-1), 0) << forced.err;
    EXPECT_FALSE(fs::exists(worktree(id)));
    EXPECT_EQ(git(seed, {"worktree", "list"}).find("agents/" + id), std::string::npos);
    // git branch --list prints nothing and still succeeds when no branch matches, so empty output
    // means that the branch is gone.
    const bool branch_left = !git(seed, {"branch", "--list", "a-" + id}).empty();
    EXPECT_EQ(branch_left, c.extra.empty()) << "the branch goes only with --delete-branch";
  }
  // The remote's branches are never touched.
  EXPECT_FALSE(git(remote, {"branch", "--list", "a-r2"}).empty());
}

// Every file that the head does not hold, ignored ones too, stops a removal without --force:
// git's own removal would delete an ignored file without a word. The refusal names the files.
TEST_F(Cli, AgentRemoveRefusesOnEveryFileTheHeadLacksAndNamesIt) {
  const fs::path seed = home / "psyches" / "tracked" / "seed";
  struct Case {
    std::string name;
    std::function<void(const fs::path& wt)> make;
    std::string named;  // what the refusal names
  };
  const std::vector<Case> cases = {
      {"ignored file", [](const fs::path& wt) { write_file(wt / "notes.tmp", "scratch\n"); }, "notes.tmp (ignored)"},
      {"file in an ignored folder",
       [](const fs::path& wt) {
         // Git's short status would show only build/ for this. The refusal has to go down to the
         // file, build/deep/out.log.
         fs::create_directories(wt / "build" / "deep");
         write_file(wt / "build" / "deep" / "out.log", "log\n");
       },
       "build/deep/out.log (ignored)"},
      {"untracked file", [](const fs::path& wt) { write_file(wt / "draft.md", "draft\n"); }, "draft.md"},
      {"staged new file",
       [&](const fs::path& wt) {
         write_file(wt / "staged.md", "staged\n");
         git(wt, {"add", "staged.md"});
       },
       "staged.md"},
      {"staged change",
       [&](const fs::path& wt) {
         write_file(wt / "notes.md", "two\n");
         git(wt, {"add", "notes.md"});
       },
       "notes.md"},
      {"unstaged change", [](const fs::path& wt) { write_file(wt / "notes.md", "two\n"); }, "notes.md"},
      {"deleted file", [](const fs::path& wt) { fs::remove(wt / "notes.md"); }, "notes.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {  // a row whose worktree went lets the others run
      const std::string id = "w" + std::to_string(&c - cases.data());
      // Throws rather than asserts: a failed ASSERT would return from the whole test, while the
      // catch below records the failure and goes on with the next row.
      if (zib({"worktree", "--agent", id}).status.code_or(-1) != 0) throw std::runtime_error("no worktree for " + id);
      commit_file(id, ".gitignore", "*.tmp\nbuild/\n");
      commit_file(id, "notes.md", "one\n");
      const std::string head = git(worktree(id), {"rev-parse", "HEAD"});
      c.make(worktree(id));
      // With these two options git lists single files even inside ignored folders. The text also
      // tells staged from unstaged, so a refusal that changed the index would show up when the two
      // are compared.
      const std::string before = git(worktree(id), {"status", "--porcelain", "--untracked-files=all", "--ignored"});

      auto refused = zib({"agent", "remove", "--agent", id});
      EXPECT_EQ(refused.status.code_or(-1), 1);
      expect_one_error_line(refused,
                            "zib: agent " + id + " not removed: its worktree holds uncommitted work: " + c.named);
      EXPECT_TRUE(fs::exists(worktree(id) / ".git")) << "removed although refused";
      EXPECT_EQ(git(worktree(id), {"status", "--porcelain", "--untracked-files=all", "--ignored"}), before);
      EXPECT_EQ(git(worktree(id), {"rev-parse", "HEAD"}), head);

      auto forced = zib({"agent", "remove", "--agent", id, "--force"});
      EXPECT_EQ(forced.status.code_or(-1), 0) << forced.err;
      EXPECT_FALSE(fs::exists(worktree(id)));
      EXPECT_EQ(git(seed, {"worktree", "list"}).find("agents/" + id), std::string::npos);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST_F(Cli, AgentRemoveRefusalNamesAFewFilesAndCountsTheRest) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", ".gitignore", "*.tmp\n");
  // Seven files against a limit of five names: a.md to e.md are named and the two ignored ones are
  // counted as "2 more". The count thus takes in ignored files, and these come after the others.
  for (const std::string name : {"a.md", "b.md", "c.md", "d.md", "e.md", "f.tmp", "g.tmp"}) {
    write_file(worktree("alice") / name, "x\n");
  }
  auto refused = zib({"agent", "remove", "--agent", "alice"});
  EXPECT_EQ(refused.status.code_or(-1), 1);
  expect_one_error_line(refused,
                        "zib: agent alice not removed: its worktree holds uncommitted work: a.md, b.md, c.md, "
                        "d.md, e.md and 2 more (--force removes it anyway)");
  // g.tmp is one of the files that the message only counts; it must survive the refusal like the
  // named ones.
  EXPECT_EQ(read_file(worktree("alice") / "g.tmp"), "x\n");
}

// The agent writes a file after remove has looked (writing takes no lock): a git wrapper on PATH
// writes it just before `worktree remove` runs, and the file must stop the removal.
TEST_F(Cli, AgentRemoveKeepsAFileWrittenAfterItsLookThroughAWrapperThatWritesJustBefore) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "notes.md", "one\n");
  const fs::path bin = tmp.path() / "wrapper";
  fs::create_directories(bin);
  // The arguments are padded with spaces so that "worktree remove" matches as whole words wherever
  // it stands. The script then hands over to the real git by its full path, because a plain "git"
  // would find the wrapper again and never end.
  write_file(bin / "git",
             "#!/bin/sh\n"
             "case \" $* \" in\n"
             "  *\" worktree remove \"*) echo late > '" +
                 (worktree("alice") / "late.md").string() +
                 "' ;;\n"
                 "esac\n"
                 "exec '" +
                 real_git() + "' \"$@\"\n");
  // Without the execute bit the search along PATH would pass over the wrapper and take the real
  // git, and late.md would never be written.
  fs::permissions(bin / "git", fs::perms::owner_all, fs::perm_options::add);
  path_env = bin.string() + ":" + path_env;
  auto r = zib({"agent", "remove", "--agent", "alice"});
  // The worktree was clean when remove looked, so only late.md can cause this refusal. Git itself
  // declines to remove a worktree with untracked files unless forced, which holds only if zib does
  // not pass force on its own account.
  EXPECT_EQ(r.status.code_or(-1), 1) << r.out;
  EXPECT_NE(r.err.find("uncommitted work"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(worktree("alice") / "late.md"), "late\n");
  EXPECT_EQ(read_file(worktree("alice") / "notes.md"), "one\n");
}

// Every field of an overview, one per line, so that two overviews compare as text.
std::string overview_text(const Outcome<AgentOverview>& o) {
  // A failure becomes text as well, so two overviews that fail compare equal only if kind, cause
  // and step all agree.
  if (!o) return fmt::format("failed: {} {} ({})\n", static_cast<int>(o.error().kind), o.error().cause, o.error().step);
  // Keeps an absent value apart from a real one: "ahead none" where there is no copy to compare
  // with, "ahead 0" where the two are level.
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("none"); };
  std::string text = fmt::format("id {}\nbranch {}\ntime {}\nsubject {}\ntrigger {}\nahead {}\nbehind {}\n", o->id,
                                 o->branch, opt(o->last_commit_time), opt(o->last_commit_subject),
                                 opt(o->last_commit_trigger), opt(o->ahead), opt(o->behind));
  text += fmt::format("uncommitted {}\nignored {}\nnot stored {}\nconflict copies {}\n", o->uncommitted_files,
                      o->ignored_files, fmt::join(o->not_stored, ","), fmt::join(o->conflict_copies, ","));
  for (const auto& k : o->kept) text += fmt::format("kept {} {} {} {}\n", k.branch, k.name, k.commit, k.in_stash_list);
  if (o->clash)
    text += fmt::format("clash {} {} {}\n", o->clash->head, o->clash->origin, fmt::join(o->clash->paths, ","));
  for (const auto& d : o->dropped) text += fmt::format("dropped {} {} {}\n", d.ref, d.commit, d.time);
  return text;
}

// Agents in every state at once: the listing of all of them, in any order, must give each one
// exactly what its overview alone gives, so that one agent's fields landing on another fails.
TEST_F(Cli, ListingOfManyAgentsGivesEachWhatItsOverviewAloneGives) {
  const fs::path remote = make_remote();
  const fs::path seed = home / "psyches" / "tracked" / "seed";
  int day = 0;
  // A commit of the agent's made by git itself, with its own date, so no two agents share one.
  auto commit = [&](const std::string& id, const std::string& message, std::vector<std::string> extra = {}) {
    // The extra arguments go before "commit", because git takes its -c settings only ahead of the
    // subcommand.
    std::vector<std::string> args = std::move(extra);
    // The commits carry no files, hence --allow-empty. Verbatim cleanup keeps the trailing spaces
    // and line breaks of the message, which the listing then has to cope with.
    for (const std::string a : {"commit", "-q", "--allow-empty", "--cleanup=verbatim", "-m"}) args.push_back(a);
    args.push_back(message);
    ++day;
    // The remainder keeps the zone's hour to one digit. The first commit gets
    // 2026-03-01T10:00:00+01:00, which the last check expects for "equal"; the tenth gets +00:00.
    args.push_back(fmt::format("--date=2026-03-{:02}T10:00:00+0{}:00", day, day % 10));
    git(worktree(id), args);
  };
  for (const std::string id : {"ahead", "behind", "diverged", "equal", "detached", "side", "latin", "broken"}) {
    ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
    commit_file(id, ".gitignore", "*.tmp\n");
  }
  // Made before sync is enabled, so it is pushed with the rest and "equal" stays at 0 and 0. The
  // subject is the whole first paragraph joined into one line: "first line second line".
  commit("equal", "first line   \nsecond line\n\nthe body\n");
  enable_sync(remote);  // every branch pushed, and origin's copies fetched
  ASSERT_EQ(zib({"sync", "disable"}).status.code_or(-1), 0);
  // Created with sync off and after the push, so origin has no copy of its branch. Its ahead and
  // behind must be absent, not 0.
  ASSERT_EQ(zib({"worktree", "--agent", "unfetched"}).status.code_or(-1), 0);
  commit("unfetched", "never pushed");

  commit("ahead", "ahead one");
  commit("ahead", "checkpoint\n\nTrigger: pulse\n");
  git(seed, {"update-ref", "refs/dwx/kept/a-ahead/20261216T080000Z-abcd", "refs/heads/a-ahead"});
  commit_on_remote(remote, "behind", "theirs.md");
  commit_on_remote(remote, "diverged", "theirs.md");
  // Runs after both commits on the remote, so that "behind" and "diverged" each get one commit
  // that their branch lacks.
  git(seed, {"fetch", "-q", "origin", "+refs/heads/*:refs/remotes/origin/*"});
  write_file(worktree("behind") / "draft.md", "draft\n");
  for (int i = 0; i < 3; ++i) commit("diverged", fmt::format("diverged {}", i));
  write_file(worktree("diverged") / "a.tmp", "x\n");
  write_file(worktree("diverged") / "b.tmp", "x\n");
  git(seed, {"update-ref", "refs/dwx/dropped/a-equal/20260101T000000Z", "refs/heads/a-equal"});
  commit("detached", "detached at this one");
  commit("detached", "the branch's tip");
  // The head now stands one commit below the branch's tip. The subject must come from the head,
  // while ahead counts from the branch: 2, not the 1 that the head would give.
  git(worktree("detached"), {"checkout", "-q", "--detach", "HEAD~1"});
  // The same split the other way round: the new commit is on another branch, so its subject is
  // shown but a-side itself remains 0 ahead.
  git(worktree("side"), {"checkout", "-q", "-b", "side"});
  commit("side", "on a side branch");
  // The byte e9 is the accented letter in Latin-1, and the setting records that encoding in the
  // commit. The listing must give the letter in UTF-8, as the bytes c3 a9.
  commit("latin", "caf\xe9 in Latin-1", {"-c", "i18n.commitEncoding=ISO-8859-1"});
  git(worktree("unfetched"), {"init", "-q", "research"});
  write_file(worktree("unfetched") / conflict_copy_name("notes.md", "elsewhere", 1767225600), "theirs\n");
  // A .git file that points at a folder which does not exist: git cannot open this worktree, so
  // its overview must fail without harming those of the others.
  write_file(worktree("broken") / ".git", "gitdir: " + (tmp.path() / "nowhere").string() + "\n");
  resume_sync(remote);

  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  // The library calls below run in this process, not in a child, so the clean environment has to
  // be set here. The vector holds the changes until the test ends; a local in the loop would be
  // gone after each pass.
  for (const auto& change : clean_env()) env.push_back(std::make_unique<test::ScopedEnv>(change.name, change.value));
  note_pull_clash("a-behind", PullClash{"h", "o", {"notes.md"}, "2026-01-01T00:00:00Z", false});

  // What each state must show, so that the comparison below cannot pass on empty overviews.
  const struct {
    std::string id, subject;
    std::optional<std::uint32_t> ahead, behind;
  } rows[] = {
      {"ahead", "checkpoint", 2, 0},
      {"behind", "add .gitignore", 0, 1},
      {"broken", "", std::nullopt, std::nullopt},
      {"detached", "detached at this one", 2, 0},
      {"diverged", "diverged 2", 3, 1},
      {"equal", "first line second line", 0, 0},
      {"latin", "caf\xc3\xa9 in Latin-1", 1, 0},
      {"side", "on a side branch", 0, 0},
      {"unfetched", "never pushed", std::nullopt, std::nullopt},
  };
  const std::vector<std::string> ids = list_agents();
  // The table must cover the agents one for one, because the loop below looks up the row for each
  // id.
  ASSERT_EQ(ids.size(), std::size(rows));
  for (const bool against_origin : {true, false}) {
    SCOPED_TRACE(against_origin ? "against origin" : "without origin");
    std::vector<std::string> backwards(ids.rbegin(), ids.rend());
    // Going through the list in both directions catches a result that is right only because of its
    // place in one particular order.
    for (const auto& order : {ids, backwards}) {
      const auto listed = agent_overviews(order, against_origin);
      ASSERT_EQ(listed.size(), order.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        // The main check: the text of the listed overview and that of a single one must agree in
        // each field, failures included.
        EXPECT_EQ(overview_text(listed[i]), overview_text(agent_overview(order[i], against_origin)));
        const auto& row = *std::find_if(std::begin(rows), std::end(rows), [&](auto& r) { return r.id == order[i]; });
        if (row.id == "broken") {
          ASSERT_FALSE(listed[i]);
          EXPECT_EQ(listed[i].error().kind, Failure::Kind::Refused);
          continue;
        }
        ASSERT_TRUE(listed[i]) << listed[i].error().cause;
        EXPECT_EQ(listed[i]->id, row.id);
        EXPECT_EQ(listed[i]->last_commit_subject, row.subject);
        // Without origin both counts must be absent for each agent, even where a fetched copy
        // exists.
        EXPECT_EQ(listed[i]->ahead, against_origin ? row.ahead : std::nullopt);
        EXPECT_EQ(listed[i]->behind, against_origin ? row.behind : std::nullopt);
      }
    }
  }
  const auto all = agent_overviews(ids, true);
  // Finds a result by its agent's position, which works because the listing keeps the order of the
  // ids it was given. It dereferences the outcome, so it is not for "broken", which holds a
  // failure.
  const auto at = [&](const std::string& id) { return *all[std::find(ids.begin(), ids.end(), id) - ids.begin()]; };
  EXPECT_EQ(at("ahead").last_commit_trigger, "pulse");
  EXPECT_EQ(at("ahead").kept.size(), 1u);
  EXPECT_EQ(at("behind").uncommitted_files, 1u);
  EXPECT_TRUE(at("behind").clash);
  EXPECT_EQ(at("diverged").ignored_files, 2u);
  EXPECT_EQ(at("equal").dropped.size(), 1u);
  // The library gives the folder without a slash at the end; the command's JSON shows it with one.
  EXPECT_EQ(at("unfetched").not_stored, std::vector<std::string>{"research"});
  EXPECT_EQ(at("unfetched").conflict_copies.size(), 1u);
  EXPECT_EQ(at("equal").last_commit_time, "2026-03-01T10:00:00+01:00");
}

TEST_F(Cli, RemovedAgentComesBackOnItsKeptBranch) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "notes.md", "one\n");
  // Goes through without --force although the commit is on no remote: sync was never enabled, the
  // worktree is clean and the branch keeps the commit.
  auto removed = zib({"agent", "remove", "--agent", "alice"});
  ASSERT_EQ(removed.status.code_or(-1), 0) << removed.err;
  EXPECT_NE(removed.out.find("branch a-alice kept"), std::string::npos) << removed.out;
  EXPECT_FALSE(fs::exists(worktree("alice")));
  EXPECT_EQ(zib({"agents"}).out, "");
  EXPECT_EQ(zib({"agent", "remove", "--agent", "alice"}).status.code_or(-1), 1) << "removed twice";

  // The same command that creates a new agent. Finding the branch still there, it must check that
  // out instead of starting afresh, so notes.md and its commit are back.
  auto back = zib({"worktree", "--agent", "alice"});
  ASSERT_EQ(back.status.code_or(-1), 0) << back.err;
  EXPECT_EQ(read_file(worktree("alice") / "notes.md"), "one\n");
  auto log = zib({"log", "--agent", "alice", "-n", "1"});
  EXPECT_NE(log.out.find("add notes.md"), std::string::npos) << log.out;
}

}  // namespace
}  // namespace dwx
