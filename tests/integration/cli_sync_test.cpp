// zib sync enable and disable, and the rounds a person asks for (sync-pull, sync-push), run as a
// child process with a clean environment and a fresh home: the remotes refused, the settings kept,
// the worktrees pointed at a new remote, and each round's outcome, skip, back-off and refusal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "helpers/cli_fixture.h"
#include "helpers/real_servers.h"

namespace dwx {
namespace {

using namespace test_cli;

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

// A remote that answers but serves no pushes would fail every commit from then on: sync enable
// refuses it, and writes nothing. One that takes pushes is taken, whatever it holds.
TEST_F(Cli, SyncEnableRefusesARemoteThatTakesNoPushes) {
  const fs::path served = tmp.path() / "served";
  fs::create_directories(served);
  git(served, {"init", "-q", "--bare", "memory.git"});
  test::GitDaemon read_only(served, tmp.path() / "read-only.log", false, true);
  test::GitDaemon writable(served, tmp.path() / "writable.log");
  fs::create_directories(home);
  const std::string before = json{{"sync", sync_member("declined", std::nullopt, 0, {}, {})}}.dump(2);
  write_file(settings_file(), before);

  const std::string refused = read_only.url("memory.git");
  auto r = zib({"sync", "enable", "--remote", refused, "--timeout", "20"});
  EXPECT_EQ(r.status.code_or(-1), 1);
  expect_one_error_line(r, "zib: remote " + refused +
                               " answers but takes no pushes: fatal: remote error: access denied or repository not "
                               "exported: /memory.git");
  EXPECT_EQ(read_file(settings_file()), before);
  EXPECT_TRUE(git(served / "memory.git", {"for-each-ref"}).empty()) << "the check wrote to the remote";

  // A web server that serves fetches but leaves pushes off (git http-backend's default for a
  // user it does not know).
  test::LighttpdGitServer web(served, tmp.path() / "web");
  const std::string fetch_only = web.readonly_url("memory.git");
  auto http = zib({"sync", "enable", "--remote", fetch_only, "--timeout", "20"});
  EXPECT_EQ(http.status.code_or(-1), 1);
  expect_one_error_line(http, "zib: remote " + fetch_only + " answers but takes no pushes: ");
  EXPECT_NE(http.err.find("403"), std::string::npos) << http.err;
  EXPECT_EQ(read_file(settings_file()), before);

  for (const std::string& taken :
       {writable.url("memory.git"), web.git_url("memory.git"), (served / "memory.git").string()}) {
    auto ok = zib({"sync", "enable", "--remote", taken, "--timeout", "20"});
    EXPECT_EQ(ok.status.code_or(-1), 0) << taken << ": " << ok.err;
    EXPECT_EQ(settings()["sync"]["remote_url"], taken);
  }
  EXPECT_TRUE(git(served / "memory.git", {"for-each-ref"}).empty()) << "the check wrote to the remote";
}

// gitolite's rights as a hosted remote grants them: a push to a branch the rules name is taken
// and one to another branch is declined by the server's update hook, ref by ref; without the
// user's key, the push ends before any ref is looked at. Plain git, no zib: the sync tests rely
// on the server acting so.
TEST_F(Cli, GitoliteFixtureRefusesPushesPerBranchAndEverythingWithoutTheKey) {
  test::GitoliteServer server(tmp.path() / "gitolite");
  server.set_rules("repo memory\n    RW+ a-allowed = agent\n    R = agent\n");
  auto git_over_ssh = [&](const fs::path& dir, const std::vector<std::string>& args) {
    platform::Command cmd;
    cmd.program = "git";
    cmd.args = {"-c", "user.name=tester", "-c", "user.email=tester@localhost", "-C", dir.string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = clean_env();
    cmd.env.push_back({"GIT_SSH_COMMAND", server.ssh_command()});
    return run_zib(cmd);
  };
  const fs::path clone = tmp.path() / "clone";
  auto cloned = git_over_ssh(tmp.path(), {"clone", "-q", server.url("memory"), clone.string()});
  ASSERT_EQ(cloned.status.code_or(-1), 0) << cloned.err;
  git(clone, {"commit", "-q", "--allow-empty", "-m", "one"});
  const std::string head = git(clone, {"rev-parse", "HEAD"});

  auto allowed = git_over_ssh(clone, {"push", "-q", "origin", "HEAD:a-allowed"});
  EXPECT_EQ(allowed.status.code_or(-1), 0) << allowed.err;
  EXPECT_EQ(git(server.repository("memory"), {"rev-parse", "refs/heads/a-allowed"}), head);

  auto denied = git_over_ssh(clone, {"push", "--porcelain", "origin", "HEAD:a-denied"});
  EXPECT_NE(denied.status.code_or(-1), 0);
  const auto status_lines = lines_of(denied.out);
  const auto line = std::find_if(status_lines.begin(), status_lines.end(),
                                 [](const std::string& l) { return l.find("refs/heads/a-denied") != l.npos; });
  ASSERT_NE(line, status_lines.end()) << denied.out << denied.err;
  EXPECT_NE(line->find("[remote rejected]"), std::string::npos) << *line;
  EXPECT_NE(line->find("(hook declined)"), std::string::npos) << *line;
  EXPECT_EQ(git(server.repository("memory"), {"for-each-ref", "--format=%(refname)"}), "refs/heads/a-allowed");

  server.remove_user_key();
  git(clone, {"commit", "-q", "--allow-empty", "-m", "two"});
  auto locked_out = git_over_ssh(clone, {"push", "--porcelain", "origin", "HEAD:a-allowed"});
  EXPECT_NE(locked_out.status.code_or(-1), 0);
  EXPECT_EQ(locked_out.out, "") << "a ref was looked at";
  EXPECT_NE(locked_out.err.find("Permission denied (publickey)"), std::string::npos) << locked_out.err;
  EXPECT_EQ(git(server.repository("memory"), {"rev-parse", "refs/heads/a-allowed"}), head);
}

// Rights per branch: a user who may read but write no branch at all is refused with gitolite's
// words; one who may write some branch is taken, though the check's own ref is not one of them.
TEST_F(Cli, SyncEnableAgainstGitoliteRefusesReadOnlyRightsAndTakesRightsOnSomeBranch) {
  test::GitoliteServer server(tmp.path() / "gitolite");
  fs::create_directories(home);
  const std::string before = json{{"sync", sync_member("declined", std::nullopt, 0, {}, {})}}.dump(2);
  write_file(settings_file(), before);
  struct Case {
    std::string rules;
    int code;
    std::string error;  // in the one error line
  };
  const std::vector<Case> cases = {
      {"    R = agent\n", 1, " answers but takes no pushes: FATAL: W any memory agent DENIED"},
      {"    RW+ a-allowed = agent\n    R = agent\n", 0, ""},
  };
  for (const auto& c : cases) {
    server.set_rules("repo memory\n" + c.rules);
    const std::string url = server.url("memory");
    auto cmd = zib_command({"sync", "enable", "--remote", url, "--timeout", "20"});
    cmd.env.push_back({"GIT_SSH_COMMAND", server.ssh_command()});
    auto r = run_zib(cmd);
    EXPECT_EQ(r.status.code_or(-1), c.code) << c.rules << r.err;
    if (c.code == 0) {
      EXPECT_EQ(settings()["sync"]["remote_url"], url) << c.rules;
    } else {
      expect_one_error_line(r, "zib: remote ");
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_EQ(read_file(settings_file()), before) << c.rules;
    }
    EXPECT_EQ(git(server.repository("memory"), {"for-each-ref"}), "") << "the check wrote to the remote";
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

// A pull that kept origin's version of a file beside this side's says so, and zib agents and
// zib status list the copy until it is removed from the worktree.
TEST_F(Cli, AConflictCopyIsSaidByThePullAndListedUntilRemoved) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "plan.md", "plan: A\n");
  // Another machine changes the line; this side changes it too, while its sync is off.
  const fs::path clone = tmp.path() / "elsewhere";
  git(tmp.path(), {"clone", "-q", "-b", "a-alice", remote.string(), clone.string()});
  write_file(clone / "plan.md", "plan: B\n");
  git(clone, {"commit", "-q", "-am", "elsewhere: plan B"});
  git(clone, {"push", "-q", "origin", "a-alice"});
  ASSERT_EQ(zib({"sync", "disable"}).status.code_or(-1), 0);
  commit_file("alice", "plan.md", "plan: C\n");
  enable_sync(remote);

  const std::string copy =
      "plan (from origin " + git(clone, {"log", "-1", "--date=format-local:%Y-%m-%d", "--format=%cd"}) + ").md";
  auto pull = zib({"sync-pull", "--agent", "alice"});
  EXPECT_EQ(pull.status.code_or(-1), 0) << pull.err;
  EXPECT_EQ(pull.out,
            "pull of a-alice: plan.md was changed here and on origin; origin's version is kept beside it as " + copy +
                "\npull of agent alice done\n");
  EXPECT_EQ(read_file(worktree("alice") / "plan.md"), "plan: C\n");
  EXPECT_EQ(read_file(worktree("alice") / copy), "plan: B\n");
  EXPECT_NE(read_file(sync_log()).find("origin's version is kept beside it as " + copy), std::string::npos);

  const std::string told =
      "conflict copy " + copy + ": another machine's version of a file changed on both sides; merge it, then remove it";
  auto listed = zib({"agents"});
  EXPECT_NE(listed.out.find("  " + told + "\n"), std::string::npos) << listed.out;
  auto as_json = zib({"agents", "--json"});
  EXPECT_EQ(json::parse(as_json.out)["agents"][0]["conflict_copies"], json::array({copy})) << as_json.out;
  EXPECT_EQ(status_json()["conflict_copies"], json({{"alice", {copy}}}));
  auto status = zib({"status"});
  EXPECT_NE(status.out.find("conflict copies:      1\n  alice: " + told + "\n"), std::string::npos) << status.out;

  fs::remove(worktree("alice") / copy);
  auto removed = zib({"commit", "--agent", "alice", "-m", "merged", copy});
  EXPECT_EQ(removed.status.code_or(-1), 0) << removed.err;
  EXPECT_EQ(json::parse(zib({"agents", "--json"}).out)["agents"][0]["conflict_copies"], json::array());
  EXPECT_EQ(status_json()["conflict_copies"], json::object());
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

}  // namespace
}  // namespace dwx
