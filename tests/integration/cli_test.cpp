// The zib command line, run as a child process with a clean environment and a fresh home:
// output, exit code and what lands on disk, for every command.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/env.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/text.h"
#include "helpers/cli_fixture.h"
#include "helpers/git_test_tools.h"

namespace dwx {
namespace {

using namespace test_cli;
using test::wait_until;

// ---- Help, version, usage ---------------------------------------------------------------

TEST_F(Cli, VersionAndHelpForEveryCommandExitZeroOnStdout) {
  auto v = zib({"--version"});
  EXPECT_EQ(v.status.code_or(-1), 0);
  EXPECT_TRUE(std::regex_match(v.out, std::regex("zib [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << v.out;

  const std::vector<std::vector<std::string>> commands = {{},
                                                          {"worktree"},
                                                          {"commit"},
                                                          {"log"},
                                                          {"status"},
                                                          {"sync"},
                                                          {"sync", "enable"},
                                                          {"sync", "disable"},
                                                          {"sync-pull"},
                                                          {"sync-push"},
                                                          {"sync-pull-async"},
                                                          {"hook-prompt"},
                                                          {"migrate"},
                                                          {"restore"},
                                                          {"agents"},
                                                          {"agent"},
                                                          {"agent", "remove"},
                                                          {"hooks"},
                                                          {"hooks", "install"},
                                                          {"hooks", "uninstall"},
                                                          {"hooks", "status"}};
  for (const auto& words : commands) {
    std::string path = "zib";
    for (const auto& w : words) path += " " + w;
    auto args = words;
    args.push_back("--help");
    auto r = zib(args);
    EXPECT_EQ(r.status.code_or(-1), 0) << path;
    EXPECT_EQ(r.err, "") << path;
    EXPECT_NE(r.out.find("Usage: " + path + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Exit status: 0 success, 1 failure, 2 bad usage"), std::string::npos) << path;
  }
  EXPECT_FALSE(fs::exists(home)) << "help must not create the home";
}

TEST_F(Cli, TopLevelHelpNamesEveryCommandAndItsDefaults) {
  auto r = zib({"--help"});
  for (const char* name : {"worktree", "commit", "log", "status", "sync", "sync-pull", "sync-push", "sync-pull-async",
                           "hook-prompt", "migrate", "restore", "agents", "agent", "hooks"}) {
    EXPECT_NE(r.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(r.out.find("background-round"), std::string::npos) << "internal command shown";
  EXPECT_EQ(zib({"sync-pull", "--help"}).out.find("--background"), std::string::npos) << "internal flag shown";
  EXPECT_NE(zib({"log", "--help"}).out.find("=10"), std::string::npos);
  EXPECT_NE(zib({"sync", "enable", "--help"}).out.find("=15"), std::string::npos);
}

TEST_F(Cli, UsageErrorsAreOneLineAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, 2, "zib: A subcommand is required (see 'zib --help')"},
      {{"bogus"}, 2, "zib: unknown command 'bogus' (see 'zib --help')"},
      {{"sync"}, 2, "zib: A subcommand is required (see 'zib sync --help')"},
      {{"sync", "bogus"}, 2, "zib: unknown command 'bogus' (see 'zib sync --help')"},
      {{"worktree"}, 2, "zib: --agent is required (see 'zib worktree --help')"},
      {{"worktree", "--agent", "a", "extra"}, 2, "zib: The following argument was not expected: extra"},
      {{"commit", "--agent", "a"}, 2, "zib: FILE is required (see 'zib commit --help')"},
      {{"log", "--agent", "a", "-n", "0"}, 2, "zib: --max-count: Value 0 not in range 1 to 100000"},
      {{"sync", "enable"}, 2, "zib: --remote is required (see 'zib sync enable --help')"},
      {{"sync", "enable", "--remote", "x", "--timeout", "0"}, 2, "zib: --timeout: Value 0 not in range"},
      {{"status", "--yaml"}, 2, "zib: The following argument was not expected: --yaml"},
      // The hooks report a broken hook line but never fail the host's prompt.
      {{"hook-prompt", "--bad"}, 0, "zib: The following argument was not expected: --bad"},
      {{"sync-pull-async"}, 0, "zib: --agent is required"},
  };
  for (const auto& c : cases) {
    auto r = zib(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    EXPECT_EQ(r.status.code_or(-1), c.code) << "zib" << shown;
    expect_one_error_line(r, c.line);
  }
  EXPECT_FALSE(fs::exists(home)) << "a usage error must not create the home";
}

TEST_F(Cli, FatalHomeProblemIsOneLine) {
  write_file(tmp.path() / "plain-file", "x");
  home = tmp.path() / "plain-file" / "dwx";
  auto r = zib({"status"});
  EXPECT_EQ(r.status.code_or(-1), 1);
  expect_one_error_line(r, "zib: Failed to create DWX_HOME directory: ");
  for (const std::vector<std::string>& hook :
       {std::vector<std::string>{"hook-prompt"}, std::vector<std::string>{"sync-pull-async", "--agent", "a"}}) {
    auto h = zib(hook, std::string("{}"));
    EXPECT_EQ(h.status.code_or(-1), 0) << hook[0];
    EXPECT_EQ(h.out, "") << hook[0];
  }
}

TEST_F(Cli, WithoutGitCommandsFailAndHooksStaySilent) {
  fs::create_directories(tmp.path() / "no-git");
  path_env = (tmp.path() / "no-git").string();
  auto wt = zib({"worktree", "--agent", "alice"});
  EXPECT_EQ(wt.status.code_or(-1), 1);
  ASSERT_FALSE(wt.err.empty());
  EXPECT_EQ(lines_of(wt.err).back(), "zib: git unavailable \xE2\x80\x94 tracked-dir not versioned");
  EXPECT_EQ(wt.out, "");

  auto enable = zib({"sync", "enable", "--remote", (tmp.path() / "r.git").string()});
  EXPECT_EQ(enable.status.code_or(-1), 1);
  expect_one_error_line(
      enable, "zib: remote " + (tmp.path() / "r.git").string() + " does not answer: git could not be started");

  auto hook = zib({"hook-prompt"}, std::string("{}"));
  EXPECT_EQ(hook.status.code_or(-1), 0);
  EXPECT_EQ(hook.out + hook.err, "");
}

// ---- Worktree, commit, log --------------------------------------------------------------

TEST_F(Cli, WorktreePrintsThePathOfTheAgentsBranch) {
  auto r = zib({"worktree", "--agent", "alice"});
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(r.out, worktree("alice").string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(git(worktree("alice"), {"rev-parse", "--abbrev-ref", "HEAD"}), "a-alice");
  // A second call finds the same worktree.
  EXPECT_EQ(zib({"worktree", "--agent", "alice"}).out, r.out);

  auto bad = zib({"worktree", "--agent", "a/../b"});
  EXPECT_EQ(bad.status.code_or(-1), 2);
  expect_one_error_line(bad, "zib: invalid id: a/../b (must match [A-Za-z0-9_-]+)");
}

TEST_F(Cli, CommitStampsAndLogShowsTheLastCommits) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  write_file(worktree("alice") / "notes.md", "first\n");
  auto c = zib({"commit", "--agent", "alice", "-m", "first notes", "notes.md"});
  ASSERT_EQ(c.status.code_or(-1), 0) << c.err;
  const std::string head = git(worktree("alice"), {"rev-parse", "--short", "HEAD"});
  EXPECT_EQ(c.out, "committed 1 file(s) to a-alice at " + head + "\n");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(git(worktree("alice"), {"status", "--porcelain"}), "") << "the file must be committed";
  commit_file("alice", "more.md", "second\n");

  auto one = zib({"log", "--agent", "alice", "-n", "1"});
  ASSERT_EQ(one.status.code_or(-1), 0) << one.err;
  const auto lines = lines_of(one.out);
  ASSERT_GE(lines.size(), 4u) << one.out;
  EXPECT_EQ(lines[0], "commit " + git(worktree("alice"), {"rev-parse", "HEAD"}));
  EXPECT_EQ(lines[1].rfind("Date:   ", 0), 0u);
  EXPECT_EQ(lines[3], "    add more.md");
  EXPECT_NE(one.out.find("\n    Project: project\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\n    Branch: main\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\n    Machine: "), std::string::npos) << one.out;
  for (const auto& l : lines) EXPECT_EQ(l, trim_end(l)) << "trailing white space in the log";

  auto count_commits = [](const std::string& out) {
    std::size_t n = 0;
    for (const auto& l : lines_of(out)) n += l.rfind("commit ", 0) == 0;
    return n;
  };
  EXPECT_EQ(count_commits(zib({"log", "--agent", "alice", "-n", "2"}).out), 2u);
  EXPECT_NE(zib({"log", "--agent", "alice", "-n", "2"}).out.find("    first notes\n"), std::string::npos);
  // Two payload commits and the store's initial commit.
  EXPECT_EQ(count_commits(zib({"log", "--agent", "alice"}).out), 3u);
}

// A message is text of whoever wrote it (another machine, through sync): whatever separators
// it holds, the log shows it as one commit's message, whole, with its stamp.
TEST_F(Cli, LogShowsAMessageHoldingSeparatorsAsOneWholeCommit) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  const std::string forged = std::string("harmless\x1e") + std::string(40, '0') + "\x1f" +
                             "1999-01-01T00:00:00+00:00\x1f" + "forged commit\ncommit 1234\nend";
  write_file(worktree("alice") / "notes.md", "x\n");
  auto c = zib({"commit", "--agent", "alice", "-m", forged, "notes.md"});
  ASSERT_EQ(c.status.code_or(-1), 0) << c.err;

  auto r = zib({"log", "--agent", "alice", "-n", "1"});
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "commit " + git(worktree("alice"), {"rev-parse", "HEAD"}));
  EXPECT_EQ(lines[3], "    " + forged.substr(0, forged.find('\n')));
  EXPECT_EQ(lines[4], "    commit 1234");
  EXPECT_EQ(lines[5], "    end");
  EXPECT_NE(r.out.find("\n    Machine: "), std::string::npos) << "the stamp after the message is gone:\n" << r.out;
  std::size_t commits = 0;
  for (const auto& l : lines) commits += l.rfind("commit ", 0) == 0;
  EXPECT_EQ(commits, 1u) << r.out;
}

// Run from inside the user's repository with GIT_DIR pointing at it (as from a git hook): the
// commit goes to the store, and the head it reports is the store's.
TEST_F(Cli, CommitWithGitDirOfTheUsersRepositorySetStaysInTheStore) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  write_file(worktree("alice") / "notes.md", "n\n");
  const std::string project_head = git(project, {"rev-parse", "HEAD"});
  auto cmd = zib_command({"commit", "--agent", "alice", "-m", "notes", "notes.md"});
  cmd.env.push_back({"GIT_DIR", (project / ".git").string()});
  auto r = run_zib(cmd);
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(r.out,
            "committed 1 file(s) to a-alice at " + git(worktree("alice"), {"rev-parse", "--short", "HEAD"}) + "\n");
  EXPECT_EQ(git(project, {"rev-parse", "HEAD"}), project_head);
  EXPECT_EQ(git(worktree("alice"), {"log", "-1", "--format=%s"}), "notes");
}

TEST_F(Cli, CommitOfAMissingFileFailsWithGitsLineAndKeepsHead) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  const std::string before = git(worktree("alice"), {"rev-parse", "HEAD"});
  auto r = zib({"commit", "--agent", "alice", "-m", "x", "missing.md"});
  EXPECT_EQ(r.status.code_or(-1), 1);
  expect_one_error_line(r, "zib: git failed: ");
  EXPECT_NE(r.err.find("missing.md"), std::string::npos) << r.err;
  EXPECT_EQ(git(worktree("alice"), {"rev-parse", "HEAD"}), before);
}

TEST_F(Cli, LogOfAnAgentWithoutWorktreeFailsAndCreatesNothing) {
  auto r = zib({"log", "--agent", "ghost"});
  EXPECT_EQ(r.status.code_or(-1), 1);
  expect_one_error_line(r, "zib: agent ghost has no worktree yet");
  EXPECT_FALSE(fs::exists(worktree("ghost")));
}

// Commands that only show things leave a fresh home as they found it: nothing below it (the
// home itself is made on first use by every command).
TEST_F(Cli, ShowingCommandsCreateNothingBelowAFreshHome) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"}, {"status", "--json"}, {"log", "--agent", "ghost"}}) {
    (void)zib(args);
    std::vector<std::string> made;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
      made.push_back(fs::relative(it->path(), home).string());
    }
    EXPECT_EQ(made, std::vector<std::string>{}) << "zib " << args[0] << " made these";
  }
}

// ---- Status ---------------------------------------------------------------------------

// A FIFO where the settings file belongs (made by mistake, or by someone else) must not hold up
// any command: the hooks return at once, readers see the defaults, and a change fails with a
// clear line and leaves it alone.
TEST_F(Cli, SettingsFileThatIsAFifoBlocksNoCommand) {
  fs::create_directories(home);
  ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);
  write_file(user / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["alice"]})");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"hook-prompt"}, {"sync-pull-async", "--agent", "alice"}}) {
    auto r = zib(args, std::string("{}"), std::nullopt, 20s);
    EXPECT_EQ(r.status.code_or(-1), 0) << args[0] << ": " << r.err;
  }
  // Sync is off while no settings can be read: status says why, and fails.
  auto status = zib({"status"}, std::nullopt, std::nullopt, 20s);
  EXPECT_EQ(status.status.code_or(-1), 1);
  EXPECT_EQ(status.err, "zib: settings file " + settings_file().string() +
                            " cannot be read: it is not a regular file; sync stays off until it is repaired\n");
  auto enabled = zib({"sync", "enable", "--remote", make_remote().string()}, std::nullopt, std::nullopt, 20s);
  EXPECT_EQ(enabled.status.code_or(-1), 1);
  expect_one_error_line(
      enabled, "zib: cannot write " + settings_file().string() + ": it is not a regular file; nothing was written");
  EXPECT_EQ(fs::symlink_status(settings_file()).type(), fs::file_type::fifo);
}

