// Two machines that change one agent's files at once, syncing through one bare remote: after
// both have synced, both hold the same files, this side's version at each path that met and
// origin's version beside it, named after the machine that made it. Nothing either machine
// committed is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/conflict_copy.h"
#include "dwx/paths.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/settings.h"
#include "dwx/sync.h"
#include "dwx/timestamps.h"
#include "dwx/tracked.h"
#include "helpers/git_test_tools.h"

namespace dwx {
namespace {
namespace fs = std::filesystem;

constexpr const char* kAgent = "vosky";
constexpr const char* kBranch = "a-vosky";

// A file written with this content, or taken away.
using Files = std::map<std::string, std::optional<std::string>>;

struct Row {
  std::string name;
  Files base;                     // committed by the first machine, pulled by the second
  Files first;                    // the first machine's change, pushed first
  Files second;                   // the second machine's change, committed while it has not pulled the first's
  Files expected;                 // every file of the agent on both machines and the remote, after both synced
  std::vector<std::string> said;  // what the second machine's pull said, in order
};

class ConflictCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) GTEST_SKIP() << "git cannot be run";
    tmp_ = test::temp_dir_without_404("dwx-conflict-copies-");
  }

  // Runs `step` as machine `machine` (its home and its name in the stamps), sync on.
  template <class Step>
  void as(const fs::path& dir, const std::string& machine, Step&& step) {
    test::HomeEnvGuard home(dir / machine);
    test::ScopedEnv name("COMPUTERNAME", machine);
    SyncSettings s = load_sync_settings();
    s.state = SyncState::Enabled;
    s.remote_url = path_text(dir / "remote.git");
    ASSERT_TRUE(save_sync_settings(s));
    step();
  }

  static void commit(const Files& files, const std::string& message) {
    auto wt = ensure_agent_worktree(kAgent);
    ASSERT_TRUE(wt) << wt.error().diagnostic();
    std::vector<std::string> names;
    for (const auto& [path, content] : files) {
      if (content) {
        test::write_file(*wt / path, *content);
      } else {
        fs::remove(*wt / path);
      }
      names.push_back(path);
    }
    auto done = commit_agent_payload(kAgent, names, message);
    ASSERT_TRUE(done) << message << ": " << done.error().diagnostic();
  }

  static std::vector<std::string> pull() {
    auto wt = ensure_agent_worktree(kAgent);
    EXPECT_TRUE(wt) << wt.error().diagnostic();
    std::vector<std::string> said;
    auto pulled = sync_pull(kBranch, *wt, &said);
    EXPECT_TRUE(pulled) << pulled.error().cause;
    return said;
  }

  // Every file of the agent's (info.json and the store's own files aside) in `listing`, a
  // worktree's or a tree's, read with `read`.
  template <class Read>
  static Files files_of(const std::vector<std::string>& listing, Read&& read) {
    Files out;
    for (const auto& path : listing) {
      if (path == "info.json" || path.starts_with(".git")) continue;
      out[path] = read(path);
    }
    return out;
  }

  static Files worktree_files() {
    const fs::path wt = agent_dir(kAgent);
    std::vector<std::string> listed;
    for (const auto& line : test::lines_of(test::git_ok(wt, {"ls-files"}))) listed.push_back(line);
    Files out = files_of(listed, [&](const std::string& p) { return test::read_file(wt / p); });
    EXPECT_EQ(test::git_ok(wt, {"status", "--porcelain", "--untracked-files=all"}), "") << "the worktree is not clean";
    return out;
  }

  void check(const Row& row) {
    const fs::path dir = tmp_->path() / row.name;
    fs::create_directories(dir);
    test::git_ok(dir, {"init", "-q", "--bare", "remote.git"});
    as(dir, "box:one", [&] { commit(row.base, "base"); });
    as(dir, "two", [&] { (void)pull(); });
    as(dir, "box:one", [&] { commit(row.first, "first: change"); });
    std::vector<std::string> said;
    as(dir, "two", [&] {
      // The commit's own round pushes first, finds the first machine's push there before it,
      // replays onto that work and pushes again; the pull then finds that done, and says it
      // again only if it did it.
      const fs::path log = sync_log_path();
      commit(row.second, "second: change");
      said = test::lines_of(fs::exists(log) ? test::read_file(log) : "");
      EXPECT_TRUE(pull().empty());
    });
    // The sync log's lines carry a time first.
    for (auto& line : said) line = line.substr(line.find(' ') + 1);
    ASSERT_FALSE(said.empty()) << "the lost push is not in the sync log";
    EXPECT_EQ(said.back(), "push of a-vosky: another machine had pushed first; its work was pulled and the push made");
    said.pop_back();
    EXPECT_EQ(said, row.said);

    Files on_two, on_one;
    as(dir, "two", [&] { on_two = worktree_files(); });
    as(dir, "box:one", [&] {
      (void)pull();
      on_one = worktree_files();
    });
    Files expected;
    for (const auto& [path, content] : row.expected) {
      if (content) expected[path] = content;
    }
    EXPECT_EQ(on_two, expected) << "the second machine";
    EXPECT_EQ(on_one, expected) << "the first machine";
    const fs::path bare = dir / "remote.git";
    std::vector<std::string> listed;
    for (const auto& line : test::lines_of(test::git_ok(bare, {"ls-tree", "-r", "--name-only", kBranch}))) {
      listed.push_back(line);
    }
    EXPECT_EQ(files_of(listed,
                       [&](const std::string& p) {
                         return std::optional<std::string>(
                             test::git_in_dir(bare, {"cat-file", "blob", std::string(kBranch) + ":" + p}).out);
                       }),
              expected)
        << "the remote";
  }

  std::unique_ptr<platform::TempDir> tmp_;
};

