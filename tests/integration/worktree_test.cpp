// An agent's worktree whose .git file git cannot follow: every command that uses the worktree
// mends it from git's record of it (or adds it again on its branch when that record is gone),
// never losing the agent's files, or fails with one line that names the worktree and what is
// wrong; `zib agent remove --force` retires it with git's record. zib runs as a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "helpers/cli_fixture.h"

namespace dwx {
namespace {

using namespace test_cli;

// One damage, done to `broken`'s worktree; `other` is another agent, whose record a damage
// may name.
struct Damage {
  std::string name;
  std::function<void(const fs::path& seed, const std::string& broken, const std::string& other)> make;
  bool mendable;
  std::string what;  // what the line of an unmendable worktree says is wrong
};

class Broken : public Cli {
 protected:
  fs::path seed() { return home / "psyches" / "tracked" / "seed"; }
  fs::path record(const std::string& id) { return seed() / "worktrees" / id; }

  const std::vector<Damage> damages = {
      {"gitdir naming a missing folder", dot_git("gitdir: /nonexistent\n"), true, ""},
      {"garbage", dot_git("\x01\x02 nothing git can read\n"), true, ""},
      {"empty", dot_git(""), true, ""},
      {"gitdir naming another agent's record",
       [this](const fs::path& s, const std::string& id, const std::string& other) {
         write_file(worktree(id) / ".git", "gitdir: " + (s / "worktrees" / other).string() + "\n");
       },
       true, ""},
      {"garbage, and git's record gone",
       [this](const fs::path& s, const std::string& id, const std::string&) {
         fs::remove_all(s / "worktrees" / id);
         write_file(worktree(id) / ".git", "garbage\n");
       },
       true, ""},
      {".git a folder",
       [this](const fs::path&, const std::string& id, const std::string&) {
         fs::remove(worktree(id) / ".git");
         fs::create_directories(worktree(id) / ".git");
       },
       false, ".git is not a file"},
  };

  std::function<void(const fs::path&, const std::string&, const std::string&)> dot_git(std::string text) {
    return [this, text](const fs::path&, const std::string& id, const std::string&) {
      write_file(worktree(id) / ".git", text);
    };
  }