// The hooks write their background pull's output to the sync log: a FIFO in its place (no
// reader) must not hold them up; the pull is not started.
TEST_F(Cli, SyncLogThatIsAFifoBlocksNoHook) {
  enable_sync(make_remote());
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  write_file(user / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["alice"]})");
  fs::create_directories(sync_log().parent_path());
  ASSERT_EQ(::mkfifo(sync_log().c_str(), 0600), 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"hook-prompt"}, {"sync-pull-async", "--agent", "alice"}}) {
    auto r = zib(args, std::string("{}"), std::nullopt, 20s);
    EXPECT_FALSE(r.timed_out) << args[0] << " blocked on the FIFO";
    EXPECT_EQ(r.status.code_or(-1), 0) << args[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(fs::symlink_status(sync_log()).type(), fs::file_type::fifo);
}

TEST_F(Cli, StatusWarnsWhenOthersCanWriteTheHomeOrTheSettings) {
  enable_sync(make_remote());
  EXPECT_EQ(zib({"status"}).err, "") << "a home zib made is its owner's alone";
  fs::permissions(home, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  fs::permissions(settings_file(), fs::perms::others_write, fs::perm_options::add);
  auto r = zib({"status"});
  EXPECT_EQ(r.status.code_or(-1), 0);
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "zib: warning: " + home.string() + " can be written by other users; 'chmod go-w " +
                          home.string() + "' makes it yours alone");
  EXPECT_TRUE(lines[1].starts_with("zib: warning: " + settings_file().string() + " can be written")) << lines[1];
}

TEST_F(Cli, StatusOfAFreshHomeAndAfterTwoAgents) {
  json s = status_json();
  EXPECT_EQ(s["home"], home.string());
  EXPECT_EQ(s["agents"], json::array());
  EXPECT_EQ(s["sync"]["state"], "unset");
  EXPECT_TRUE(s["sync"]["remote"].is_null());
  EXPECT_EQ(s["sync"]["consecutive_failures"], 0);
  EXPECT_EQ(s["sync"]["backing_off"], false);
  EXPECT_EQ(s["sync"]["log"], sync_log().string());
  EXPECT_FALSE(fs::exists(settings_file())) << "status must not write settings";

  ASSERT_EQ(zib({"worktree", "--agent", "bob"}).status.code_or(-1), 0);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  EXPECT_EQ(status_json()["agents"], json::array({"alice", "bob"}));

  auto text = zib({"status"});
  EXPECT_EQ(text.status.code_or(-1), 0);
  EXPECT_NE(text.out.find("agents:               2\n  alice\n  bob\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("sync:                 unset\n"), std::string::npos) << text.out;
}

// What the next pull would bring: status counts, for each agent, the commits of origin's last
// fetched copy that its branch lacks, without talking to the remote; an agent at origin's copy,
// or ahead of it, is not listed.
TEST_F(Cli, StatusCountsTheCommitsEachAgentIsBehindOriginsFetchedCopy) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  for (const char* id : {"alice", "bob"}) {
    ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
    commit_file(id, "notes.md", "notes\n");
  }
  commit_on_remote(remote, "alice", "elsewhere-1.md");
  const fs::path clone = tmp.path() / "clone-alice";
  write_file(clone / "elsewhere-2.md", "from elsewhere\n");
  git(clone, {"add", "elsewhere-2.md"});
  git(clone, {"commit", "-q", "-m", "elsewhere again"});
  git(clone, {"push", "-q", "origin", "a-alice"});
  EXPECT_EQ(status_json()["behind"], json::object()) << "nothing is fetched yet: status does not fetch";

  const fs::path seed = home / "psyches" / "tracked" / "seed";
  git(seed, {"--git-dir=.", "fetch", "-q", "origin", "+refs/heads/a-alice:refs/remotes/origin/a-alice"});
  commit_file("bob", "more.md", "ahead of origin\n");
  EXPECT_EQ(status_json()["behind"], json({{"alice", 2}}));
  auto text = zib({"status"});
  EXPECT_NE(text.out.find("held back:            0\n  alice is 2 commit(s) behind origin\n"), std::string::npos)
      << text.out;

  ASSERT_EQ(zib({"sync-pull", "--agent", "alice"}).status.code_or(-1), 0);
  EXPECT_EQ(status_json()["behind"], json::object());
}

// A settings file that is there but cannot be read gives the defaults, so sync is off: status
// says why in one line and fails, a commit (made all the same, but not pushed) and the
// foreground sync commands warn once, the hooks stay silent, and nothing rewrites the file. A
// missing file is the fresh state: nothing to say.
TEST_F(Cli, SettingsFileThatCannotBeReadIsSaidByStatusAndForegroundCommandsNotByHooks) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  write_file(user / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["alice"]})");
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no settings file
    std::string what;                 // after "cannot be read: it "; empty for no fault
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"truncated", R"({"sync":{"state":"enabled","remote_url":"/r.g)", "is not JSON ("},
      {"garbage", "sync = on", "is not JSON ("},
      {"empty", "", "is empty"},
      {"an array", "[1,2]", "holds a JSON array, not an object"},
      {"NUL bytes", std::string(16, '\0'), "holds a NUL byte"},
      {"nested 100 000 deep", "{\"sync\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "is nested deeper than 64 levels"},
      {"state in capitals", R"({"sync":{"state":"Enabled","remote_url":"/r.git"}})",
       "holds no valid value in \"sync\".\"state\""},
  };
  const std::string suffix = "; sync stays off until it is repaired";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_file());
    if (c.text) write_file(settings_file(), *c.text);
    const bool fault = !c.what.empty();
    const std::string said = "settings file " + settings_file().string() + " cannot be read: it " + c.what;
    auto expect_said = [&](const std::string& line, const std::string& prefix) {
      EXPECT_TRUE(line.starts_with(prefix + said)) << line;
      EXPECT_TRUE(line.ends_with(suffix)) << line;
    };

    auto status = zib({"status"});
    EXPECT_EQ(status.status.code_or(-1), fault ? 1 : 0) << status.err;
    EXPECT_NE(status.out.find(fault ? "sync:                 unset (the settings file cannot be read)\n"
                                    : "sync:                 unset\n"),
              std::string::npos)
        << status.out;
    auto json_status = zib({"status", "--json"});
    EXPECT_EQ(json_status.status.code_or(-1), fault ? 1 : 0) << json_status.err;
    EXPECT_EQ(json::parse(json_status.out)["sync"].contains("unreadable"), fault) << json_status.out;
    if (fault) {
      ASSERT_EQ(lines_of(status.err).size(), 1u) << status.err;
      expect_said(lines_of(status.err)[0], "zib: ");
      EXPECT_EQ(json::parse(json_status.out)["sync"]["unreadable"], lines_of(status.err)[0].substr(5));
    } else {
      EXPECT_EQ(status.err, "");
    }

    const std::string name = "note" + std::to_string(n++) + ".md";
    write_file(worktree("alice") / name, "note\n");
    auto commit = zib({"commit", "--agent", "alice", "-m", "note", name});
    EXPECT_EQ(commit.status.code_or(-1), 0) << commit.err;
    EXPECT_NE(commit.out.find("committed 1 file(s)"), std::string::npos) << commit.out;
    const auto commit_lines = lines_of(commit.err);
    ASSERT_EQ(commit_lines.size(), fault ? 1u : 0u) << commit.err;
    if (fault) expect_said(commit_lines[0], "zib: warning: ");

    for (const char* cmd : {"sync-pull", "sync-push"}) {
      auto r = zib({cmd, "--agent", "alice"});
      EXPECT_EQ(r.status.code_or(-1), 1) << cmd;
      const auto lines = lines_of(r.err);
      ASSERT_EQ(lines.size(), fault ? 2u : 1u) << r.err;
      if (fault) expect_said(lines[0], "zib: warning: ");
      EXPECT_EQ(lines.back(), "zib: sync is unset; switch it on with 'zib sync enable --remote URL'");
    }

    for (const std::vector<std::string>& hook :
         {std::vector<std::string>{"hook-prompt"}, std::vector<std::string>{"sync-pull-async", "--agent", "alice"}}) {
      auto r = zib(hook, std::string("{}"));
      EXPECT_EQ(r.status.code_or(-1), 0) << hook[0];
      EXPECT_EQ(r.out, "") << hook[0];
      EXPECT_EQ(r.err, "") << hook[0];
    }
    if (c.text) {
      EXPECT_TRUE(read_file(settings_file()) == *c.text) << "the settings file was changed";
    } else {
      EXPECT_FALSE(fs::exists(settings_file()));
    }
  }
  EXPECT_FALSE(fs::exists(sync_log())) << "no round may have been started";
}

