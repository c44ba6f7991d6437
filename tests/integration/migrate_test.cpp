// The migration from the flat layout into agent worktrees, driven the way users meet it: through
// the next ensure_agent_worktree, against real git and real files, and through zib migrate, run
// as a child process with a clean environment and a fresh home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "helpers/sync_fixtures.h"
#include "dwx/error.h"
#include "dwx/git.h"
#include "dwx/migrate.h"
#include "dwx/platform/env.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/stamp.h"
#include "dwx/sync.h"
#include "dwx/timestamps.h"
#include "dwx/tracked.h"
#include "dwx/agent_info.h"
#include "helpers/cli_fixture.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::chrono::sys_seconds instant(int y, unsigned m, unsigned d, int hour) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours{hour};
}

void set_mtime(const fs::path& p, std::chrono::sys_seconds when) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
}

// The git that PATH finds now, so a wrapper placed before it can hand over to it.
fs::path real_git() {
  std::stringstream dirs(platform::get_env("PATH").value_or("/usr/bin:/bin"));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return fs::absolute(candidate);
  }
  throw std::runtime_error("git not found on PATH");
}

class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) GTEST_SKIP() << "git cannot be run";
  }

  fs::path home() const { return temp_.path() / "home"; }
  fs::path root() const { return home() / "psyches" / "tracked"; }
  fs::path worktree(const std::string& id) const { return root() / "agents" / id; }
  fs::path seed() const { return root() / "seed"; }

  void flat(const std::string& name, std::string_view contents) { test::write_file(root() / name, contents); }

  // ensure_agent_worktree as a user runs it; returns what the library wrote to standard error.
  std::string ensure(std::string_view id) {
    test::StderrCapture capture;
    auto wt = ensure_agent_worktree(id);
    std::string err = capture.text();
    EXPECT_TRUE(wt.has_value()) << "ensure_agent_worktree(" << id << "): " << wt.error().diagnostic();
    return err;
  }

  // A fake git first on PATH, for as long as the result lives, that refuses every commit and
  // hands everything else to the real git.
  std::unique_ptr<test::ScopedEnv> git_refusing_commits() {
    const fs::path bin = temp_.path() / "bin";
    test::write_file(bin / "git",
                     "#!/bin/sh\n"
                     "for a in \"$@\"; do\n"
                     "  if [ \"$a\" = commit ]; then printf 'injected commit failure' >&2; exit 1; fi\n"
                     "done\n"
                     "exec '" +
                         real_git().string() + "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return std::make_unique<test::ScopedEnv>("PATH",
                                             bin.string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin"));
  }

  std::string commit_count(const std::string& id) { return test::git_ok(seed(), {"rev-list", "--count", "a-" + id}); }
  std::string last_message(const std::string& id) {
    return test::git_ok(seed(), {"log", "-1", "--format=%B", "a-" + id});
  }
  std::string last_files(const std::string& id) {
    return test::git_ok(seed(), {"show", "--name-only", "--format=", "a-" + id});
  }
  bool branch_exists(const std::string& id) {
    return test::git_in_dir(seed(), {"rev-parse", "--verify", "--quiet", "refs/heads/a-" + id}).status.success();
  }

  // The info record the migration writes for an agent whose legacy info gave `history`.
  static std::string expected_info(const std::string& id, const std::string& t,
                                   std::vector<ProjectHistoryEntry> history = {}) {
    TrackedAgentInfo info{id, t, machine_name(), std::nullopt, {{machine_name(), t, t}}, std::move(history)};
    if (!info.project_history.empty()) info.last_project_name = info.project_history.back().name;
    return agent_info_to_json(info);
  }

  platform::TempDir temp_;
  test::HomeEnvGuard home_guard_{home()};
};