  // Each damage in turn, on agents of its own: b<n>, with a committed note and a draft that no
  // commit holds, and o<n>, which stays sound. A row that throws fails alone.
  void for_each_damage(
      const std::function<void(const Damage&, const std::string& id, const std::string& other)>& body) {
    for (const auto& d : damages) {
      SCOPED_TRACE(d.name);
      const std::string n = std::to_string(&d - damages.data());
      const std::string id = "b" + n, other = "o" + n;
      try {
        for (const std::string& a : {id, other}) {
          if (zib({"worktree", "--agent", a}).status.code_or(-1) != 0) throw std::runtime_error("no worktree for " + a);
          commit_file(a, "notes.md", a + " one\n");
        }
        write_file(worktree(id) / "draft.md", "draft\n");
        body(d, id, other);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }

  void make(const Damage& d, const std::string& id, const std::string& other) { d.make(seed(), id, other); }

  // git opens the worktree on its own branch, and git's record names the worktree back.
  void expect_sound(const std::string& id) {
    SCOPED_TRACE("agent " + id);
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(git(worktree(id), {"rev-parse", "--show-toplevel"}), worktree(id), ec));
    EXPECT_TRUE(fs::equivalent(git(worktree(id), {"rev-parse", "--absolute-git-dir"}), record(id), ec));
    EXPECT_EQ(git(worktree(id), {"rev-parse", "--abbrev-ref", "HEAD"}), "a-" + id);
    ASSERT_TRUE(fs::exists(record(id) / "gitdir"));
    EXPECT_TRUE(fs::equivalent(trim(read_file(record(id) / "gitdir")), worktree(id) / ".git", ec));
  }

  std::string cannot_open(const std::string& id, const Damage& d) {
    return "cannot open the worktree " + worktree(id).string() + ": " + d.what;
  }
};

TEST_F(Broken, WorktreeMendsItOrNamesWhatIsWrong) {
  for_each_damage([&](const Damage& d, const std::string& id, const std::string& other) {
    const std::string other_head = git(seed(), {"rev-parse", "a-" + other});
    make(d, id, other);

    auto r = zib({"worktree", "--agent", id});
    if (d.mendable) {
      EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
      EXPECT_EQ(r.out, worktree(id).string() + "\n");
      EXPECT_EQ(r.err.rfind("tracked: repaired the worktree " + worktree(id).string() + " (", 0), 0u) << r.err;
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
      expect_sound(id);
      EXPECT_EQ(git(worktree(id), {"status", "--porcelain", "--untracked-files=all"}), "?? draft.md")
          << "the files are the agent's, the index the branch's";
      // Nothing changes once it is sound.
      auto again = zib({"worktree", "--agent", id});
      EXPECT_EQ(again.status.code_or(-1), 0);
      EXPECT_EQ(again.err, "");
    } else {
      EXPECT_EQ(r.status.code_or(-1), 1) << r.out;
      expect_one_error_line(r, "zib: git failed: " + cannot_open(id, d));
    }
    EXPECT_EQ(read_file(worktree(id) / "notes.md"), id + " one\n");
    EXPECT_EQ(read_file(worktree(id) / "draft.md"), "draft\n");
    expect_sound(other);
    EXPECT_EQ(git(seed(), {"rev-parse", "a-" + other}), other_head);
  });
}

TEST_F(Broken, CommitMendsItOrNamesWhatIsWrongAndNeverLandsOnAnotherBranch) {
  for_each_damage([&](const Damage& d, const std::string& id, const std::string& other) {
    const std::string other_head = git(seed(), {"rev-parse", "a-" + other});
    const std::string head = git(seed(), {"rev-parse", "a-" + id});
    make(d, id, other);

    auto r = zib({"commit", "--agent", id, "-m", "the draft", "draft.md"});
    if (d.mendable) {
      EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
      expect_sound(id);
      EXPECT_EQ(git(seed(), {"rev-parse", "a-" + id + "~1"}), head);
      EXPECT_EQ(git(seed(), {"show", "a-" + id + ":draft.md"}), "draft");
      EXPECT_EQ(git(worktree(id), {"status", "--porcelain", "--untracked-files=all"}), "");
    } else {
      EXPECT_EQ(r.status.code_or(-1), 1) << r.out;
      expect_one_error_line(r, "zib: git failed: " + cannot_open(id, d));
      EXPECT_EQ(git(seed(), {"rev-parse", "a-" + id}), head);
    }
    EXPECT_EQ(read_file(worktree(id) / "draft.md"), "draft\n");
    expect_sound(other);
    EXPECT_EQ(git(seed(), {"rev-parse", "a-" + other}), other_head) << "a commit landed on another agent's branch";
  });
}

// The listing changes nothing: it says which worktree git cannot open and what is wrong, and
// goes on with the others.
TEST_F(Broken, AgentsNamesWhatIsWrongAndListsTheOthers) {
  for_each_damage([&](const Damage& d, const std::string& id, const std::string& other) {
    make(d, id, other);
    auto dot_git_text = [&] {
      return fs::is_regular_file(worktree(id) / ".git") ? read_file(worktree(id) / ".git") : "<no file>";
    };
    const std::string before = dot_git_text();

    auto r = zib({"agents"});
    EXPECT_EQ(r.status.code_or(-1), 1);
    EXPECT_EQ(r.err.rfind("zib: agent " + id + ": cannot open the worktree " + worktree(id).string() + ": ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("('zib worktree --agent " + id + "' repairs what it can)"), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.out.find(other + " (a-" + other + ")"), std::string::npos) << r.out;
    EXPECT_EQ(dot_git_text(), before);
    // The next row's listing is about its own agents.
    for (const std::string& a : {id, other})
      EXPECT_EQ(zib({"agent", "remove", "--agent", a, "--force"}).status.code_or(-1), 0);
  });
}

// Unforced, a mended worktree is looked at as any other (its draft stops the removal); one that
// cannot be mended cannot be looked at, and stops it too.
TEST_F(Broken, RemoveWithoutForceKeepsTheAgentsFiles) {
  for_each_damage([&](const Damage& d, const std::string& id, const std::string& other) {
    make(d, id, other);

    auto r = zib({"agent", "remove", "--agent", id});
    EXPECT_EQ(r.status.code_or(-1), 1) << r.out;
    if (d.mendable) {
      const auto lines = lines_of(r.err);
      ASSERT_EQ(lines.size(), 2u) << r.err;
      EXPECT_EQ(lines[0].rfind("tracked: repaired the worktree ", 0), 0u) << r.err;
      EXPECT_EQ(lines[1], "zib: agent " + id +
                              " not removed: its worktree holds uncommitted work: draft.md "
                              "(--force removes it anyway)");
      expect_sound(id);
    } else {
      expect_one_error_line(r, "zib: agent " + id + " not removed: " + cannot_open(id, d));
    }
    EXPECT_EQ(read_file(worktree(id) / "notes.md"), id + " one\n");
    EXPECT_EQ(read_file(worktree(id) / "draft.md"), "draft\n");
    expect_sound(other);
  });
}

TEST_F(Broken, RemoveWithForceRetiresItWithGitsRecordAndKeepsItsBranch) {
  for_each_damage([&](const Damage& d, const std::string& id, const std::string& other) {
    const std::string head = git(seed(), {"rev-parse", "a-" + id});
    make(d, id, other);

    auto r = zib({"agent", "remove", "--agent", id, "--force"});
    EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
    EXPECT_NE(r.out.find("branch a-" + id + " kept"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(worktree(id)));
    EXPECT_FALSE(fs::exists(record(id)));
    EXPECT_EQ(git(seed(), {"worktree", "list"}).find("agents/" + id), std::string::npos);
    EXPECT_EQ(git(seed(), {"rev-parse", "a-" + id}), head);
    expect_sound(other);

    // It comes back on its branch.
    auto back = zib({"worktree", "--agent", id});
    EXPECT_EQ(back.status.code_or(-1), 0) << back.err;
    EXPECT_EQ(back.err, "");
    expect_sound(id);
    EXPECT_EQ(read_file(worktree(id) / "notes.md"), id + " one\n");

    // And --delete-branch takes the branch too, as for a sound worktree.
    make(d, id, other);
    auto gone = zib({"agent", "remove", "--agent", id, "--force", "--delete-branch"});
    EXPECT_EQ(gone.status.code_or(-1), 0) << gone.err;
    EXPECT_FALSE(fs::exists(worktree(id)));
    EXPECT_EQ(git(seed(), {"branch", "--list", "a-" + id}), "");
    expect_sound(other);
  });
}

}  // namespace
}  // namespace dwx