// A settings file nested deeper than the store reads is refused by every command that changes
// the settings, in one line, and left as it was: neither crashed on nor re-indented into a file
// many times its size, nor replaced.
TEST_F(Cli, SettingsChangesRefuseAFileNestedTooDeepAndLeaveItAsItWas) {
  const fs::path remote = make_remote();
  for (const std::size_t depth : {std::size_t{3000}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    const std::string deep = "{\"theme\":\"dark\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    fs::create_directories(home);
    write_file(settings_file(), deep);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"sync", "disable"}, {"sync", "enable", "--remote", remote.string()}, {"sync", "interval", "60"}}) {
      SCOPED_TRACE(args[1]);
      auto r = zib(args);
      EXPECT_EQ(r.status.code_or(-1), 1);
      expect_one_error_line(r, "zib: cannot write " + settings_file().string() +
                                   ": it is nested deeper than 64 levels; nothing was written");
      EXPECT_TRUE(read_file(settings_file()) == deep) << "the file was changed";
      EXPECT_FALSE(fs::exists(home / "settings.json.bak"));
    }
  }
}

// The commands that change the settings say in one line what they do with a file they cannot
// read: a broken sync record is replaced (the remote address it held is lost), a file that is no
// JSON object is kept as settings.json.bak first, and a change that leaves a broken record in
// place says that sync stays off.
TEST_F(Cli, SettingsChangesSayWhatTheyDoWithAFileTheyCannotRead) {
  const std::string file = settings_file().string();
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> args;
    std::string line;  // the one line on standard error
    bool backup;
  };
  const std::vector<Case> cases = {
      {"disable over a broken record",
       R"({"sync":{"state":"Enabled","remote_url":"/r.git"}})",
       {"sync", "disable"},
       "zib: warning: settings file " + file +
           " cannot be read: it holds no valid value in \"sync\".\"state\"; its sync record is replaced",
       false},
      {"disable over garbage",
       "sync = on",
       {"sync", "disable"},
       "WARNING: settings file " + file + " is not JSON (",
       true},
      {"interval beside a broken record",
       R"({"sync":{"state":"enabled","consecutive_failures":-1}})",
       {"sync", "interval", "60"},
       "zib: warning: settings file " + file +
           " cannot be read: it holds no valid value in \"sync\".\"consecutive_failures\"; sync stays off until it "
           "is repaired",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directories(home);
    write_file(settings_file(), c.before);
    auto r = zib(c.args);
    EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    EXPECT_EQ(fs::exists(home / "settings.json.bak"), c.backup);
    if (c.backup) {
      EXPECT_TRUE(lines[0].ends_with("; kept a copy at " + file + ".bak and wrote a new one")) << lines[0];
    }
  }
}