TEST_F(Migration, TwoAgentsMigrateInIdentifierOrderOnTheNextEnsureOfAnyAgent) {
  ASSERT_EQ(ensure("observer"), "");  // the seed repository exists before the flat files appear
  flat("vosky.log", "log line\n");
  flat("vosky.md", "live context\n");
  flat("vosky-memformat.xml", "<memformat/>\n");
  flat("Akira.md", "akira context\n");  // no legacy info file: the current time is used
  const fs::path legacy = home() / "vardle" / "vosky" / "info.json";
  test::write_file(legacy, R"({"agent_id":"vosky","project_history":["alpha",)"
                           R"({"name":"beta","branch":"p-beta","first_seen":"2024-01-01T00:00:00Z",)"
                           R"("last_seen":"2024-02-01T00:00:00Z","extra":[1,2]},42,)"
                           R"({"name":"nobranch","first_seen":"x","last_seen":"y"},null]})");
  set_mtime(legacy, instant(2024, 5, 1, 10));

  const std::string before = now_text();
  EXPECT_EQ(ensure("observer"), "migrated 2 agents to forked layout\n");
  const std::string after = now_text();

  const fs::path vosky = worktree("vosky");
  EXPECT_EQ(test::read_file(vosky / "daemon.log"), "log line\n");
  EXPECT_EQ(test::read_file(vosky / "live_context.md"), "live context\n");
  EXPECT_EQ(test::read_file(vosky / "memformat.xml"), "<memformat/>\n");
  EXPECT_EQ(test::read_file(worktree("Akira") / "live_context.md"), "akira context\n");
  for (const char* name : {"vosky.log", "vosky.md", "vosky-memformat.xml", "Akira.md"}) {
    EXPECT_FALSE(fs::exists(root() / name)) << name << " is still in the tracked root";
  }

  const std::string m = machine_name();
  const std::string t = "2024-05-01T10:00:00Z";
  EXPECT_EQ(test::read_file(vosky / "info.json"),
            R"({"agent_id":"vosky","last_started":")" + t + R"(","last_machine_name":")" + m +
                R"(","last_project_name":"beta","machine_history":[{"name":")" + m + R"(","first_seen":")" + t +
                R"(","last_seen":")" + t + R"("}],"project_history":[{"name":"alpha","branch":"","first_seen":")" + t +
                R"(","last_seen":")" + t +
                R"("},{"name":"beta","branch":"p-beta","first_seen":"2024-01-01T00:00:00Z",)"
                R"("last_seen":"2024-02-01T00:00:00Z"}]})");
  const std::string akira_info = test::read_file(worktree("Akira") / "info.json");
  const std::string now = nlohmann::json::parse(akira_info).value("last_started", "");
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(akira_info, expected_info("Akira", now));

  // One commit per agent on top of the seed commit, in the orphan-recovery form because the
  // seed repository was there before this call.
  EXPECT_EQ(commit_count("vosky"), "2");
  EXPECT_EQ(commit_count("Akira"), "2");
  EXPECT_TRUE(last_message("vosky").starts_with(
      "migrate: vosky \xE2\x80\x94 import legacy flat layout (orphan recovery)\n\nMachine: "))
      << last_message("vosky");
  EXPECT_TRUE(last_message("Akira").starts_with(
      "migrate: Akira \xE2\x80\x94 import legacy flat layout (orphan recovery)\n\nMachine: "))
      << last_message("Akira");
  EXPECT_EQ(last_files("vosky"), "daemon.log\ninfo.json\nlive_context.md\nmemformat.xml");
  EXPECT_EQ(last_files("Akira"), "info.json\nlive_context.md");

  // "Akira" sorts before "vosky" (byte order), so its info file was written first.
  EXPECT_LT(fs::last_write_time(worktree("Akira") / "info.json"), fs::last_write_time(vosky / "info.json"));

  EXPECT_EQ(ensure("observer"), "");
  EXPECT_EQ(commit_count("vosky"), "2");
}

TEST_F(Migration, FreshStoreUsesPlainMessageAndRemovesGhostRepository) {
  test::write_file(root() / ".git" / "HEAD", "ref: refs/heads/master\n");
  flat("vosky.md", "ctx\n");
  EXPECT_EQ(ensure("vosky"), "tracked: removed Phase 23-era ghost .git/ at " + (root() / ".git").generic_string() +
                                 "\nmigrated 1 agents to forked layout\n");
  EXPECT_FALSE(fs::exists(root() / ".git"));
  EXPECT_TRUE(last_message("vosky").starts_with("migrate: vosky \xE2\x80\x94 import legacy flat layout\n\nMachine: "))
      << last_message("vosky");
  EXPECT_EQ(commit_count("vosky"), "2");
}

