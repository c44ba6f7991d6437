// zib sync enable and disable, and the rounds a person asks for (sync-pull, sync-push), run as a
// child process with a clean environment and a fresh home: the remotes refused, the settings kept,
// the worktrees pointed at a new remote, and each round's outcome, skip, back-off and refusal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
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
  resume_sync(remote);  // not 'sync enable', which would push her branch itself
  ASSERT_THROW(git(remote, {"rev-parse", "--verify", "-q", "a-carol"}), std::runtime_error);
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
  resume_sync(remote);  // not 'sync enable', whose own pull would meet the change first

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

// The first sync enable of a home brings the agents it has already: a pull of each, which
// pushes what the remote lacks, in the foreground.
class FirstSync : public Cli {
 protected:
  struct Note {
    std::string id, file, text;
  };

  // Each note's agent gets a worktree in `at` and a commit of the note there, while sync is
  // off: real zib children, eight at a time, so that forty agents take seconds.
  void make_agents(const fs::path& at, const std::vector<Note>& notes) {
    constexpr std::size_t kWorkers = 8;
    std::vector<std::string> failures(notes.size());
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (std::size_t i = w; i < notes.size(); i += kWorkers) {
          const Note& n = notes[i];
          auto step = [&](const std::vector<std::string>& args) {
            auto cmd = zib_command(args);
            cmd.env.push_back({"DWX_HOME", at.string()});
            auto ran = platform::run(cmd, kLimit);
            if (!ran || !ran->status.success()) failures[i] += args[0] + " failed: " + (ran ? ran->err : "") + "\n";
            return failures[i].empty();
          };
          if (!step({"worktree", "--agent", n.id})) continue;
          write_file(worktree_at(at, n.id) / n.file, n.text);
          step({"commit", "--agent", n.id, "-m", "note of " + n.id, n.file});
        }
      });
    }
    for (auto& t : workers) t.join();
    for (std::size_t i = 0; i < notes.size(); ++i) ASSERT_EQ(failures[i], "") << notes[i].id;
  }

  // The remote's branches, each with the commit it names.
  std::map<std::string, std::string> remote_branches(const fs::path& remote) {
    std::map<std::string, std::string> branches;
    for (const auto& line :
         lines_of(git(remote, {"for-each-ref", "--format=%(refname:short) %(objectname)", "refs/heads"}))) {
      branches[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    }
    return branches;
  }

  // The agents' branches as `at` holds them.
  std::map<std::string, std::string> local_heads(const fs::path& at, const std::vector<std::string>& ids) {
    std::map<std::string, std::string> heads;
    for (const auto& id : ids) heads["a-" + id] = git(worktree_at(at, id), {"rev-parse", "HEAD"});
    return heads;
  }
};

TEST_F(FirstSync, EnablePushesEveryAgentThatExistsAlready) {
  const fs::path remote = make_remote();
  std::vector<Note> notes;
  std::vector<std::string> ids;
  for (int i = 1; i <= 40; ++i) {
    ids.push_back(fmt::format("agent{:02}", i));
    notes.push_back({ids.back(), "notes.md", "notes of " + ids.back() + "\n"});
  }
  ASSERT_NO_FATAL_FAILURE(make_agents(home, notes));
  ASSERT_TRUE(remote_branches(remote).empty());

  auto r = zib({"sync", "enable", "--remote", remote.string()});
  EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(r.out, "sync enabled with remote " + remote.string() + "\nsynced 40 of 40 agents\n");
  // Guard: stderr is no terminal here, so no progress line is drawn (nor anything else).
  EXPECT_EQ(r.err, "");
  // Right after the command: no background round has had a turn.
  EXPECT_EQ(remote_branches(remote), local_heads(home, ids));
}