TEST_F(Cli, StatusHidesCredentialsWrittenByHand) {
  const std::string url = "https://robot:s3cret-token@example.com/memory.git?access_token=s3cret";
  write_settings(json{{"sync", sync_member("failing", url, 2,
                                           "nonzero: fatal: unable to access '" + url + "/': could not resolve\nhost",
                                           "2999-01-01T00:00:00Z")}});
  json s = status_json();
  EXPECT_EQ(s["sync"]["remote"], "https://***@example.com/memory.git?***");
  EXPECT_EQ(s["sync"]["state"], "failing");
  EXPECT_EQ(s["sync"]["consecutive_failures"], 2);
  EXPECT_EQ(s["sync"]["backing_off"], true);
  EXPECT_EQ(s["sync"]["next_retry_after_ts"], "2999-01-01T00:00:00Z");
  EXPECT_EQ(s["sync"]["last_failure_reason"],
            "nonzero: fatal: unable to access 'https://***@example.com/memory.git?***': could not resolve\nhost");

  auto text = zib({"status"});
  EXPECT_EQ(text.out.find("s3cret"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("robot"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("last failure reason:  fatal: unable to access "
                          "'https://***@example.com/memory.git?***': could not resolve host\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("next retry:           2999-01-01T00:00:00Z (backing off)\n"), std::string::npos);
}

// ---- sync enable / disable ----------------------------------------------------------------

TEST_F(Cli, SyncEnableRefusesBadRemotesAndWritesNothing) {
  const std::string before = json{{"editor", "vi"}, {"sync", sync_member("declined", std::nullopt, 0, {}, {})}}.dump(2);
  fs::create_directories(home);
  write_file(settings_file(), before);
  struct Case {
    std::string remote;
    int code;
    std::string line;
  };
  const std::string closed = "git://127.0.0.1:" + std::to_string(closed_port()) + "/memory.git";
  const std::vector<Case> cases = {
      {(tmp.path() / "no-such-repo.git").string(), 1,
       "zib: remote " + (tmp.path() / "no-such-repo.git").string() + " does not answer: "},
      {closed, 1, "zib: remote " + closed + " does not answer: "},
      {"https://robot:hunter2@127.0.0.1:1/memory.git", 2, "zib: the remote address carries a password or a token"},
      {"https://ghp_hunter2@127.0.0.1:1/memory.git", 2, "zib: the remote address carries a password or a token"},
      {"https://hunter2hunter2hunter2xx@127.0.0.1:1/memory.git", 2,
       "zib: the remote address carries a password or a token"},
      {"https://127.0.0.1:1/memory.git?access_token=hunter2", 2, "zib: the remote address carries a query string"},
      {(home / "psyches" / "tracked" / "seed").string(), 2,
       "zib: the remote " + (home / "psyches" / "tracked" / "seed").string() + " lies inside the store's home"},
      {"", 2, "zib: the remote address is empty"},
  };
  for (const auto& c : cases) {
    auto r = zib({"sync", "enable", "--remote", c.remote, "--timeout", "20"});
    EXPECT_EQ(r.status.code_or(-1), c.code) << c.remote;
    expect_one_error_line(r, c.line);
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(settings_file()), before) << c.remote;
  }
}

TEST_F(Cli, SyncEnableSwitchesFailingBackAndKeepsOtherMembers) {
  const fs::path remote = make_remote();
  write_settings(json{{"editor", "vi"},
                      {"sync", sync_member("failing", "/old/place.git", 4, "remote-404", "2999-01-01T00:00:00Z")},
                      {"zz", json::array({1, 2})}});
  // A relative address is stored as the absolute path it names here.
  auto r = zib({"sync", "enable", "--remote", "remote.git"}, std::nullopt, tmp.path());
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(r.out, "sync enabled with remote " + remote.string() + "\n");
  EXPECT_EQ(r.err, "");

  json doc = settings();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"editor", "sync", "zz"}));
  EXPECT_EQ(doc["editor"], "vi");
  EXPECT_EQ(doc["zz"], json::array({1, 2}));
  EXPECT_EQ(doc["sync"]["state"], "enabled");
  EXPECT_EQ(doc["sync"]["remote_url"], remote.string());
  EXPECT_EQ(doc["sync"]["consecutive_failures"], 0);
  EXPECT_TRUE(doc["sync"]["last_failure_reason"].is_null());
  EXPECT_TRUE(doc["sync"]["next_retry_after_ts"].is_null());

  auto d = zib({"sync", "disable"});
  EXPECT_EQ(d.status.code_or(-1), 0);
  EXPECT_EQ(d.out, "sync disabled\n");
  doc = settings();
  EXPECT_EQ(doc["sync"]["state"], "declined");
  EXPECT_EQ(doc["sync"]["remote_url"], remote.string()) << "disable keeps the address";
  EXPECT_EQ(doc["editor"], "vi");
  EXPECT_EQ(doc["zz"], json::array({1, 2}));
}

