// The user's own git configuration, hostile or just unusual, must not change what the store
// does. Each row gives zib a global git configuration (GIT_CONFIG_GLOBAL) and runs two homes
// ("machines") against one remote: sync on, a commit that must land and be pushed, then a pull
// on the other machine while its agent has an uncommitted file of the same name as the one
// pushed (its text must never be lost: it stays in the worktree or in the agent's kept work),
// then the status. Hooks a row installs leave a mark when they run: they must never run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/env.h"
#include "dwx/platform/process.h"
#include "helpers/git_test_tools.h"
#include "helpers/real_servers.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// What a row gets to build its configuration from.
struct Place {
  fs::path dir;    // a directory of the row's own, for hooks and files it needs
  fs::path repos;  // where the remote lives
  fs::path mark;   // a hook that runs appends its name here
};

struct ConfigRow {
  const char* name;
  // The global configuration's text; may write files under `dir`.
  std::function<std::string(const Place&)> config;
  // The address given to 'zib sync enable' (default: the remote's path).
  std::function<std::string(const Place&)> remote = {};
  // Serve the remote through git daemon (started with this test's clean configuration): a
  // local path's receiving side runs under the user's configuration too, and what its hooks do
  // is the remote's business, not the store's.
  bool daemon = false;
};

void PrintTo(const ConfigRow& row, std::ostream* out) { *out << row.name; }