// A second machine whose agents of the same ids are on the remote already: its first enable
// pulls before it pushes, so nothing is refused and both machines' work ends on the remote. A
// file both changed keeps origin's version beside this side's, said as a foreground pull says it.
TEST_F(FirstSync, EnableOnASecondMachinePullsBeforeItPushes) {
  const fs::path remote = make_remote();
  ASSERT_NO_FATAL_FAILURE(
      make_agents(home, {{"alice", "first.md", "first machine\n"}, {"bob", "plan.md", "plan: A\n"}}));
  enable_sync(remote);

  const fs::path second = tmp.path() / "second-dwx";
  ASSERT_NO_FATAL_FAILURE(
      make_agents(second, {{"alice", "second.md", "second machine\n"}, {"bob", "plan.md", "plan: B\n"}}));
  auto r = zib_at(second, {"sync", "enable", "--remote", remote.string()});
  EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
  std::string copy;  // named for the first machine and the day of its commit
  for (const auto& e : fs::directory_iterator(worktree_at(second, "bob"))) {
    if (e.path().filename().string().starts_with("plan (from ")) copy = e.path().filename().string();
  }
  ASSERT_NE(copy, "") << "no copy of origin's plan.md";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "sync enabled with remote " + remote.string() +
                "\npull of a-bob: plan.md was changed here and on origin; origin's version is kept beside it as " +
                copy + "\nsynced 2 of 2 agents\n");
  EXPECT_EQ(remote_branches(remote), local_heads(second, {"alice", "bob"}));
  EXPECT_EQ(git(remote, {"show", "a-alice:first.md"}), "first machine");
  EXPECT_EQ(git(remote, {"show", "a-alice:second.md"}), "second machine");
  EXPECT_EQ(git(remote, {"show", "a-bob:plan.md"}), "plan: B");
  EXPECT_EQ(git(remote, {"show", "a-bob:" + copy}), "plan: A");
}

// One agent whose round fails is named with git's reason, and the others are synced all the
// same: sync is on, so the command succeeds. A shut gate is different: once the remote has gone
// and sync is failing, every further round would be refused alike, so the loop stops there.
TEST_F(FirstSync, EnableGoesOnPastAnAgentThatFailsAndStopsAtAShutGate) {
  enum class Bob {
    AsMade,
    // His branch is on the remote already and his worktree is off it: the pull fetches the
    // branch, then finds the worktree so (with nothing to fetch, it only pushes).
    OffBranch,
    Busy,  // another sync of bob holds his remote lock
  };
  struct Case {
    std::string name;
    std::pair<std::string, std::string> hook;  // the remote's hook of that name, when given
    Bob bob;
    int code;
    std::vector<std::string> errors;  // how each line of stderr starts
    std::string said;                 // stdout's lines before the last
    std::string last;
    std::vector<std::string> pushed;
  };
  const std::string retried = "; sync is on and the next rounds retry them";
  const std::vector<Case> cases = {
      {"the remote declines bob's branch",
       {"update", "#!/bin/sh\n[ \"$1\" = refs/heads/a-bob ] && { echo 'no bob here' >&2; exit 1; }\nexit 0\n"},
       Bob::AsMade,
       0,
       {"zib: sync of agent bob failed: the remote refused a-bob (hook declined): no bob here"},
       "",
       "synced 2 of 3 agents; 1 failed (see above)" + retried,
       {"alice", "carol"}},
      {"bob's worktree is off its branch",
       {},
       Bob::OffBranch,
       0,
       {"zib: sync of agent bob not tried: its worktree is not on its branch a-bob"},
       "",
       "synced 2 of 3 agents; 1 failed (see above)" + retried,
       {"alice", "carol"}},
      {"another sync of bob is running",
       {},
       Bob::Busy,
       0,
       {},
       "sync of agent bob skipped: another sync of this agent is running\n",
       "synced 2 of 3 agents; 1 left to another sync (see above)" + retried,
       {"alice", "carol"}},
      {"the first push takes the remote away",
       {"pre-receive", "#!/bin/sh\nmv \"$PWD\" \"$PWD.gone\"\nexit 1\n"},
       Bob::AsMade,
       1,
       {"zib: sync of agent alice failed: the remote refused a-alice (pre-receive hook declined)",
        "zib: sync of agent bob failed: the remote repository was not found",
        "zib: sync is failing (the remote repository was not found); check the remote"},
       "",
       "synced 0 of 3 agents; 2 failed (see above); 1 not tried: sync stopped (see above)",
       {}},
  };
  // Over HTTP: a local path that is gone is an ordinary failure (a disk not mounted just now),
  // while a web server's "not found" is a missing remote, which turns sync failing.
  const fs::path served = tmp.path() / "served";
  fs::create_directories(served);
  test::LighttpdGitServer web(served, tmp.path() / "web");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = tmp.path() / ("home-" + std::to_string(n));
    const std::string name = "remote-" + std::to_string(n++) + ".git";
    const fs::path remote = served / name;
    git(served, {"init", "-q", "--bare", "-b", "main", name});
    if (!c.hook.first.empty()) {
      write_file(remote / "hooks" / c.hook.first, c.hook.second);
      fs::permissions(remote / "hooks" / c.hook.first, fs::perms::owner_all);
    }
    ASSERT_NO_FATAL_FAILURE(
        make_agents(at, {{"alice", "a.md", "a\n"}, {"bob", "b.md", "b\n"}, {"carol", "c.md", "c\n"}}));
    if (c.bob == Bob::OffBranch) {
      git(project, {"push", "-q", remote.string(), "main:refs/heads/a-bob"});
      git(worktree_at(at, "bob"), {"checkout", "-q", "--detach"});
    }
    int held = -1;  // bob's remote lock, held here as another zib process would hold it
    if (c.bob == Bob::Busy) {
      held = ::open((at / "psyches" / "tracked" / "locks" / "a-bob.remote.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC,
                    0644);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }

    const std::string url = web.git_url(name);
    auto r = zib_at(at, {"sync", "enable", "--remote", url});
    if (held >= 0) ::close(held);
    EXPECT_EQ(r.status.code_or(-1), c.code) << r.err;
    EXPECT_EQ(r.out, "sync enabled with remote " + url + "\n" + c.said + c.last + "\n");
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), c.errors.size()) << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.errors[i], 0), 0u) << lines[i];
    const fs::path left = fs::exists(remote) ? remote : fs::path(remote.string() + ".gone");
    const auto on_remote = remote_branches(left);
    const auto heads = local_heads(at, {"alice", "bob", "carol"});
    for (const auto& [branch, head] : heads) {
      const bool pushed = std::find(c.pushed.begin(), c.pushed.end(), branch.substr(2)) != c.pushed.end();
      const auto it = on_remote.find(branch);
      EXPECT_EQ(it != on_remote.end() && it->second == head, pushed) << branch;
    }
  }
}