TEST_F(Cli, SyncEnablePointsExistingWorktreesAtTheNewRemote) {
  const fs::path first = make_remote("first.git");
  const fs::path second = make_remote("second.git");
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);  // made before sync: no origin
  enable_sync(first);
  ASSERT_EQ(zib({"worktree", "--agent", "bob"}).status.code_or(-1), 0);  // wired by the library
  EXPECT_EQ(git(worktree("alice"), {"remote", "get-url", "origin"}), first.string());
  EXPECT_EQ(git(worktree("bob"), {"remote", "get-url", "origin"}), first.string());

  enable_sync(second);
  EXPECT_EQ(git(worktree("alice"), {"remote", "get-url", "origin"}), second.string());
  EXPECT_EQ(git(worktree("bob"), {"remote", "get-url", "origin"}), second.string());

  // With no worktree directory left, the next agent still gets the new remote.
  const fs::path third = make_remote("third.git");
  fs::remove_all(worktree("alice"));
  fs::remove_all(worktree("bob"));
  enable_sync(third);
  ASSERT_EQ(zib({"worktree", "--agent", "carol"}).status.code_or(-1), 0);
  EXPECT_EQ(git(worktree("carol"), {"remote", "get-url", "origin"}), third.string());
}

// A home inside the user's repository whose seed is not a repository (its creation was cut
// short): enabling sync must not give the user's repository an origin.
TEST_F(Cli, SyncEnableNeverChangesARepositoryAroundTheHome) {
  const fs::path remote = make_remote();
  const fs::path inner_home = project / "dwx-home";
  fs::create_directories(inner_home / "psyches" / "tracked" / "seed");
  auto cmd = zib_command({"sync", "enable", "--remote", remote.string()});
  cmd.env.push_back({"DWX_HOME", inner_home.string()});
  auto r = run_zib(cmd);
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(git(project, {"remote"}), "") << "the enclosing repository got a remote";
}

