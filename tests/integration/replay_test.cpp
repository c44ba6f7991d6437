// A pull replays the agent's own commits onto origin's away from the agent's worktree. What it
// leaves must be the history an ordinary "git rebase -X theirs" makes of the same commits, so that
// every machine of the agent reads the same history; where that rebase would stop, the agent's
// side wins, its file or its deletion. Where the sides' changes met, origin's version is kept
// beside the agent's, in a commit of its own after the replayed one.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/paths.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/recovery.h"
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
constexpr const char* kOriginBranch = "origin/a-vosky";
constexpr const char* kStoreIdentity = "dwx-bootstrap <dwx-bootstrap@localhost>";

// A file written with this content, or taken away.
struct Change {
  std::string path;
  std::optional<std::string> content;
};
struct Commit {
  std::string subject;
  std::vector<Change> changes;
};

struct Row {
  std::string name;
  std::vector<Change> base;   // committed and pushed by the store
  Commit origin;              // someone else's, pushed from another clone
  std::vector<Commit> local;  // the agent's, committed with git directly and not pushed
  bool reference_stops;       // the plain rebase stops on a conflict "-X theirs" cannot settle
  // The new head's files and their content; a path it must not have, absent.
  std::map<std::string, std::optional<std::string>> expected;
  // Origin's versions kept beside the agent's: the path and its copy, in the order made.
  std::vector<std::pair<std::string, std::string>> copies = {};
  // Files origin deleted and the agent changed: the agent's stays, and the pull says so.
  std::vector<std::string> kept_over_deletion = {};
};

// One commit as the comparison sees it.
struct Logged {
  std::string tree, message, author, committer;
  bool operator==(const Logged&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Logged& l) {
    return os << "{tree " << l.tree << ", author " << l.author << ", committer " << l.committer << ", message \""
              << l.message << "\"}";
  }
};

// The commits of `range`, oldest first.
std::vector<Logged> history(const fs::path& dir, const std::string& range) {
  const auto log =
      test::git_in_dir(dir, {"log", "--reverse", "--format=%T%x00%B%x00%an <%ae>%x00%cn <%ce>%x1e", range});
  EXPECT_TRUE(log.status.success()) << "git log " << range << ": " << log.err;
  std::vector<Logged> out;
  std::string_view rest = log.out;
  for (auto end = rest.find('\x1e'); end != std::string_view::npos; end = rest.find('\x1e')) {
    std::string_view record = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (record.starts_with('\n')) record.remove_prefix(1);  // the line feed between entries
    std::vector<std::string> fields;
    for (auto nul = record.find('\0'); nul != std::string_view::npos; nul = record.find('\0')) {
      fields.emplace_back(record.substr(0, nul));
      record.remove_prefix(nul + 1);
    }
    fields.emplace_back(record);
    EXPECT_EQ(fields.size(), 4u) << "unexpected log record";
    if (fields.size() == 4) out.push_back({fields[0], fields[1], fields[2], fields[3]});
  }
  return out;
}

// A subject and a body, so that a replay that keeps only the subject shows.
std::string message_of(const Commit& c) { return c.subject + "\n\nwhy: " + c.subject + "\n"; }

void apply(const fs::path& dir, const std::vector<Change>& changes) {
  for (const auto& ch : changes) {
    if (ch.content) {
      test::write_file(dir / ch.path, *ch.content);
      test::git_ok(dir, {"add", "--", ch.path});
    } else {
      test::git_ok(dir, {"rm", "-q", "--", ch.path});
    }
  }
}

void commit_as(const fs::path& dir, const char* name, const Commit& c) {
  apply(dir, c.changes);
  test::git_ok(dir, {"-c", std::string("user.name=") + name, "-c",
                     std::string("user.email=") + name + "@example.invalid", "commit", "-q", "-m", message_of(c)});
}