// On a terminal (util-linux's script gives zib one), one progress line is redrawn in place and
// wiped before any other line: a failed agent's, and the last one.
TEST_F(FirstSync, OnATerminalTheProgressLineIsRedrawnAndWipedBeforeOtherLines) {
  platform::Command probe;
  probe.program = "script";
  probe.args = {"--version"};
  if (auto ran = platform::run(probe, kLimit); !ran || !ran->status.success()) {
    GTEST_SKIP() << "no script(1) to give zib a terminal";
  }
  const fs::path remote = make_remote();
  write_file(remote / "hooks" / "update",
             "#!/bin/sh\n[ \"$1\" = refs/heads/a-b ] && { echo 'no b here' >&2; exit 1; }\nexit 0\n");
  fs::permissions(remote / "hooks" / "update", fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(make_agents(home, {{"a", "n.md", "a\n"}, {"b", "n.md", "b\n"}, {"c", "n.md", "c\n"}}));

  auto cmd = zib_command({});
  cmd.program = "script";
  cmd.args = {"-qec", "'" ZIB_EXE_PATH "' sync enable --remote '" + remote.string() + "'", "/dev/null"};
  auto r = run_zib(cmd);
  EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
  const std::string wipe = "\r\x1b[K";
  const std::string start = "sync enabled with remote " + remote.string() + "\r\n" + wipe + "synced 0 of 3 agents" +
                            wipe + "synced 1 of 3 agents" + wipe +
                            "zib: sync of agent b failed: the remote refused a-b (hook declined): no b here";
  const std::string end = "\r\n" + wipe + "synced 1 of 3 agents" + wipe + "synced 2 of 3 agents" + wipe +
                          "synced 2 of 3 agents; 1 failed (see above); sync is on and the next rounds retry them\r\n";
  EXPECT_TRUE(r.out.starts_with(start)) << r.out;
  EXPECT_TRUE(r.out.ends_with(end)) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
}

}  // namespace
}  // namespace dwx