// ---- Foreground sync rounds -------------------------------------------------------------

TEST_F(Cli, ForegroundPushAndPullReportTheirOutcome) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "mine.md", "mine\n");  // the library pushes after the commit too

  auto push = zib({"sync-push", "--agent", "alice"});
  EXPECT_EQ(push.status.code_or(-1), 0) << push.err;
  EXPECT_EQ(push.out, "push of agent alice done\n");
  EXPECT_EQ(git(remote, {"rev-parse", "a-alice"}), git(worktree("alice"), {"rev-parse", "HEAD"}));

  commit_on_remote(remote, "alice", "theirs.md");
  auto pull = zib({"sync-pull", "--agent", "alice"});
  EXPECT_EQ(pull.status.code_or(-1), 0) << pull.err;
  EXPECT_EQ(pull.out, "pull of agent alice done\n");
  EXPECT_TRUE(fs::exists(worktree("alice") / "theirs.md"));
  EXPECT_TRUE(fs::exists(worktree("alice") / "mine.md"));

  // bob has neither commits of his own nor a branch on the remote: nothing to do either way.
  auto nothing = zib({"sync-pull", "--agent", "bob"});
  EXPECT_EQ(nothing.status.code_or(-1), 0) << nothing.err;
  EXPECT_EQ(nothing.out, "pull of agent bob done\n");

  // A remote that has gone: the fetch fails, with git's reason on one line.
  fs::rename(remote, tmp.path() / "moved.git");
  auto failed = zib({"sync-pull", "--agent", "alice"});
  fs::rename(tmp.path() / "moved.git", remote);
  EXPECT_EQ(failed.status.code_or(-1), 1);
  expect_one_error_line(failed, "zib: pull of agent alice failed: fatal: '" + remote.string() +
                                    "' does not appear to be a git repository");

  // carol committed while sync was off: her branch is new to the remote, and a pull round
  // pushes it instead of failing on the fetch.
  ASSERT_EQ(zib({"sync", "disable"}).status.code_or(-1), 0);
  ASSERT_EQ(zib({"worktree", "--agent", "carol"}).status.code_or(-1), 0);
  commit_file("carol", "hers.md", "hers\n");
  enable_sync(remote);
  auto first = zib({"sync-pull", "--agent", "carol"});
  EXPECT_EQ(first.status.code_or(-1), 0) << first.err;
  EXPECT_EQ(first.out, "pull of agent carol done\n");
  EXPECT_EQ(git(remote, {"rev-parse", "a-carol"}), git(worktree("carol"), {"rev-parse", "HEAD"}));
}

// Uncommitted work that a pull could not put back is listed with the command that restores it;
// the restore never overwrites newer uncommitted files, and brings a clash back as conflict
// markers for the user to settle.
TEST_F(Cli, KeptWorkOfAnEarlierVersionIsListedByStatusAndPutBackByRestore) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "f.md", "v1\n");
  commit_on_remote(remote, "alice", "f.md");
  // Work an earlier version's pull took out and could not put back: a stash entry moved into
  // the agent's record.
  write_file(worktree("alice") / "f.md", "local edit\n");
  write_file(worktree("alice") / "draft.md", "draft\n");
  git(worktree("alice"), {"stash", "push", "-q", "--include-untracked", "-m", "dwx a-alice 20261201T080000Z-0a0b0c0d"});
  const fs::path seed = home / "psyches" / "tracked" / "seed";
  git(seed, {"update-ref", "refs/dwx/kept/a-alice/20261201T080000Z-0a0b0c0d", "refs/stash"});
  git(seed, {"update-ref", "-d", "refs/stash"});

  auto pull = zib({"sync-pull", "--agent", "alice"});
  EXPECT_EQ(pull.status.code_or(-1), 0) << pull.err;
  EXPECT_EQ(pull.err, "") << "a pull leaves kept work to the user";
  EXPECT_EQ(read_file(worktree("alice") / "f.md"), "from elsewhere\n");
  const json kept = status_json()["kept"];
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["agent"], "alice");
  EXPECT_EQ(kept[0]["restore"], "zib restore --agent alice");
  EXPECT_EQ(kept[0]["in_stash_list"], false);
  EXPECT_TRUE(std::regex_match(kept[0]["commit"].get<std::string>(), std::regex("[0-9a-f]{40}"))) << kept.dump();
  EXPECT_TRUE(std::regex_match(kept[0]["taken_at"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  const std::string text = zib({"status"}).out;
  EXPECT_NE(text.find("kept work:            1\n  alice since "), std::string::npos) << text;
  EXPECT_NE(text.find("(restore: zib restore --agent alice)\n"), std::string::npos) << text;

  write_file(worktree("alice") / "f.md", "newer, not committed\n");
  auto refused = zib({"restore", "--agent", "alice"});
  EXPECT_EQ(refused.status.code_or(-1), 1);
  expect_one_error_line(refused,
                        "zib: " + kept[0]["entry"].get<std::string>() + " not restored: files in the way: f.md;");
  EXPECT_EQ(read_file(worktree("alice") / "f.md"), "newer, not committed\n");
  EXPECT_FALSE(fs::exists(worktree("alice") / "draft.md"));

  auto committed = zib({"commit", "--agent", "alice", "-m", "newer", "f.md"});
  ASSERT_EQ(committed.status.code_or(-1), 0) << committed.err;
  auto restored = zib({"restore", "--agent", "alice"});
  EXPECT_EQ(restored.status.code_or(-1), 0) << restored.err;
  EXPECT_NE(restored.out.find("with conflicts in f.md: resolve the markers, then commit"), std::string::npos)
      << restored.out;
  const std::string merged = read_file(worktree("alice") / "f.md");
  EXPECT_NE(merged.find("local edit"), std::string::npos) << merged;
  EXPECT_NE(merged.find("newer, not committed"), std::string::npos) << merged;
  EXPECT_EQ(read_file(worktree("alice") / "draft.md"), "draft\n");
  EXPECT_TRUE(status_json()["kept"].empty());

  auto none = zib({"restore", "--agent", "alice"});
  EXPECT_EQ(none.status.code_or(-1), 0);
  EXPECT_EQ(none.out, "agent alice has no kept work\n");
}

TEST_F(Cli, ForegroundRoundIsSkippedWhileAnotherSyncOfTheAgentRuns) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "mine.md", "mine\n");
  commit_on_remote(remote, "alice", "theirs.md");
  // The agent's sync lock, held here as another zib process would hold it.
  const fs::path lock = home / "psyches" / "tracked" / "locks" / "a-alice.lock";
  fs::create_directories(lock.parent_path());
  const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = zib({"sync-pull", "--agent", "alice"});
  ::close(fd);
  EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(r.out, "pull of agent alice skipped: another sync of this agent is running\n");
  EXPECT_FALSE(fs::exists(worktree("alice") / "theirs.md"));
}