TEST_F(Migration, IgnoresEntriesThatNameNoAgent) {
  ASSERT_EQ(ensure("observer"), "");
  const std::vector<std::string> ignored_files = {
      "seed.md", "agents.log", "projects-memformat.xml", "two words.md", ".md", "a.b.log", "notes.txt", "vosky.md.bak"};
  for (const auto& name : ignored_files) flat(name, "keep\n");
  const std::vector<std::string> ignored_dirs = {"x.md", "y-memformat.xml"};
  for (const auto& name : ignored_dirs) flat(name + "/inside", "keep\n");
  // daemon.log names the agent "daemon" like any other; a directory beside it is warned about.
  flat("daemon.log", "daemon log\n");
  flat("daemon.md/inside", "keep\n");

  EXPECT_EQ(ensure("observer"), "WARNING: skipping non-regular legacy file " + (root() / "daemon.md").string() +
                                    "\nmigrated 1 agents to forked layout\n");
  for (const auto& name : ignored_files) EXPECT_EQ(test::read_file(root() / name), "keep\n") << name;
  for (const auto& name : ignored_dirs) EXPECT_TRUE(fs::exists(root() / name / "inside")) << name;
  EXPECT_TRUE(fs::exists(root() / "daemon.md" / "inside"));
  EXPECT_EQ(test::read_file(worktree("daemon") / "daemon.log"), "daemon log\n");
  EXPECT_EQ(last_files("daemon"), "daemon.log\ninfo.json");
  std::vector<std::string> agents;
  for (const auto& entry : fs::directory_iterator(root() / "agents"))
    agents.push_back(entry.path().filename().string());
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"daemon", "observer"}));
}

TEST_F(Migration, SymlinkedLegacyFileIsWarnedAboutAndNeverFollowed) {
  ASSERT_EQ(ensure("observer"), "");
  const fs::path outside = temp_.path() / "outside.md";
  test::write_file(outside, "not ours\n");
  fs::create_symlink(outside, root() / "vosky.md");

  EXPECT_EQ(ensure("observer"), "WARNING: skipping symlinked legacy file " + (root() / "vosky.md").string() + "\n");
  EXPECT_FALSE(fs::exists(worktree("vosky")));
  EXPECT_FALSE(branch_exists("vosky"));
  EXPECT_TRUE(fs::is_symlink(root() / "vosky.md"));
  EXPECT_EQ(test::read_file(outside), "not ours\n");
}

TEST_F(Migration, AgentWhoseWorktreeCannotBeMadeKeepsItsFlatFiles) {
  ASSERT_EQ(ensure("observer"), "");
  test::write_file(worktree("vosky") / "notes", "in the way\n");  // git refuses to add a worktree here
  flat("vosky.md", "ctx\n");
  flat("zed.md", "zed\n");

  const std::string err = ensure("observer");
  EXPECT_TRUE(err.starts_with("WARNING: cannot create worktree for vosky: worktree add failed: ")) << err;
  EXPECT_TRUE(err.ends_with(" (skipping migration for this agent)\nmigrated 1 agents to forked layout\n")) << err;
  EXPECT_EQ(test::read_file(root() / "vosky.md"), "ctx\n");
  EXPECT_FALSE(fs::exists(worktree("vosky") / "live_context.md"));
  EXPECT_EQ(commit_count("zed"), "2");  // the others still migrate
}

TEST_F(Migration, ExistingInfoFileIsKeptAndStillCommitted) {
  ASSERT_EQ(ensure("vosky"), "");
  test::write_file(worktree("vosky") / "info.json", "{\"kept\":true}");
  test::write_file(home() / "vardle" / "vosky" / "info.json", R"({"project_history":["alpha"]})");
  flat("vosky.md", "ctx\n");

  EXPECT_EQ(ensure("vosky"), "migrated 1 agents to forked layout\n");
  EXPECT_EQ(test::read_file(worktree("vosky") / "info.json"), "{\"kept\":true}");
  EXPECT_EQ(last_files("vosky"), "info.json\nlive_context.md");
}