std::set<fs::path> listed_worktrees(const fs::path& seed) {
  std::set<fs::path> out;
  for (const auto& line : test::lines_of(test::git_ok(seed, {"--git-dir=.", "worktree", "list", "--porcelain"}))) {
    if (line.starts_with("worktree ")) out.insert(fs::weakly_canonical(line.substr(9)));
  }
  return out;
}

class ReplayMatchesRebase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) GTEST_SKIP() << "git cannot be run";
    tmp_ = test::temp_dir_without_404("dwx-replay-");
  }

  // The pull's history after origin's head, checked against the plain rebase in a clone.
  void check(const Row& row) {
    const fs::path dir = tmp_->path() / row.name;
    const fs::path bare = dir / "remote.git";
    fs::create_directories(dir);
    test::git_ok(dir, {"init", "-q", "--bare", "remote.git"});
    test::HomeEnvGuard guard(dir / "home");
    SyncSettings settings = load_sync_settings();
    settings.state = SyncState::Enabled;
    settings.remote_url = bare.string();
    ASSERT_TRUE(save_sync_settings(settings));

    auto made = ensure_agent_worktree(kAgent);
    ASSERT_TRUE(made) << made.error().diagnostic();
    const fs::path wt = *made;
    std::vector<std::string> names;
    for (const auto& ch : row.base) {
      test::write_file(wt / ch.path, *ch.content);
      names.push_back(ch.path);
    }
    auto based = commit_agent_payload(kAgent, names, "base");
    ASSERT_TRUE(based) << based.error().diagnostic();
    const std::string base = test::git_ok(bare, {"rev-parse", kBranch});
    ASSERT_EQ(base, test::git_ok(wt, {"rev-parse", "HEAD"})) << "the base was not pushed";

    test::git_ok(dir, {"clone", "-q", "--branch", kBranch, bare.string(), "other"});
    commit_as(dir / "other", "other", row.origin);
    test::git_ok(dir / "other", {"push", "-q", "origin", kBranch});
    const std::string origin = test::git_ok(bare, {"rev-parse", kBranch});
    for (const auto& c : row.local) commit_as(wt, "agent", c);
    const std::vector<Logged> own = history(wt, base + ".." + kBranch);

    // The reference: the same commits rebased by git itself, under the store's identity.
    const fs::path ref = dir / "reference";
    test::git_ok(dir, {"clone", "-q", "--branch", kBranch, bare.string(), "reference"});
    test::git_ok(ref, {"fetch", "-q", wt.string(), std::string(kBranch) + ":local"});
    test::git_ok(ref, {"checkout", "-q", "local"});
    const auto rebased =
        test::git_in_dir(ref, {"-c", "user.name=dwx-bootstrap", "-c", "user.email=dwx-bootstrap@localhost", "rebase",
                               "-q", "-X", "theirs", kOriginBranch});
    ASSERT_EQ(!rebased.status.success(), row.reference_stops) << rebased.out << rebased.err;

    std::vector<std::string> said;
    auto pulled = sync_pull(kBranch, wt, &said);
    ASSERT_TRUE(pulled) << pulled.error().cause;
    EXPECT_EQ(*pulled, SyncRound::Done);
    std::vector<std::string> told;
    for (const auto& [path, copy] : row.copies) {
      told.push_back("pull of a-vosky: " + path +
                     " was changed here and on origin; origin's version is kept beside it as " + copy);
    }
    for (const auto& path : row.kept_over_deletion) {
      told.push_back("pull of a-vosky: origin deleted " + path +
                     ", which this machine had changed; this machine's version stays");
    }
    EXPECT_EQ(said, told);
    const std::string next = test::git_ok(wt, {"rev-parse", "HEAD"});
    EXPECT_TRUE(test::git_in_dir(wt, {"merge-base", "--is-ancestor", origin, next}).status.success())
        << "the new head does not build on origin's";

    auto replayed = history(wt, origin + ".." + next);
    // Among the agent's commits, one commit of the store's for each copy; its files are stated below.
    std::vector<Logged> kept_copies;
    for (const auto& [path, copy] : row.copies) {
      kept_copies.push_back(
          {"", "conflict: kept origin's " + path + " as " + copy + "\n", kStoreIdentity, kStoreIdentity});
    }
    std::vector<Logged> copy_commits;
    std::erase_if(replayed, [&](const Logged& l) {
      if (!l.message.starts_with("conflict: kept origin's ")) return false;
      copy_commits.push_back(l);
      copy_commits.back().tree.clear();
      return true;
    });
    EXPECT_EQ(copy_commits, kept_copies);
    if (!row.reference_stops) {
      EXPECT_EQ(replayed, history(ref, origin + "..HEAD"));
    } else {
      // The commits are the agent's, made again by the store; their trees are stated below.
      std::vector<Logged> expected = own, got = replayed;
      for (auto& l : expected) {
        l.tree.clear();
        l.committer = kStoreIdentity;
      }
      for (auto& l : got) l.tree.clear();
      EXPECT_EQ(got, expected);
    }

    std::set<std::string> files;
    for (const auto& [path, content] : row.expected) {
      if (content) files.insert(path);
    }
    const auto listed = test::lines_of(test::git_ok(wt, {"ls-tree", "-r", "--name-only", next}));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), files) << "the new head's files";
    for (const auto& [path, content] : row.expected) {
      SCOPED_TRACE(path);
      const auto in_tree = test::git_in_dir(wt, {"cat-file", "blob", next + ":" + path});
      if (content) {
        EXPECT_EQ(in_tree.out, *content);
        EXPECT_EQ(fs::exists(wt / path) ? test::read_file(wt / path) : "(absent)", *content);
      } else {
        EXPECT_FALSE(in_tree.status.success()) << "still in the new head: " << in_tree.out;
        EXPECT_FALSE(fs::exists(wt / path)) << "still in the worktree";
      }
    }

    EXPECT_EQ(test::git_ok(wt, {"status", "--porcelain"}), "");
    EXPECT_EQ(test::git_ok(wt, {"symbolic-ref", "HEAD"}), std::string("refs/heads/") + kBranch);
    EXPECT_FALSE(rebase_pending_via_gitdir(wt)) << "rebase state left in the worktree";
    EXPECT_EQ(load_sync_settings().consecutive_failures, 0u) << load_sync_settings().last_failure_reason.value_or("");
    const fs::path seed = seed_repo_dir();
    EXPECT_EQ(listed_worktrees(seed), (std::set<fs::path>{fs::weakly_canonical(seed), fs::weakly_canonical(wt)}))
        << "a scratch worktree is left";
    EXPECT_EQ(test::git_ok(bare, {"rev-parse", kBranch}), next) << "origin was not given the new head";
  }

  std::unique_ptr<platform::TempDir> tmp_;
};