TEST_F(Cli, ForegroundRoundsWaitOutABackOffUnlessForced) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "mine.md", "mine\n");
  commit_on_remote(remote, "alice", "theirs.md");
  write_settings(json{{"sync", sync_member("enabled", remote.string(), 2, "timeout", "2999-01-01T00:00:00Z")}});

  auto waiting = zib({"sync-pull", "--agent", "alice"});
  EXPECT_EQ(waiting.status.code_or(-1), 1);
  expect_one_error_line(
      waiting, "zib: pull of agent alice not tried: backing off after 2 failure(s) until 2999-01-01T00:00:00Z");
  EXPECT_FALSE(fs::exists(worktree("alice") / "theirs.md"));

  auto forced = zib({"sync-pull", "--agent", "alice", "--force"});
  EXPECT_EQ(forced.status.code_or(-1), 0) << forced.err;
  EXPECT_EQ(forced.out, "pull of agent alice done\n");
  EXPECT_TRUE(fs::exists(worktree("alice") / "theirs.md"));
  EXPECT_EQ(settings()["sync"]["consecutive_failures"], 0) << "a forced success clears the back-off";
  EXPECT_TRUE(settings()["sync"]["next_retry_after_ts"].is_null());
}

TEST_F(Cli, ForegroundRoundsRefuseWhileSyncIsOff) {
  struct Case {
    std::optional<json> sync;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "zib: sync is unset; switch it on with 'zib sync enable --remote URL'"},
      {sync_member("declined", "/r.git", 0, {}, {}), "zib: sync is declined; switch it on"},
      {sync_member("failing", "/r.git", 0, "remote-404", {}),
       "zib: sync is failing (the remote repository was not found); check the remote"},
  };
  for (const auto& c : cases) {
    if (c.sync) write_settings(json{{"sync", *c.sync}});
    for (const char* cmd : {"sync-pull", "sync-push"}) {
      auto r = zib({cmd, "--agent", "alice"});
      EXPECT_EQ(r.status.code_or(-1), 1) << cmd;
      expect_one_error_line(r, c.line);
    }
    EXPECT_FALSE(fs::exists(worktree("alice"))) << "a refused round creates nothing";
  }
}

// ---- Hooks --------------------------------------------------------------------------------