TEST_F(ConflictCopies, BothMachinesEndWithThisSidesFileAndOriginsBesideIt) {
  const std::string day = now_text().substr(0, 10);
  // The first machine's name holds a character Windows refuses in file names.
  const auto copy = [&](const std::string& stem, const std::string& ext, const std::string& more = "") {
    return stem + " (from box-one " + day + more + ")" + ext;
  };
  const auto kept = [](const std::string& path, const std::string& as) {
    return "pull of a-vosky: " + path + " was changed here and on origin; origin's version is kept beside it as " + as;
  };
  const std::string bin_base("\x89PNG\0base", 9), bin_one("\x89PNG\0one", 8), bin_two("\x89PNG\0two", 8);
  const Row rows[] = {
      {"same-line",
       {{"plan.md", "plan: A\n"}},
       {{"plan.md", "plan: B\n"}},
       {{"plan.md", "plan: C\n"}},
       {{"plan.md", "plan: C\n"}, {copy("plan", ".md"), "plan: B\n"}},
       {kept("plan.md", copy("plan", ".md"))}},
      {"add-add",
       {{"plan.md", "plan\n"}},
       {{"notes/new.md", "one's note\n"}},
       {{"notes/new.md", "two's note\n"}},
       {{"plan.md", "plan\n"}, {"notes/new.md", "two's note\n"}, {"notes/" + copy("new", ".md"), "one's note\n"}},
       {kept("notes/new.md", "notes/" + copy("new", ".md"))}},
      {"origin-deletes-this-side-changes",
       {{"plan.md", "plan\n"}, {"old.md", "old\n"}},
       {{"old.md", std::nullopt}},
       {{"old.md", "old, changed\n"}},
       {{"plan.md", "plan\n"}, {"old.md", "old, changed\n"}},
       {"pull of a-vosky: origin deleted old.md, which this machine had changed; this machine's version stays"}},
      {"this-side-deletes-origin-changes",
       {{"plan.md", "plan\n"}, {"old.md", "old\n"}},
       {{"old.md", "old, changed\n"}},
       {{"old.md", std::nullopt}},
       {{"plan.md", "plan\n"}, {copy("old", ".md"), "old, changed\n"}},
       {kept("old.md", copy("old", ".md"))}},
      {"binary",
       {{"img.png", bin_base}},
       {{"img.png", bin_one}},
       {{"img.png", bin_two}},
       {{"img.png", bin_two}, {copy("img", ".png"), bin_one}},
       {kept("img.png", copy("img", ".png"))}},
      {"copy-name-taken",
       {{"plan.md", "plan: A\n"}, {copy("plan", ".md"), "kept before\n"}},
       {{"plan.md", "plan: B\n"}},
       {{"plan.md", "plan: C\n"}},
       {{"plan.md", "plan: C\n"}, {copy("plan", ".md"), "kept before\n"}, {copy("plan", ".md", " 2"), "plan: B\n"}},
       {kept("plan.md", copy("plan", ".md", " 2"))}},
      // guard: changes that do not meet replay as they always did, with nothing copied or said
      {"clean",
       {{"plan.md", "1\n2\n3\n4\n5\n6\n"}},
       {{"plan.md", "1 one\n2\n3\n4\n5\n6\n"}},
       {{"plan.md", "1\n2\n3\n4\n5\n6 two\n"}},
       {{"plan.md", "1 one\n2\n3\n4\n5\n6 two\n"}},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

}  // namespace
}  // namespace dwx