TEST_F(ReplayMatchesRebase, PullLeavesTheHistoryOfARebaseWithTheAgentsSideWinningAndOriginsVersionBesideIt) {
  const std::string lines = "1\n2\n3\n4\n5\n6\n7\n8\n";
  // Origin's commits here carry no stamp: their copies are named "from origin", on today's date.
  const std::string day = now_text().substr(0, 10);
  const auto copy_of = [&](const std::string& stem, const std::string& ext, const std::string& more = "") {
    return stem + " (from origin " + day + more + ")" + ext;
  };
  const std::string bin_base("PNG\0base", 8), bin_origin("PNG\0origin", 10), bin_local("PNG\0local", 9);
  const Row rows[] = {
      // guard: nothing meets, nothing is copied
      {"clean",
       {{"f.md", "base\n"}},
       {"other: add o.md", {{"o.md", "from origin\n"}}},
       {{"local: add l.md", {{"l.md", "local\n"}}}},
       false,
       {{"f.md", "base\n"}, {"o.md", "from origin\n"}, {"l.md", "local\n"}}},
      // Origin's hunk away from the conflict stays; the conflicting line is the agent's, and
      // origin's whole file is kept beside it.
      {"same-line",
       {{"notes/f.md", lines}},
       {"other: lines 1 and 7", {{"notes/f.md", "1 origin\n2\n3\n4\n5\n6\n7 origin\n8\n"}}},
       {{"local: line 7", {{"notes/f.md", "1\n2\n3\n4\n5\n6\n7 local\n8\n"}}}},
       false,
       {{"notes/f.md", "1 origin\n2\n3\n4\n5\n6\n7 local\n8\n"},
        {"notes/" + copy_of("f", ".md"), "1 origin\n2\n3\n4\n5\n6\n7 origin\n8\n"}},
       {{"notes/f.md", "notes/" + copy_of("f", ".md")}}},
      {"add-add",
       {{"f.md", "base\n"}},
       {"other: add n.md", {{"n.md", "origin's\n"}}},
       {{"local: add n.md", {{"n.md", "local's\n"}}}},
       false,
       {{"f.md", "base\n"}, {"n.md", "local's\n"}, {copy_of("n", ".md"), "origin's\n"}},
       {{"n.md", copy_of("n", ".md")}}},
      // Origin deleted what the agent changed: the agent's file stays, no copy.
      {"modify-delete",
       {{"f.md", "v1\n"}, {"g.md", "g\n"}},
       {"other: delete f.md", {{"f.md", std::nullopt}, {"o.md", "from origin\n"}}},
       {{"local: change f.md", {{"f.md", "local v2\n"}}}, {"local: add l.md", {{"l.md", "local\n"}}}},
       true,
       {{"f.md", "local v2\n"}, {"g.md", "g\n"}, {"o.md", "from origin\n"}, {"l.md", "local\n"}},
       {},
       {"f.md"}},
      // The agent deleted what origin changed: the deletion stands, origin's file beside it.
      {"delete-modify",
       {{"f.md", "v1\n"}, {"g.md", "g\n"}},
       {"other: change f.md", {{"f.md", "origin v2\n"}, {"o.md", "from origin\n"}}},
       {{"local: delete f.md", {{"f.md", std::nullopt}}}, {"local: add l.md", {{"l.md", "local\n"}}}},
       true,
       {{"f.md", std::nullopt},
        {"g.md", "g\n"},
        {"o.md", "from origin\n"},
        {"l.md", "local\n"},
        {copy_of("f", ".md"), "origin v2\n"}},
       {{"f.md", copy_of("f", ".md")}}},
      {"binary",
       {{"img.png", bin_base}},
       {"other: change img.png", {{"img.png", bin_origin}}},
       {{"local: change img.png", {{"img.png", bin_local}}}},
       false,
       {{"img.png", bin_local}, {copy_of("img", ".png"), bin_origin}},
       {{"img.png", copy_of("img", ".png")}}},
      // A name already taken gets a number.
      {"copy-name-taken",
       {{"f.md", "base\n"}, {copy_of("f", ".md"), "an older copy\n"}},
       {"other: change f.md", {{"f.md", "origin\n"}}},
       {{"local: change f.md", {{"f.md", "local\n"}}}},
       false,
       {{"f.md", "local\n"}, {copy_of("f", ".md"), "an older copy\n"}, {copy_of("f", ".md", " 2"), "origin\n"}},
       {{"f.md", copy_of("f", ".md", " 2")}}},
      // guard: the second commit takes back part of the first: a replay must not bring line A back.
      {"partly-undone",
       {{"f.md", "base\n"}, {"g.md", "g\n"}},
       {"other: change g.md", {{"g.md", "g origin\n"}}},
       {{"local: add A and B", {{"f.md", "base\nA\nB\n"}}}, {"local: drop A", {{"f.md", "base\nB\n"}}}},
       false,
       {{"f.md", "base\nB\n"}, {"g.md", "g origin\n"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

}  // namespace
}  // namespace dwx