TEST_F(Cli, HookPromptIsSilentForEveryKindOfInput) {
  const std::string big(2 << 20, 'x');
  struct Case {
    const char* name;
    std::optional<std::string> input;
  };
  const std::vector<Case> cases = {
      {"realistic payload with extra fields",
       R"({"session_id":"9f1c2d","transcript_path":"/home/u/.claude/projects/p/9f1c2d.jsonl","cwd":"/home/u/p",)"
       R"("permission_mode":"default","hook_event_name":"UserPromptSubmit","prompt":"fix the build","extra":{"a":[1]}})"},
      {"unicode prompt",
       "{\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"gr\xC3\xBC\xC3\x9F dich \xE2\x80\x94 \xF0\x9F\x98\x80 "
       "\xE6\x97\xA5\xE6\x9C\xAC\"}"},
      {"empty input", std::string()},
      {"invalid JSON", std::string("{\"prompt\": \"unterminated")},
      {"invalid UTF-8", std::string("{\"prompt\":\"\xFF\xFE\"}")},
      {"2 MiB of input", "{\"prompt\":\"" + big + "\"}"},
      {"no standard input", std::nullopt},
  };
  const fs::path remote = make_remote();
  for (const bool enabled : {false, true}) {
    if (enabled) enable_sync(remote);  // on, but no live agents listed
    for (const auto& c : cases) {
      auto r = zib({"hook-prompt"}, c.input);
      EXPECT_EQ(r.status.code_or(-1), 0) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(sync_log())) << "no pull may have been started";
  EXPECT_EQ(settings()["sync"]["consecutive_failures"], 0);
}

TEST_F(Cli, HookPromptIgnoresALiveAgentListThatIsNoFile) {
  enable_sync(make_remote());
  fs::create_directories(user / ".claude" / "LIVE_AGENT_IDS.json");
  auto r = zib({"hook-prompt"}, std::string("{}"));
  EXPECT_EQ(r.status.code_or(-1), 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(sync_log())) << "no pull may have been started";
}

TEST_F(Cli, HooksDoNothingUnlessSyncIsReady) {
  const fs::path remote = make_remote();
  struct Case {
    const char* name;
    std::optional<json> sync;
    std::string agent;
  };
  const std::vector<Case> cases = {
      {"sync never set up", std::nullopt, "alice"},
      {"sync declined", sync_member("declined", remote.string(), 0, {}, {}), "alice"},
      {"backing off", sync_member("enabled", remote.string(), 1, "timeout", "2999-01-01T00:00:00Z"), "alice"},
      {"invalid identifier", sync_member("enabled", remote.string(), 0, {}, {}), "not valid"},
  };
  for (const auto& c : cases) {
    if (c.sync) write_settings(json{{"sync", *c.sync}});
    write_file(user / ".claude" / "LIVE_AGENT_IDS.json", json{{"ids", json::array({c.agent})}}.dump());
    for (const std::vector<std::string>& hook :
         {std::vector<std::string>{"sync-pull-async", "--agent", c.agent}, std::vector<std::string>{"hook-prompt"}}) {
      auto r = zib(hook, std::string("{}"));
      EXPECT_EQ(r.status.code_or(-1), 0) << c.name << ": " << hook[0];
      EXPECT_EQ(r.out, "") << c.name << ": " << hook[0];
      EXPECT_FALSE(fs::exists(sync_log())) << c.name << ": " << hook[0];
      EXPECT_FALSE(fs::exists(worktree("alice"))) << c.name << ": " << hook[0];
    }
  }
}

TEST_F(Cli, SyncPullAsyncPullsInTheBackgroundIntoTheLog) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "mine.md", "mine\n");
  commit_on_remote(remote, "alice", "theirs.md");

  auto r = zib({"sync-pull-async", "--agent", "alice"});
  EXPECT_EQ(r.status.code_or(-1), 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(wait_until([&] {
    return fs::exists(sync_log()) && read_file(sync_log()).find("pull of agent alice done") != std::string::npos;
  })) << (fs::exists(sync_log()) ? read_file(sync_log()) : "no log");
  EXPECT_TRUE(fs::exists(worktree("alice") / "theirs.md"));
  // Each line of the shared log tells when it was written.
  EXPECT_TRUE(std::regex_search(read_file(sync_log()),
                                std::regex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z pull of agent alice done\n")))
      << read_file(sync_log());
}

// A git first on PATH that holds every fetch until the test releases it, so a background
// pull cannot finish before the test says so.
class GatedGit {
 public:
  explicit GatedGit(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "bin");
    const fs::path script = dir_ / "bin" / "git";
    write_file(script,
               "#!/bin/sh\n"
               "case \" $* \" in\n"
               "  *\" fetch \"*)\n"
               "    echo \"$*\" >> '" +
                   (dir_ / "fetches").string() +
                   "'\n"
                   // What the pulling zib (our parent) runs with: its session, and
                   // where its standard streams lead.
                   "    echo \"$PPID $(cut -d' ' -f6 /proc/$PPID/stat) $(readlink /proc/$PPID/fd/0) "
                   "$(readlink /proc/$PPID/fd/1) $(readlink /proc/$PPID/fd/2)\" >> '" +
                   (dir_ / "parents").string() +
                   "'\n"
                   "    i=0\n"
                   "    while [ ! -e '" +
                   (dir_ / "release").string() +
                   "' ] && [ $i -lt 1200 ]; do\n"
                   "      sleep 0.05; i=$((i+1))\n"
                   "    done ;;\n"
                   "esac\n"
                   "exec '" +
                   real_git() + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
  }
  GatedGit(const GatedGit&) = delete;
  GatedGit& operator=(const GatedGit&) = delete;
  // Never leaves a pull hanging past the test.
  ~GatedGit() { release(); }

  fs::path bin() const { return dir_ / "bin"; }
  void release() {
    if (!fs::exists(dir_ / "release")) write_file(dir_ / "release", "");
  }
  std::string fetches() const { return fs::exists(dir_ / "fetches") ? read_file(dir_ / "fetches") : ""; }
  /// One line per held fetch: "<pid> <session id> <stdin> <stdout> <stderr>" of the zib that ran it.
  std::string parents() const { return fs::exists(dir_ / "parents") ? read_file(dir_ / "parents") : ""; }

 private:
  fs::path dir_;
};

TEST_F(Cli, HookPromptFiresOneBackgroundRoundOfTheLiveAgentsAndReturnsFirst) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  for (const std::string id : {"alpha", "beta"}) {
    ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
    commit_file(id, "mine.md", "mine\n");
    commit_on_remote(remote, id, "theirs.md");
  }
  write_file(user / ".claude" / "LIVE_AGENT_IDS.json",
             R"({"ids":["alpha","beta","bad id","../escape","alpha"],"last_used":"beta"})");

  GatedGit gate(tmp.path() / "gate");
  path_env = gate.bin().string() + ":" + path_env;
  auto wait_for_pulls = [&] {
    const std::string log = fs::exists(sync_log()) ? read_file(sync_log()) : "";
    return log.find("pull of agent alpha done") != std::string::npos &&
           log.find("pull of agent beta done") != std::string::npos;
  };
  struct Drain {  // whatever happens, let the pulls end before the directory goes
    GatedGit& gate;
    std::function<bool()> done;
    ~Drain() {
      gate.release();
      wait_until(done, 60s);
    }
  } drain{gate, wait_for_pulls};

  // The held fetches outlast this limit, so a hook-prompt that waited for its pulls in any way
  // (pipes, process group) is ended and shows as timed out.
  auto r = zib({"hook-prompt"}, std::string(R"({"hook_event_name":"UserPromptSubmit","prompt":"go","cwd":"."})"),
               std::nullopt, 20s);
  EXPECT_EQ(r.status.code_or(-1), 0);
  EXPECT_FALSE(r.timed_out) << "hook-prompt waited for its background pulls";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // The round is under way, held at its one fetch of both branches, after hook-prompt has exited.
  ASSERT_TRUE(wait_until([&] {
    const auto f = gate.fetches();
    return f.find("a-alpha") != std::string::npos && f.find("a-beta") != std::string::npos;
  })) << gate.fetches();
  EXPECT_EQ(lines_of(gate.fetches()).size(), 1u) << "one fetch for all live agents: " << gate.fetches();
  EXPECT_FALSE(fs::exists(worktree("alpha") / "theirs.md"));
  EXPECT_FALSE(fs::exists(worktree("beta") / "theirs.md"));
  EXPECT_EQ((fs::exists(sync_log()) ? read_file(sync_log()) : "").find("pull of agent"), std::string::npos)
      << "a pull ended before the test released it";
  // The pulling zib leads a session of its own (no terminal, out of reach of signals to the
  // caller's group), reads nothing and writes only to the log.
  ASSERT_TRUE(wait_until([&] { return lines_of(gate.parents()).size() == 1; })) << gate.parents();
  for (const auto& line : lines_of(gate.parents())) {
    std::istringstream fields(line);
    std::string pid, sid, in, outputs;
    fields >> pid >> sid >> in;
    std::getline(fields, outputs);  // the log's path may hold blanks: compare the rest whole
    EXPECT_EQ(sid, pid) << line;
    EXPECT_EQ(in, "/dev/null") << line;
    EXPECT_EQ(outputs, " " + sync_log().string() + " " + sync_log().string()) << "stdout and stderr: " << line;
  }

  gate.release();
  ASSERT_TRUE(wait_until(wait_for_pulls, 60s)) << (fs::exists(sync_log()) ? read_file(sync_log()) : "no log");
  EXPECT_TRUE(fs::exists(worktree("alpha") / "theirs.md"));
  EXPECT_TRUE(fs::exists(worktree("beta") / "theirs.md"));
  EXPECT_EQ(lines_of(gate.fetches()).size(), 1u) << "one fetch for the valid live agents: " << gate.fetches();
  EXPECT_EQ(status_json()["agents"], json::array({"alpha", "beta"}));
}

// ---- Migration --------------------------------------------------------------------------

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

}  // namespace
}  // namespace dwx