// Hooks that refuse everything and leave their name in the mark, in `dir`.
fs::path failing_hooks(const Place& p, const fs::path& dir, const std::vector<std::string>& names) {
  fs::create_directories(dir);
  for (const auto& name : names) {
    write_file(dir / name, "#!/bin/sh\necho " + name + " >> " + test::sh_quote(p.mark.string()) + "\nexit 1\n");
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  return dir;
}

const std::vector<std::string> kElevenHooks = {"pre-commit", "prepare-commit-msg", "commit-msg",       "post-commit",
                                               "pre-rebase", "post-rewrite",       "post-checkout",    "post-merge",
                                               "pre-push",   "pre-auto-gc",        "post-index-change"};

class UserGitConfiguration : public ::testing::TestWithParam<ConfigRow> {
 protected:
  std::unique_ptr<platform::TempDir> tmp = test::temp_dir_without_404("dwx-userconfig-");
  Place place{tmp->path() / "row", tmp->path() / "repos", tmp->path() / "hooks-ran"};
  fs::path project = tmp->path() / "project";
  fs::path config = tmp->path() / "gitconfig";
  std::string remote;
  std::unique_ptr<test::GitDaemon> daemon;

  void SetUp() override {
    fs::create_directories(place.dir);
    fs::create_directories(place.repos);
    fs::create_directories(project);
    git(place.repos, {"init", "-q", "--bare", "-b", "main", "memory.git"});
    git(project, {"init", "-q", "-b", "main"});
    git(project, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m", "p"});
    write_file(config, GetParam().config(place));
    remote = GetParam().remote ? GetParam().remote(place) : (place.repos / "memory.git").string();
    if (GetParam().daemon) {
      daemon = std::make_unique<test::GitDaemon>(place.repos, tmp->path() / "daemon.log");
      remote = daemon->url("memory.git");
    }
  }

  // The test's own git: the real one, with no configuration of the user's.
  static std::string git(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-c", "core.hooksPath=/dev/null", "-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    return test::run_program_ok(test::real_git_path().string(), full);
  }

  fs::path home(const std::string& machine) const { return tmp->path() / machine; }
  fs::path dwx_home(const std::string& machine) const { return home(machine) / "dwx"; }
  fs::path worktree(const std::string& machine) const { return dwx_home(machine) / "psyches/tracked/agents/alice"; }

  platform::Captured zib(const std::string& machine, const std::vector<std::string>& args) const {
    return test::run_zib(
        args,
        test::clean_zib_environment(home(machine), dwx_home(machine),
                                    {{"GIT_CONFIG_GLOBAL", config.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}}),
        project);
  }

  void zib_ok(const std::string& machine, const std::vector<std::string>& args) const {
    fs::create_directories(home(machine));
    const auto r = zib(machine, args);
    ASSERT_EQ(r.status.code_or(-1), 0) << machine << ": zib " << args[0] << " failed: " << r.err << r.out;
  }
};

TEST_P(UserGitConfiguration, StoreWorksAndLosesNothing) {
  // Both machines have the agent before either has committed: each worktree starts on its own.
  ASSERT_NO_FATAL_FAILURE(zib_ok("m1", {"sync", "enable", "--remote", remote}));
  ASSERT_NO_FATAL_FAILURE(zib_ok("m1", {"worktree", "--agent", "alice"}));
  ASSERT_NO_FATAL_FAILURE(zib_ok("m2", {"sync", "enable", "--remote", remote}));
  ASSERT_NO_FATAL_FAILURE(zib_ok("m2", {"worktree", "--agent", "alice"}));
  write_file(worktree("m1") / "notes.md", "from m1\n");
  ASSERT_NO_FATAL_FAILURE(zib_ok("m1", {"commit", "--agent", "alice", "-m", "notes", "notes.md"}));
  EXPECT_EQ(git(place.repos / "memory.git", {"show", "a-alice:notes.md"}), "from m1\n") << "the commit was not pushed";

  // m2's agent has a notes.md of its own, not committed, where m1's commit brings one: the pull
  // moves nothing. Once m2 commits it, its pull replays it onto m1's with this side winning, and
  // m1's text kept beside it.
  write_file(worktree("m2") / "notes.md", "m2's own text\n");
  const auto clash = zib("m2", {"sync-pull", "--agent", "alice"});
  EXPECT_EQ(clash.status.code_or(-1), 1) << clash.err << clash.out;
  EXPECT_EQ(read_file(worktree("m2") / "notes.md"), "m2's own text\n") << "the agent's uncommitted text is gone";
  ASSERT_NO_FATAL_FAILURE(zib_ok("m2", {"commit", "--agent", "alice", "-m", "m2 notes", "notes.md"}));
  EXPECT_EQ(read_file(worktree("m2") / "notes.md"), "m2's own text\n");
  EXPECT_EQ(git(place.repos / "memory.git", {"show", "a-alice:notes.md"}), "m2's own text\n")
      << "m2's commit was not replayed and pushed";
  const std::string history = git(place.repos / "memory.git", {"log", "--format=%s", "a-alice"});
  const std::string copied = "conflict: kept origin's notes.md as ";
  ASSERT_TRUE(history.starts_with(copied) && history.find("\nm2 notes\n") != std::string::npos &&
              history.find("\nnotes\n") != std::string::npos)
      << "m1's commit is not under m2's, or its text not kept: " << history;
  const std::string copy = history.substr(copied.size(), history.find('\n') - copied.size());
  EXPECT_EQ(read_file(worktree("m2") / copy), "from m1\n");

  for (const char* machine : {"m1", "m2"}) {
    const auto status = zib(machine, {"status", "--json"});
    ASSERT_EQ(status.status.code_or(-1), 0) << status.err;
    const json s = json::parse(status.out);
    EXPECT_EQ(s["sync"]["state"], "enabled") << machine << ": " << s.dump();
    EXPECT_EQ(s["sync"]["consecutive_failures"], 0) << machine << ": " << s.dump();
  }
  EXPECT_FALSE(fs::exists(place.mark)) << "the user's hooks ran on the store: " << read_file(place.mark);
}

const ConfigRow kRows[] = {
    // Settings that bent the store.
    {"SafeBareRepositoryExplicit", [](const Place&) { return "[safe]\n\tbareRepository = explicit\n"; }},
    {"GlobalExcludesOfMarkdown",
     [](const Place& p) {
       write_file(p.dir / "ignore", "*.md\n");
       return "[core]\n\texcludesFile = " + (p.dir / "ignore").string() + "\n";
     }},
    {"FsmonitorHookSlowerThanACommit",
     [](const Place& p) {
       write_file(p.dir / "fsmonitor", "#!/bin/sh\nsleep 1\n");
       fs::permissions(p.dir / "fsmonitor", fs::perms::owner_all);
       return "[core]\n\tfsmonitor = " + (p.dir / "fsmonitor").string() + "\n";
     }},
    {"SignedPushes", [](const Place&) { return "[push]\n\tgpgSign = true\n"; }},
    {"FailingReferenceTransactionHookThroughHooksPath",
     [](const Place& p) {
       return "[core]\n\thooksPath = " + failing_hooks(p, p.dir / "hooks", {"reference-transaction"}).string() + "\n";
     },
     {},
     true},
    {"FailingReferenceTransactionHookThroughATemplate",
     [](const Place& p) {
       failing_hooks(p, p.dir / "template" / "hooks", {"reference-transaction"});
       return "[init]\n\ttemplateDir = " + (p.dir / "template").string() + "\n";
     }},
    {"UrlRewriteOfAPrefixWithoutAColon",
     [](const Place& p) { return "[url \"" + p.repos.string() + "/\"]\n\tinsteadOf = mirrors/\n"; },
     [](const Place&) { return std::string("mirrors/memory.git"); }},
    // Settings that already worked, kept working.
    {"PullRebaseFalseAndFastForwardOnly", [](const Place&) { return "[pull]\n\trebase = false\n\tff = only\n"; }},
    {"RebaseAutoStashAndUpdateRefs",
     [](const Place&) { return "[rebase]\n\tautoStash = true\n\tupdateRefs = true\n"; }},
    {"AutocrlfTrue", [](const Place&) { return "[core]\n\tautocrlf = true\n"; }},
    {"DefaultBranchTrunk", [](const Place&) { return "[init]\n\tdefaultBranch = trunk\n"; }},
    {"CommitSigningWithAMissingGpg",
     [](const Place&) { return "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = /nonexistent/gpg\n"; }},
    {"UseConfigOnlyWithoutAnIdentity", [](const Place&) { return "[user]\n\tuseConfigOnly = true\n"; }},
    {"ElevenFailingHooksThroughHooksPath",
     [](const Place& p) {
       return "[core]\n\thooksPath = " + failing_hooks(p, p.dir / "hooks", kElevenHooks).string() + "\n";
     }},
    {"ElevenFailingHooksThroughATemplate",
     [](const Place& p) {
       failing_hooks(p, p.dir / "template" / "hooks", kElevenHooks);
       return "[init]\n\ttemplateDir = " + (p.dir / "template").string() + "\n";
     }},
    {"ProtocolVersion0", [](const Place&) { return "[protocol]\n\tversion = 0\n"; }},
    {"TransferFsckObjects", [](const Place&) { return "[transfer]\n\tfsckObjects = true\n"; }},
    {"BuiltinFsmonitor", [](const Place&) { return "[core]\n\tfsmonitor = true\n"; }},
    {"ColorAlways", [](const Place&) { return "[color]\n\tui = always\n"; }},
    {"GcAutoOne", [](const Place&) { return "[gc]\n\tauto = 1\n"; }},
};

INSTANTIATE_TEST_SUITE_P(Rows, UserGitConfiguration, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ConfigRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dwx