TEST_F(Migration, LegacyInfoThatIsNotJsonGivesItsModificationTime) {
  flat("vosky.log", "log\n");
  const fs::path legacy = home() / "vardle" / "vosky" / "info.json";
  test::write_file(legacy, "{\"project_history\": [\"alpha\"");  // cut short
  set_mtime(legacy, instant(2023, 11, 5, 7));

  EXPECT_EQ(ensure("vosky"), "migrated 1 agents to forked layout\n");
  EXPECT_EQ(test::read_file(worktree("vosky") / "info.json"), expected_info("vosky", "2023-11-05T07:00:00Z"));
}

TEST_F(Migration, LegacyInfoThatIsADirectoryIsReadAsEmpty) {
  flat("vosky.log", "log\n");
  const fs::path legacy = home() / "vardle" / "vosky" / "info.json";
  fs::create_directories(legacy);
  set_mtime(legacy, instant(2023, 11, 5, 7));

  EXPECT_EQ(ensure("vosky"), "migrated 1 agents to forked layout\n");
  EXPECT_EQ(test::read_file(worktree("vosky") / "info.json"), expected_info("vosky", "2023-11-05T07:00:00Z"));
}

TEST_F(Migration, RenameAndCopyFailingLeaveTheLegacyFileForTheNextRun) {
  ASSERT_EQ(ensure("vosky"), "");
  // A non-empty directory where the file should land: rename and copy both fail, also as root.
  test::write_file(worktree("vosky") / "daemon.log" / "blocker", "x");
  flat("vosky.log", "log\n");
  flat("vosky.md", "ctx\n");

  const std::string err = ensure("vosky");
  const std::string prefix =
      "WARNING: cannot migrate " + (root() / "vosky.log").string() + ": rename failed and copy failed (";
  ASSERT_TRUE(err.starts_with(prefix)) << err;
  EXPECT_TRUE(err.ends_with(")\nmigrated 1 agents to forked layout\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(test::read_file(root() / "vosky.log"), "log\n");
  EXPECT_EQ(last_files("vosky"), "info.json\nlive_context.md");

  // Once the obstacle is gone, the next run picks the file up.
  fs::remove_all(worktree("vosky") / "daemon.log");
  EXPECT_EQ(ensure("vosky"), "migrated 1 agents to forked layout\n");
  EXPECT_EQ(test::read_file(worktree("vosky") / "daemon.log"), "log\n");
  EXPECT_FALSE(fs::exists(root() / "vosky.log"));
  EXPECT_EQ(last_files("vosky"), "daemon.log");  // info.json is passed again but unchanged
}

// The device of a path, to find a second file system for a rename that must fail with EXDEV.
std::optional<dev_t> device_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

TEST_F(Migration, RenameAcrossFileSystemsFallsBackToCopyAndRemove) {
  // The agents directory links to another file system, so renaming a flat file into a worktree
  // fails with EXDEV while copying works: a real fault that permissions cannot give as root.
  std::optional<platform::TempDir> away;
  for (const char* base : {"/dev/shm", "/run/shm", "/run/user", "/var/tmp"}) {
    if (!fs::is_directory(base) || device_of(base) == device_of(temp_.path())) continue;
    try {
      test::ScopedEnv tmp("TMPDIR", base);
      away.emplace("dwx-migrate-away-");
      break;
    } catch (const std::exception&) {
      continue;
    }
  }
  if (!away) GTEST_SKIP() << "no second writable file system next to " << temp_.path() << " for a cross-device rename";

  flat("vosky.log", "log\n");
  flat("vosky-memformat.xml", "<m/>\n");
  fs::create_directory_symlink(away->path(), root() / "agents");

  EXPECT_EQ(ensure("vosky"), "migrated 1 agents to forked layout\n");
  EXPECT_EQ(test::read_file(away->path() / "vosky" / "daemon.log"), "log\n");
  EXPECT_EQ(test::read_file(away->path() / "vosky" / "memformat.xml"), "<m/>\n");
  EXPECT_FALSE(fs::exists(root() / "vosky.log"));
  EXPECT_FALSE(fs::exists(root() / "vosky-memformat.xml"));
  EXPECT_EQ(last_files("vosky"), "daemon.log\ninfo.json\nmemformat.xml");
}

TEST_F(Migration, FakeGitFailingCommitLeavesFilesMovedAndWarns) {
  flat("vosky.log", "log\n");
  std::string err;
  {
    const auto path = git_refusing_commits();
    err = ensure("vosky");
  }
  EXPECT_EQ(err,
            "WARNING: migration commit failed for vosky: git failed: injected commit failure "
            "(files moved on disk but not committed; the next run commits them)\n");
  EXPECT_EQ(test::read_file(worktree("vosky") / "daemon.log"), "log\n");
  EXPECT_FALSE(fs::exists(root() / "vosky.log"));
  EXPECT_EQ(commit_count("vosky"), "1");
  EXPECT_EQ(test::git_ok(worktree("vosky"), {"status", "--porcelain"}), "A  daemon.log\nA  info.json");

  // With git committing again, the next run commits exactly what was moved.
  test::write_file(worktree("vosky") / "unrelated.md", "not the migration's\n");
  test::git_ok(worktree("vosky"), {"add", "unrelated.md"});
  EXPECT_EQ(ensure("vosky"), "");
  EXPECT_EQ(commit_count("vosky"), "2");
  EXPECT_EQ(last_files("vosky"), "daemon.log\ninfo.json");
  EXPECT_EQ(test::git_ok(worktree("vosky"), {"status", "--porcelain"}), "A  unrelated.md");
  EXPECT_FALSE(fs::exists(root() / "migrating")) << "the marker outlived its commit";
}

// A run that died after its moves, before it wrote the agent's info: the next run writes it from
// the legacy record and commits it with the moved files, as the uninterrupted run would have.
TEST_F(Migration, RunCutShortBeforeTheInfoWasWrittenIsFinishedWithTheInfo) {
  ASSERT_EQ(ensure("observer"), "");
  ASSERT_EQ(ensure("cut"), "");
  test::write_file(worktree("cut") / "live_context.md", "moved\n");
  test::write_file(home() / "vardle" / "cut" / "info.json", R"({"projects":[]})");
  test::write_file(root() / "migrating" / "cut.json",
                   R"({"files":["live_context.md","info.json"],"message":"migrate: cut — import legacy flat layout"})");
  EXPECT_EQ(ensure("observer"), "");
  EXPECT_EQ(last_files("cut"), "info.json\nlive_context.md");
  EXPECT_EQ(last_message("cut").rfind("migrate: cut — import legacy flat layout\n\n", 0), 0u) << last_message("cut");
  EXPECT_FALSE(fs::exists(root() / "migrating"));
}

// What a caller is told: agents committed, and agents left (partly) behind, each counted once.
TEST_F(Migration, ReportCountsEveryAgentLeftBehindOnce) {
  ASSERT_EQ(ensure("observer"), "");
  ASSERT_EQ(ensure("stuck"), "");
  test::write_file(worktree("blocked") / "notes", "in the way\n");      // no worktree can be made
  test::write_file(worktree("stuck") / "daemon.log" / "blocker", "x");  // one file cannot move
  flat("blocked.md", "b\n");
  flat("stuck.log", "log\n");
  flat("stuck.md", "ctx\n");
  flat("fine.md", "f\n");
  {
    test::StderrCapture quiet;
    auto r = migrate_legacy_layout_report(true);
    ASSERT_TRUE(r) << store_failure_text(r.error());
    EXPECT_EQ(r->migrated, 2u) << "fine, and stuck's other file";
    EXPECT_EQ(r->failed, 2u) << "blocked and stuck";
  }

  // Every commit failing (a git that refuses them): each agent counts once, none as migrated.
  fs::remove_all(worktree("blocked"));
  fs::remove_all(worktree("stuck") / "daemon.log");
  const auto path = git_refusing_commits();
  test::StderrCapture quiet;
  auto r = migrate_legacy_layout_report(true);
  ASSERT_TRUE(r) << store_failure_text(r.error());
  EXPECT_EQ(r->migrated, 0u);
  EXPECT_EQ(r->failed, 2u) << "blocked and stuck, now with failing commits";
}

TEST_F(Migration, FatalErrorInsideMigrationDoesNotDisableTheNextOne) {
  ASSERT_EQ(ensure("observer"), "");
  flat("a1.md", "a1\n");
  flat("b2.md", "b2\n");
  // A dangling link where the store directory should be: resolving a1's legacy info is fatal.
  fs::remove_all(home() / "vardle");
  fs::create_directory_symlink(temp_.path() / "nowhere", home() / "vardle");
  {
    test::StderrCapture capture;
    EXPECT_THROW((void)ensure_agent_worktree("observer"), FatalError);
  }
  fs::remove(home() / "vardle");

  // Nothing of the aborted run may keep this one from migrating. a1's files were moved when the
  // run died: its marker has this run commit them too.
  EXPECT_EQ(ensure("observer"), "migrated 2 agents to forked layout\n");
  EXPECT_EQ(commit_count("b2"), "2");
  EXPECT_EQ(commit_count("a1"), "2");
  EXPECT_EQ(test::read_file(worktree("a1") / "live_context.md"), "a1\n");
}

// ---- zib migrate --------------------------------------------------------------------------

namespace cli {
using namespace test_cli;

TEST_F(Cli, MigrateReportsNothingOnAnEmptyStoreAndMovesAFlatLayout) {
  auto empty = zib({"migrate"});
  EXPECT_EQ(empty.status.code_or(-1), 0) << empty.err;
  EXPECT_EQ(empty.out, "nothing to migrate\n");

  const fs::path root = home / "psyches" / "tracked";
  write_file(root / "carol.md", "carol's context\n");
  auto r = zib({"migrate"});
  EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(r.out, "migrated 1 agent(s)\n");
  EXPECT_FALSE(fs::exists(root / "carol.md"));
  EXPECT_EQ(read_file(worktree("carol") / "live_context.md"), "carol's context\n");
  EXPECT_EQ(git(worktree("carol"), {"status", "--porcelain"}), "");
  EXPECT_NE(git(worktree("carol"), {"log", "-1", "--format=%s"}).find("migrate: carol"), std::string::npos);
  EXPECT_EQ(r.err.find("migrating:"), std::string::npos) << "no progress display into a pipe: " << r.err;
}

// A migration that leaves an agent behind is a failure, whatever else it moved; each warning
// stays on one line.
TEST_F(Cli, MigrateThatLeavesAnAgentBehindFailsAndSaysSo) {
  const fs::path root = home / "psyches" / "tracked";
  write_file(root / "frank.md", "frank's context\n");
  write_file(root / "gina.md", "gina's context\n");
  write_file(root / "agents" / "frank", "a file where frank's worktree belongs\n");
  auto r = zib({"migrate"});
  EXPECT_EQ(r.status.code_or(-1), 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  const auto lines = lines_of(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "zib: migrated 1 agent(s); 1 could not be migrated (see the warnings above)") << r.err;
  const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARNING: cannot create worktree for frank: ");
  });
  ASSERT_NE(warning, lines.end()) << r.err;
  EXPECT_TRUE(warning->ends_with("(skipping migration for this agent)")) << "the warning was cut into lines:\n"
                                                                         << r.err;
  EXPECT_EQ(read_file(root / "frank.md"), "frank's context\n") << "the left-behind file must stay where it was";
  EXPECT_EQ(read_file(worktree("gina") / "live_context.md"), "gina's context\n");
}

TEST_F(Cli, MigrateDrawsProgressOnATerminal) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is needed for a terminal";
  const fs::path root = home / "psyches" / "tracked";
  write_file(root / "dora.md", "d\n");
  write_file(root / "ed.log", "e\n");
  platform::Command cmd;
  cmd.program = "/usr/bin/script";
  cmd.args = {"-qec", std::string("'") + ZIB_EXE_PATH + "' migrate", "/dev/null"};
  cmd.env = clean_env();
  cmd.cwd = project;
  auto r = platform::run(cmd, kLimit);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->out : "cannot run script");
  EXPECT_NE(r->out.find("\r\x1b[Kmigrating: 0/2 agents (dora)"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("\r\x1b[Kmigrating: 2/2 agents\r\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("migrated 2 agent(s)"), std::string::npos) << r->out;
}

}  // namespace cli

}  // namespace
}  // namespace dwx
