// Sync against real remotes on loopback: a bare repository by path, git daemon, and smart HTTP
// through git http-backend. Every server is started and stopped by the test that uses it.
#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/clash.h"
#include "dwx/kept.h"
#include "dwx/paths.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/recovery.h"
#include "dwx/settings.h"
#include "dwx/sync.h"
#include "dwx/timestamps.h"
#include "dwx/tracked.h"
#include "helpers/git_test_tools.h"
#include "helpers/race_git.h"

#ifndef GIT_HTTP_SERVER_EXE
#error "GIT_HTTP_SERVER_EXE must name the smart-HTTP helper server"
#endif

namespace dwx {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAgent = "vosky";
constexpr const char* kBranch = "a-vosky";
// The identity every rewritten commit is made under, as the rebase passes it to git.
constexpr const char* kIdentity = "-c user.name=dwx-bootstrap -c user.email=dwx-bootstrap@localhost ";

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// The date a copy of origin's made today is named with.
std::string today_utc() { return now_text().substr(0, 10); }

std::string describe(const std::set<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// Each test gets a directory for its homes ("machines") and one bare remote repository, and runs
// on machine "m1", whose sync is on against that repository by path. A test of another remote
// points m1 at it; a test of several machines takes each one's home in turn.
class SyncRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) GTEST_SKIP() << "git cannot be run";
    tmp_ = test::temp_dir_without_404("dwx-sync-remote-");
    remotes_ = tmp_->path() / "remotes";
    fs::create_directories(remotes_);
    test::git_ok(remotes_, {"init", "-q", "--bare", "agents.git"});
    m1_.emplace(home("m1"));
    enable_sync(bare().string());
  }

  fs::path bare() const { return remotes_ / "agents.git"; }
  fs::path home(const std::string& machine) const { return tmp_->path() / machine; }

  // The settings of the current home: sync switched on, with this remote address.
  static void enable_sync(const std::optional<std::string>& url) {
    SyncSettings s = load_sync_settings();
    s.state = SyncState::Enabled;
    s.remote_url = url;
    if (auto saved = save_sync_settings(s); !saved) throw std::runtime_error("cannot save the sync settings");
  }

  // Writes the files into the agent's worktree of the current home and commits them as one
  // payload; the commit must succeed.
  static void commit(const std::vector<std::pair<std::string, std::string>>& files, const std::string& message) {
    auto wt = ensure_agent_worktree(kAgent);
    if (!wt) throw std::runtime_error("ensure_agent_worktree failed: " + wt.error().diagnostic());
    std::vector<std::string> names;
    for (const auto& [name, content] : files) {
      test::write_file(*wt / name, content);
      names.push_back(name);
    }
    auto done = commit_agent_payload(kAgent, names, message);
    if (!done)
      throw std::runtime_error("commit_agent_payload \"" + message + "\" failed: " + done.error().diagnostic());
  }

  std::set<std::string> remote_subjects() const {
    return lines_of(test::git_ok(bare(), {"log", "--format=%s", kBranch}));
  }
  // Subjects on the agent's branch in the current home.
  static std::set<std::string> local_subjects() {
    return lines_of(test::git_ok(agent_dir(kAgent), {"log", "--format=%s", kBranch}));
  }

  // A plain clone of the remote branch in which "someone else" changes it.
  fs::path other_clone() {
    const fs::path dir = tmp_->path() / "other";
    if (!fs::exists(dir)) test::git_ok(tmp_->path(), {"clone", "-q", "--branch", kBranch, bare().string(), "other"});
    test::git_ok(dir, {"pull", "-q", "--rebase", "origin", kBranch});
    return dir;
  }
  static void commit_in_clone(const fs::path& clone, const std::vector<std::string>& git_args,
                              const std::string& message) {
    test::git_ok(clone, git_args);
    test::git_ok(clone,
                 {"-c", "user.name=other", "-c", "user.email=other@example.invalid", "commit", "-q", "-m", message});
    test::git_ok(clone, {"push", "-q", "origin", kBranch});
  }
  // Origin moves on: someone else writes `file` on the agent's remote branch.
  void commit_on_origin(const std::string& file, const std::string& text, const std::string& message) {
    const fs::path other = other_clone();
    test::write_file(other / file, text);
    commit_in_clone(other, {"add", file}, message);
  }

  // Leaves the agent's worktree in the current home in the middle of a rebase that stopped on a
  // modify/delete conflict, as a pull killed at that moment would: the agent changed f.md
  // locally (committed with git directly, no sync round) while someone else deleted it.
  // Expects f.md to be on the remote already.
  void leave_rebase_stopped() {
    const fs::path other = other_clone();
    commit_in_clone(other, {"rm", "-q", "f.md"}, "other: delete f.md");
    const fs::path wt = agent_dir(kAgent);
    test::write_file(wt / "f.md", "local v2\n");
    test::git_ok(wt, {"-c", "user.name=agent", "-c", "user.email=agent@example.invalid", "commit", "-q", "-am",
                      "local: change f.md"});
    test::git_ok(wt, {"fetch", "-q", "origin", kBranch});
    auto stopped = test::git_in_dir(wt, {"rebase", "-X", "theirs", std::string("origin/") + kBranch});
    ASSERT_FALSE(stopped.status.success()) << "the rebase was meant to stop on the conflict";
    ASSERT_TRUE(rebase_pending_via_gitdir(wt)) << "no rebase state after a stopped rebase";
  }

  static void expect_on_branch_without_rebase(const fs::path& wt) {
    const auto head = test::git_in_dir(wt, {"symbolic-ref", "-q", "HEAD"});
    EXPECT_EQ(head.out, std::string("refs/heads/") + kBranch + "\n") << "HEAD is not on the agent's branch";
    EXPECT_FALSE(rebase_pending_via_gitdir(wt)) << "rebase state left behind";
  }

  static void expect_no_failure_recorded() {
    const SyncSettings s = load_sync_settings();
    EXPECT_EQ(s.state, SyncState::Enabled);
    EXPECT_EQ(s.consecutive_failures, 0u);
    EXPECT_FALSE(s.last_failure_reason.has_value()) << *s.last_failure_reason;
    EXPECT_FALSE(s.last_failure_ts.has_value());
    EXPECT_FALSE(s.next_retry_after_ts.has_value());
  }

  std::unique_ptr<platform::TempDir> tmp_;
  fs::path remotes_;
  std::optional<test::HomeEnvGuard> m1_;  // before tmp_ goes, DWX_HOME is put back
};

TEST_F(SyncRemote, WireOriginAddsOriginOnceAndNeverReadsTheAddressAsAnOption) {
  const struct {
    const char* machine;
    std::string url;
  } cases[] = {
      {"by-path", bare().string()},
      {"dash-address", "--mirror=fetch"},  // would be taken for an option of "git remote add"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    test::HomeEnvGuard guard(home(c.machine));
    enable_sync(c.url);
    auto wt = ensure_agent_worktree(kAgent);
    ASSERT_TRUE(wt) << wt.error().diagnostic();
    EXPECT_EQ(test::git_ok(*wt, {"remote"}), "origin");
    EXPECT_EQ(test::git_ok(*wt, {"remote", "get-url", "origin"}), c.url);

    test::RecordingGit git(home(c.machine));
    ASSERT_TRUE(ensure_agent_worktree(kAgent));
    // The seed's configuration names origin already: read, with no git at all.
    EXPECT_EQ(git.sync_calls(), std::vector<std::string>{});
    EXPECT_EQ(test::git_ok(*wt, {"remote"}), "origin") << "origin added twice";
  }
}

TEST_F(SyncRemote, PayloadCommitIsPushedToTheRemoteBranch) {
  commit({{"notes.md", "first\n"}}, "first payload");
  EXPECT_EQ(remote_subjects().count("first payload"), 1u) << describe(remote_subjects());
  {
    const std::string met = test::git_ok(bare(), {"rev-parse", kBranch});
    test::RecordingGit git(tmp_->path());
    commit({{"notes.md", "second\n"}}, "second payload");
    const std::string c = "git -C " + agent_dir(kAgent).string() + " ";
    const std::vector<std::string> expected = {
        // the push first, with one connection and no fetch; it holds only while origin's branch
        // is where this one last met it
        c + "push --porcelain --force-with-lease=refs/heads/a-vosky:" + met + " origin a-vosky"};
    EXPECT_EQ(git.sync_calls(), expected);
  }
  EXPECT_EQ(test::git_ok(bare(), {"rev-parse", kBranch}), test::git_ok(agent_dir(kAgent), {"rev-parse", "HEAD"}))
      << "the remote branch is not at the local head";
  expect_no_failure_recorded();
}

// The commit pushes first; another machine's push got there before it ("fetch first"): the
// round fetches, replays the commit onto that work and pushes again. Both machines' commits end
// on the remote, and a lost race is no failure.
TEST_F(SyncRemote, APushFirstCommitThatAnotherMachineBeatEndsWithBothOnTheRemote) {
  commit({{"notes.md", "first\n"}}, "first payload");
  commit_on_origin("other.md", "elsewhere\n", "other: add other.md");
  test::RecordingGit git(tmp_->path());
  commit({{"notes.md", "second\n"}}, "second payload");
  const auto subjects = remote_subjects();
  EXPECT_EQ(subjects.count("other: add other.md"), 1u) << describe(subjects);
  EXPECT_EQ(subjects.count("second payload"), 1u) << describe(subjects);
  EXPECT_EQ(test::git_ok(bare(), {"rev-parse", kBranch}), test::git_ok(agent_dir(kAgent), {"rev-parse", "HEAD"}));
  EXPECT_EQ(test::read_file(agent_dir(kAgent) / "other.md"), "elsewhere\n");
  expect_no_failure_recorded();
  // In the agent's worktree, the push came first, then what the lost race needs (the replay
  // runs in a scratch worktree of its own).
  const std::string in_worktree = "git -C " + agent_dir(kAgent).string() + " ";
  std::vector<std::string> verbs;
  for (const auto& call : git.sync_calls()) {
    if (!call.starts_with(in_worktree)) continue;
    const auto words = call.substr(in_worktree.size());
    verbs.push_back(words.substr(0, words.find(' ')));
  }
  EXPECT_EQ(verbs, (std::vector<std::string>{"push", "fetch", "push"}));
}

TEST_F(SyncRemote, WithoutRemoteAddressPullAndPushStillRunAndThePushFailureIsRecorded) {
  enable_sync(std::nullopt);
  commit({{"notes.md", "x\n"}}, "unsynced payload");
  EXPECT_EQ(test::git_ok(agent_dir(kAgent), {"remote"}), "") << "no address, so no origin";
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 1u) << "only the push is recorded, not the failed fetch";
  ASSERT_TRUE(s.last_failure_reason.has_value());
  EXPECT_TRUE(s.last_failure_reason->starts_with("nonzero: ")) << *s.last_failure_reason;
}

// Two machines (two homes) share one remote and one agent; each commits in turn.
enum class Transport { Path, Daemon, Http };

class TwoMachines : public SyncRemote, public ::testing::WithParamInterface<Transport> {};

TEST_P(TwoMachines, EveryCommitOfBothEndsOnTheRemoteBranch) {
  std::optional<test::GitDaemon> daemon;
  std::optional<test::HttpGitServer> http;
  std::string url;
  switch (GetParam()) {
    case Transport::Path: url = bare().string(); break;
    case Transport::Daemon:
      daemon.emplace(remotes_, tmp_->path() / "daemon.log");
      url = daemon->url("agents.git");
      break;
    case Transport::Http:
      http.emplace(GIT_HTTP_SERVER_EXE, remotes_, tmp_->path());
      url = http->url("agents.git");
      break;
  }
  const std::set<std::string> all = {"a1", "b1", "a2", "b2"};
  for (const char* subject : {"a1", "b1", "a2", "b2"}) {
    const std::string machine = subject[0] == 'a' ? "machine-a" : "machine-b";
    test::HomeEnvGuard guard(home(machine));
    enable_sync(url);
    commit({{std::string(subject) + ".md", std::string(subject) + "\n"}}, subject);
    expect_no_failure_recorded();
  }
  const auto on_remote = remote_subjects();
  for (const auto& s : all) EXPECT_EQ(on_remote.count(s), 1u) << s << " missing on the remote:" << describe(on_remote);

  for (const char* machine : {"machine-a", "machine-b"}) {
    test::HomeEnvGuard guard(home(machine));
    auto pulled = sync_pull(kBranch, agent_dir(kAgent));
    ASSERT_TRUE(pulled) << machine << ": " << pulled.error().cause;
    EXPECT_EQ(*pulled, SyncRound::Done);
    const auto local = local_subjects();
    for (const auto& s : all) EXPECT_EQ(local.count(s), 1u) << machine << " lacks " << s << describe(local);
    for (const auto& s : all) EXPECT_TRUE(fs::exists(agent_dir(kAgent) / (s + ".md"))) << machine << ": " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TwoMachines,
                         ::testing::Values(Transport::Path, Transport::Daemon, Transport::Http),
                         [](const ::testing::TestParamInfo<Transport>& param_info) {
                           switch (param_info.param) {
                             case Transport::Path: return std::string("BarePath");
                             case Transport::Daemon: return std::string("GitDaemon");
                             case Transport::Http: return std::string("SmartHttp");
                           }
                           return std::string("Unknown");
                         });

TEST_F(SyncRemote, RemoteDownIsRecordedBacksOffWithRecordingFakeGitAndFirstSuccessClearsIt) {
  test::GitDaemon daemon(remotes_, tmp_->path() / "daemon.log");
  enable_sync(daemon.url("agents.git"));
  commit({{"notes.md", "1\n"}}, "before the outage");
  expect_no_failure_recorded();

  daemon.stop();
  const std::string t0 = now_text();
  commit({{"notes.md", "2\n"}}, "during the outage");
  const std::string t1 = now_text();
  SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled) << "an unreachable remote is not a missing one";
  EXPECT_EQ(s.consecutive_failures, 1u) << "the failed fetch must not count, only the push";
  ASSERT_TRUE(s.last_failure_reason && s.last_failure_ts && s.next_retry_after_ts);
  EXPECT_TRUE(s.last_failure_reason->starts_with("nonzero: ")) << *s.last_failure_reason;
  EXPECT_LE(t0, *s.last_failure_ts);
  EXPECT_LE(*s.last_failure_ts, t1);
  EXPECT_EQ(*s.next_retry_after_ts, add_seconds(*s.last_failure_ts, 60));
  EXPECT_TRUE(in_backoff(s, now_text()));

  {
    // While the back-off runs, sync runs no git command at all.
    test::RecordingGit git(tmp_->path());
    post_commit_sync(kBranch, agent_dir(kAgent));
    EXPECT_TRUE(git.calls().empty()) << "post_commit_sync ran git during the back-off";
    commit({{"notes.md", "3\n"}}, "still backing off");
    EXPECT_FALSE(git.calls().empty()) << "the recording git saw nothing: it is not on PATH";
    // Ensuring the worktree still lists the remotes; nothing may fetch, rebase, stash or push.
    for (const auto& call : git.sync_calls(test::RecordingGit::Listing::Excluded)) {
      ADD_FAILURE() << "sync git command during the back-off: " << call;
    }
  }
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1u);

  daemon.start();
  s = load_sync_settings();
  s.next_retry_after_ts = "2000-01-01T00:00:00Z";  // the back-off has run out
  ASSERT_TRUE(save_sync_settings(s));
  commit({{"notes.md", "4\n"}}, "after the outage");
  expect_no_failure_recorded();
  const auto on_remote = remote_subjects();
  for (const char* subject : {"before the outage", "during the outage", "still backing off", "after the outage"}) {
    EXPECT_EQ(on_remote.count(subject), 1u) << subject << describe(on_remote);
  }
}

TEST_F(SyncRemote, MissingHttpRepositorySwitchesToFailingAndSyncStops) {
  test::HttpGitServer http(GIT_HTTP_SERVER_EXE, remotes_, tmp_->path());
  enable_sync(http.url("no-such-repository.git"));
  commit({{"notes.md", "1\n"}}, "to a missing remote");
  SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.state, SyncState::Failing);
  EXPECT_EQ(s.last_failure_reason, "remote-404");
  EXPECT_TRUE(s.last_failure_ts.has_value());
  EXPECT_EQ(s.consecutive_failures, 0u) << "a missing remote keeps the count";
  EXPECT_FALSE(s.next_retry_after_ts.has_value()) << "a missing remote keeps the retry instant";

  test::RecordingGit git(tmp_->path());
  commit({{"notes.md", "2\n"}}, "while failing");
  for (const auto& call : git.sync_calls()) ADD_FAILURE() << "sync git command while failing: " << call;
  EXPECT_EQ(load_sync_settings(), s) << "nothing more is recorded while failing";
}

TEST_F(SyncRemote, WorktreeLeftMidRebaseIsRecoveredByTheNextPull) {
  commit({{"f.md", "v1\n"}}, "add f.md");
  ASSERT_NO_FATAL_FAILURE(leave_rebase_stopped());
  // Meanwhile the other side brings f.md back, so the next rebase can settle.
  commit_on_origin("f.md", "v3\n", "other: f.md v3");

  const fs::path wt = agent_dir(kAgent);
  const std::string origin_head = test::git_ok(bare(), {"rev-parse", kBranch});
  test::RecordingGit git(tmp_->path());
  auto pulled = sync_pull(kBranch, wt);
  ASSERT_TRUE(pulled) << pulled.error().cause;
  EXPECT_EQ(*pulled, SyncRound::Done);
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1u);
  const std::string c = "git -C " + wt.string() + " ";
  // The branch's own commits are replayed away from the worktree (both sides changed f.md: the
  // replay stops, and goes on once this side's version is in); the rebase left in the worktree
  // is aborted before the worktree moves, and the branch, ahead then, is pushed.
  const auto calls = git.sync_calls();
  ASSERT_EQ(calls.size(), 5u) << testing::PrintToString(calls);
  EXPECT_EQ(calls[0], c + "fetch origin a-vosky");
  EXPECT_NE(calls[1].find(kIdentity), std::string::npos) << calls[1];
  EXPECT_TRUE(calls[1].find(" rebase ") != std::string::npos && calls[1].find("/scratch/") != std::string::npos)
      << "the replay runs in a scratch worktree: " << calls[1];
  EXPECT_EQ(calls[1].find(" -X "), std::string::npos) << "no strategy settles a conflict unseen: " << calls[1];
  EXPECT_TRUE(calls[2].find(" rebase --continue") != std::string::npos &&
              calls[2].find("/scratch/") != std::string::npos)
      << calls[2];
  EXPECT_EQ(calls[3], c + "rebase --abort");
  EXPECT_EQ(calls[4], c + "push --porcelain --force-with-lease=refs/heads/a-vosky:" + origin_head + " origin a-vosky");
  const auto all = git.calls();
  const auto at = [&](const std::string& sub) {
    return std::find_if(all.begin(), all.end(),
                        [&](const auto& call) { return test::RecordingGit::subcommand(call) == sub; });
  };
  EXPECT_LT(at("rebase") - all.begin(), at("read-tree") - all.begin()) << "the worktree moved before the abort";
  expect_on_branch_without_rebase(wt);
  expect_no_failure_recorded();
  const auto local = local_subjects();
  for (const char* subject : {"add f.md", "local: change f.md", "other: delete f.md", "other: f.md v3"}) {
    EXPECT_EQ(local.count(subject), 1u) << subject << describe(local);
  }
  EXPECT_EQ(test::read_file(wt / "f.md"), "local v2\n") << "the rebase keeps the agent's side";
  EXPECT_EQ(test::read_file(wt / ("f (from origin " + today_utc() + ").md")), "v3\n") << "and origin's beside it";
}

TEST_F(SyncRemote, ConflictBetweenMachinesNeverDropsAPayloadCommit) {
  // a: adds f.md; b: catches up; a: deletes f.md; b: changes f.md it still has. b's pull then
  // meets a modify/delete conflict that "-X theirs" cannot settle, and its rebase stops.
  const std::string url = bare().string();
  auto on = [&](const char* machine, auto&& step) {
    test::HomeEnvGuard guard(home(machine));
    enable_sync(url);
    step();
  };
  on("machine-a", [&] { commit({{"f.md", "v1\n"}}, "a: add f.md"); });
  on("machine-b", [&] { commit({{"b.md", "b\n"}}, "b: first"); });
  on("machine-a", [&] {
    fs::remove(agent_dir(kAgent) / "f.md");
    auto done = commit_agent_payload(kAgent, {"f.md"}, "a: delete f.md");
    ASSERT_TRUE(done) << done.error().diagnostic();
  });
  on("machine-b", [&] {
    // A modify/delete conflict that "-X theirs" cannot settle: this side's change wins.
    commit({{"f.md", "b v2\n"}}, "b: change f.md");
    const fs::path wt = agent_dir(kAgent);
    expect_on_branch_without_rebase(wt);
    expect_no_failure_recorded();
    EXPECT_EQ(test::git_ok(bare(), {"show", std::string(kBranch) + ":f.md"}), "b v2");
    commit({{"f.md", "b v3\n"}}, "b: change f.md again");
    auto pulled = sync_pull(kBranch, wt);
    ASSERT_TRUE(pulled) << pulled.error().cause;
    expect_on_branch_without_rebase(wt);
    EXPECT_EQ(test::read_file(wt / "f.md"), "b v3\n");
    EXPECT_EQ(test::git_ok(bare(), {"show", std::string(kBranch) + ":f.md"}), "b v3");
  });

  std::set<std::string> kept = remote_subjects();
  on("machine-b", [&] { kept.merge(local_subjects()); });
  for (const char* subject : {"a: add f.md", "b: first", "a: delete f.md", "b: change f.md", "b: change f.md again"}) {
    EXPECT_EQ(kept.count(subject), 1u) << "payload commit \"" << subject << "\" was lost" << describe(kept);
  }
}

TEST_F(SyncRemote, FailedReplayOfACommitMentioning404IsNoMissingRemoteThroughAFailingGit) {
  // A replay's standard error names the commit it could not apply; a subject that says "404"
  // must not switch sync off as if the remote were gone. The replay is made to fail by a git
  // wrapper: with this side winning every conflict, real histories no longer stop it.
  commit({{"f.md", "v1\n"}}, "add f.md");
  commit_in_clone(other_clone(), {"rm", "-q", "f.md"}, "other: delete f.md");
  test::DelayingGit failing(tmp_->path());
  failing.add_rule("*/scratch/* rebase *", test::DelayingGit::Action::fail(
                                               "error: could not apply 1234abc... fix: the 404 page (Repository not "
                                               "found)"));
  commit({{"f.md", "v2\n"}}, "fix: the 404 page (Repository not found)");
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled);
  ASSERT_TRUE(s.last_failure_reason.has_value());
  EXPECT_TRUE(s.last_failure_reason->starts_with("nonzero: ")) << *s.last_failure_reason;
  EXPECT_EQ(s.consecutive_failures, 1u) << "the stopped rebase, once: the commit's push found origin ahead first";
  expect_on_branch_without_rebase(agent_dir(kAgent));
}

TEST_F(SyncRemote, RebaseLeftByACrashIsRecoveredBeforeThePayloadCommit) {
  commit({{"f.md", "v1\n"}, {"notes.md", "n1\n"}}, "add f.md and notes");
  ASSERT_NO_FATAL_FAILURE(leave_rebase_stopped());
  // Some time passes (more than the file system's timestamp granularity) before the agent writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // The agent writes its payload into the worktree as it finds it, mid-rebase, and commits.
  commit({{"f.md", "v3 after the crash\n"}, {"notes.md", "n2 after the crash\n"}}, "payload after the crash");
  const fs::path wt = agent_dir(kAgent);
  expect_on_branch_without_rebase(wt);
  EXPECT_GE(load_sync_settings().recovered_aborts, 1u);
  const auto local = local_subjects();
  EXPECT_EQ(local.count("payload after the crash"), 1u) << describe(local);
  EXPECT_EQ(local.count("local: change f.md"), 1u) << describe(local);
  EXPECT_EQ(test::git_ok(wt, {"show", std::string(kBranch) + ":f.md"}), "v3 after the crash");
  EXPECT_EQ(test::git_ok(wt, {"show", std::string(kBranch) + ":notes.md"}), "n2 after the crash");
}

// What a stopped rebase wrote into the worktree itself (conflict markers) is no work of the
// agent's: the recovery must not put it back after the abort.
TEST_F(SyncRemote, RecoveryDoesNotPutBackWhatTheStoppedRebaseWrote) {
  commit({{"f.md", "v1\n"}}, "add f.md");
  commit_on_origin("f.md", "other's version\n", "other: f.md");
  const fs::path wt = agent_dir(kAgent);
  test::write_file(wt / "f.md", "local version\n");
  test::git_ok(
      wt, {"-c", "user.name=agent", "-c", "user.email=agent@example.invalid", "commit", "-q", "-am", "local: f.md"});
  test::git_ok(wt, {"fetch", "-q", "origin", kBranch});
  auto stopped = test::git_in_dir(wt, {"rebase", std::string("origin/") + kBranch});  // no "-X theirs": stops
  ASSERT_FALSE(stopped.status.success());
  ASSERT_NE(test::read_file(wt / "f.md").find("<<<<<<<"), std::string::npos) << "expected conflict markers";

  auto pulled = sync_pull(kBranch, wt);
  ASSERT_TRUE(pulled) << pulled.error().cause;
  expect_on_branch_without_rebase(wt);
  EXPECT_EQ(test::read_file(wt / "f.md").find("<<<<<<<"), std::string::npos) << test::read_file(wt / "f.md");
  EXPECT_EQ(test::git_ok(wt, {"status", "--porcelain"}), "") << "the rebase's leftovers came back as changes";
}

// Another process's round talking to the remote for the agent: a round here runs no git at all.
// Another process in the agent's local steps: a pull may fetch, but never stashes or rebases.
TEST_F(SyncRemote, RoundIsSkippedWhileAnotherProcessHoldsTheAgentsLocks) {
  struct Case {
    const char* lock;
    std::vector<std::string> allowed;  // git subcommands a skipped round may still run
    bool push_skipped;
  };
  const Case cases[] = {
      {".remote.lock", {}, true},
      {".lock", {"fetch", "for-each-ref", "rev-list"}, false},
  };
  commit({{"notes.md", "1\n"}}, "first");
  // Origin moves on, so a pull has a local step to take: only the agent's lock keeps it back.
  commit_on_origin("other.md", "from elsewhere\n", "other: add other.md");
  const fs::path wt = agent_dir(kAgent);
  test::write_file(wt / "notes.md", "uncommitted\n");
  const std::string settings_before = test::read_file(settings_path());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    test::LockHeldElsewhere held(tracked_root() / "locks" / (std::string(kBranch) + c.lock));
    test::RecordingGit git(tmp_->path());
    auto pulled = sync_pull(kBranch, wt);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(*pulled, SyncRound::Skipped);
    if (c.push_skipped) {
      auto pushed = sync_push(kBranch, wt);
      ASSERT_TRUE(pushed);
      EXPECT_EQ(*pushed, SyncRound::Skipped);
      // The commit leaves its push to the holder, in a note the holder reads before it lets go.
      EXPECT_EQ(post_commit_sync(kBranch, wt), std::nullopt);
      const fs::path note = tracked_root() / "locks" / (std::string(kBranch) + ".push-wanted");
      EXPECT_TRUE(fs::exists(note)) << "the commit's push is lost with the holder";
      fs::remove(note);  // the holder here is the test's, which reads none
    }
    for (const auto& call : git.calls()) {
      const std::string sub = test::RecordingGit::subcommand(call);
      if (std::find(c.allowed.begin(), c.allowed.end(), sub) == c.allowed.end()) {
        ADD_FAILURE() << "git ran while the lock was held: " << sub;
      }
    }
    git.clear();
    EXPECT_EQ(test::read_file(settings_path()), settings_before) << "a skipped round recorded something";
    EXPECT_EQ(test::read_file(wt / "notes.md"), "uncommitted\n") << "a skipped round touched the agent's work";
    EXPECT_FALSE(fs::exists(wt / "other.md")) << "a skipped round moved the worktree";
  }

  auto pulled = sync_pull(kBranch, wt);
  ASSERT_TRUE(pulled) << pulled.error().cause;
  EXPECT_EQ(*pulled, SyncRound::Done) << "with the locks released the round runs";
  EXPECT_EQ(test::read_file(wt / "notes.md"), "uncommitted\n");
  EXPECT_EQ(test::read_file(wt / "other.md"), "from elsewhere\n");
}

// A payload commit does not skip like a background round: it waits for the other process's
// sync of the same agent to end, then commits and pushes.
TEST_F(SyncRemote, PayloadCommitWaitsForAnotherProcessSyncingTheSameAgent) {
  commit({{"notes.md", "1\n"}}, "first");
  const fs::path wt = agent_dir(kAgent);
  const std::string head_before = test::git_ok(wt, {"rev-parse", "HEAD"});

  auto held = std::make_unique<test::LockHeldElsewhere>(tracked_root() / "locks" / (std::string(kBranch) + ".lock"));
  test::write_file(wt / "notes.md", "2\n");
  std::atomic<bool> finished{false};
  Tracked<void> done;
  std::thread committer([&] {
    done = commit_agent_payload(kAgent, {"notes.md"}, "second");
    finished = true;
  });
  std::this_thread::sleep_for(1500ms);
  const bool finished_while_held = finished.load();
  const std::string head_while_held = test::git_ok(wt, {"rev-parse", "HEAD"});
  held.reset();
  committer.join();

  EXPECT_FALSE(finished_while_held) << "the commit did not wait for the lock";
  EXPECT_EQ(head_while_held, head_before) << "a commit landed while another sync held the agent";
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_EQ(remote_subjects().count("second"), 1u) << describe(remote_subjects());
  expect_no_failure_recorded();
}

// The rebase of a pull rewrites the agent's commits; it must not depend on the user having told
// git who they are.
TEST_F(SyncRemote, PullRebasesWhateverTheUsersGitConfigurationSays) {
  commit({{"notes.md", "first\n"}}, "first payload");
  commit_on_origin("other.md", "from elsewhere\n", "other: add other.md");

  // No identity, and more: every commit signed with a key program that does not exist, and
  // hooks that refuse everything and leave a mark.
  const fs::path mark = tmp_->path() / "hook-ran";
  const fs::path global = test::write_hostile_git_config(
      tmp_->path(), {"pre-commit", "commit-msg", "pre-rebase", "post-rewrite", "pre-push"}, mark);
  test::ScopedEnv no_global{"GIT_CONFIG_GLOBAL", global.string()};
  test::ScopedEnv no_system{"GIT_CONFIG_SYSTEM", "/dev/null"};
  test::ScopedEnv no_email{"EMAIL", std::nullopt};
  test::ScopedEnv no_committer{"GIT_COMMITTER_EMAIL", std::nullopt};
  commit({{"notes.md", "second\n"}}, "second payload");  // local commit, then pull --rebase, push
  expect_no_failure_recorded();
  const auto remote = remote_subjects();
  for (const char* subject : {"first payload", "other: add other.md", "second payload"}) {
    EXPECT_EQ(remote.count(subject), 1u) << subject << describe(remote);
  }
  EXPECT_FALSE(fs::exists(mark)) << "the user's hooks ran on the store:\n" << test::read_file(mark);
}

// A pull moves the worktree around what the agent has not committed: those files are never
// taken out, not even for a moment (the same inodes), and nothing lands in a stash.
TEST_F(SyncRemote, UncommittedWorkStaysInPlaceThroughAPull) {
  commit({{"notes.md", "committed\n"}}, "base");
  commit_on_origin("other.md", "from elsewhere\n", "other: add other.md");

  const fs::path wt = agent_dir(kAgent);
  test::write_file(wt / "notes.md", "edited, not committed\n");
  test::write_file(wt / "draft.md", "new, untracked\n");
  const auto inode = [](const fs::path& p) { return test::inode_of(p); };
  const auto notes_inode = inode(wt / "notes.md"), draft_inode = inode(wt / "draft.md");
  auto pulled = sync_pull(kBranch, wt);
  ASSERT_TRUE(pulled) << pulled.error().cause;
  EXPECT_EQ(inode(wt / "notes.md"), notes_inode);
  EXPECT_EQ(inode(wt / "draft.md"), draft_inode);
  EXPECT_EQ(test::read_file(wt / "notes.md"), "edited, not committed\n");
  EXPECT_EQ(test::read_file(wt / "draft.md"), "new, untracked\n");
  EXPECT_EQ(test::read_file(wt / "other.md"), "from elsewhere\n") << "the pull did not bring the remote change";
  EXPECT_EQ(test::git_ok(wt, {"stash", "list"}), "") << "the agent's work was left in the stash";
  // The one ref of the store's there is the branch's fork point, which names origin's commit.
  const std::string origin = test::git_ok(wt, {"rev-parse", std::string("refs/remotes/origin/") + kBranch});
  EXPECT_EQ(test::git_ok(wt, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/dwx/"}),
            std::string("refs/dwx/synced/") + kBranch + " " + origin)
      << "the agent's work was left in its record";
  expect_no_failure_recorded();
}

// The agent edited a file the remote changed too: a clash. Nothing in the worktree or the
// index changes, the branch stays, nothing is pushed or recorded as a failure, and the record
// says what is in the way. Once the agent commits the file, the next pull merges it with this
// side winning.
TEST_F(SyncRemote, ClashLeavesEverythingAsItWasUntilTheFileIsCommitted) {
  commit({{"f.md", "v1\n"}}, "add f.md");
  commit_on_origin("f.md", "v2 from elsewhere\n", "other: f.md v2");
  const std::string origin_before = test::git_ok(bare(), {"rev-parse", kBranch});

  const fs::path wt = agent_dir(kAgent);
  const std::string head_before = test::git_ok(wt, {"rev-parse", "HEAD"});
  test::write_file(wt / "f.md", "local edit, not committed\n");
  test::write_file(wt / "draft.md", "untracked draft\n");
  const std::string index_before = test::git_ok(wt, {"ls-files", "-s"});
  auto pulled = sync_pull(kBranch, wt);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind, Failure::Kind::Clash);
  EXPECT_EQ(pulled.error().about, std::vector<std::string>{"f.md"});
  EXPECT_EQ(test::read_file(wt / "f.md"), "local edit, not committed\n");
  EXPECT_EQ(test::read_file(wt / "draft.md"), "untracked draft\n");
  EXPECT_EQ(test::git_ok(wt, {"ls-files", "-s"}), index_before);
  EXPECT_EQ(test::git_ok(wt, {"rev-parse", "HEAD"}), head_before);
  const auto clash = read_pull_clash(kBranch);
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->head, head_before);
  EXPECT_EQ(clash->origin, origin_before);
  EXPECT_EQ(clash->paths, std::vector<std::string>{"f.md"});
  EXPECT_FALSE(sync_push(kBranch, wt)) << "a push while the clash holds";
  EXPECT_EQ(test::git_ok(bare(), {"rev-parse", kBranch}), origin_before);
  expect_no_failure_recorded();
  EXPECT_EQ(test::git_ok(wt, {"stash", "list"}), "");

  commit({{"f.md", "local edit, committed\n"}}, "local f.md");  // the commit's pull merges it
  EXPECT_FALSE(read_pull_clash(kBranch)) << "a pull that moved the worktree leaves no clash";
  EXPECT_EQ(test::read_file(wt / "f.md"), "local edit, committed\n");
  EXPECT_EQ(test::git_ok(bare(), {"show", std::string(kBranch) + ":f.md"}), "local edit, committed");
  EXPECT_EQ(remote_subjects().count("other: f.md v2"), 1u) << describe(remote_subjects());
  EXPECT_EQ(test::read_file(wt / "draft.md"), "untracked draft\n");
  expect_no_failure_recorded();
}

// Kept work that an earlier version's pull left (a stash-shaped commit under refs/dwx/kept/, and
// an entry still in the shared stash list) stays listed until the user restores it; rounds
// leave it alone. The restore brings a clashing entry back with conflict markers and keeps the
// next one over those unresolved conflicts.
TEST_F(SyncRemote, KeptWorkOfAnEarlierVersionIsListedUntilRestored) {
  commit({{"f.md", "v1\n"}, {"g.md", "g1\n"}}, "add f.md and g.md");
  const fs::path wt = agent_dir(kAgent);
  const fs::path seed = seed_repo_dir();
  const std::string identity_name = "user.name=agent", identity_email = "user.email=agent@example.invalid";
  // As an earlier version took work out: a stash entry, moved into the record or not.
  const auto take = [&](const std::string& file, const std::string& text, const std::string& name) {
    test::write_file(wt / file, text);
    const std::string made =
        test::git_ok(wt, {"-c", identity_name, "-c", identity_email, "stash", "create", "dwx a-vosky " + name});
    test::git_ok(wt, {"checkout", "-q", "--", file});
    return made;
  };
  const std::string first = take("f.md", "local f edit\n", "20261201T080000Z-0000000a");
  test::git_ok(seed, {"update-ref", "refs/dwx/kept/a-vosky/20261201T080000Z-0000000a", first});
  const std::string second = take("g.md", "local g edit\n", "20261201T090000Z-0000000b");
  test::git_ok(wt, {"-c", identity_name, "-c", identity_email, "stash", "store", "-m",
                    "dwx a-vosky 20261201T090000Z-0000000b", second});
  // Origin changes f.md meanwhile; the worktree takes it.
  commit_on_origin("f.md", "f from elsewhere\n", "other: f.md");
  ASSERT_TRUE(sync_pull(kBranch, wt));
  auto kept = list_kept_work(std::string(kBranch));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u) << "a round put kept work back, or lost it";
  EXPECT_FALSE((*kept)[0].in_stash_list);
  EXPECT_TRUE((*kept)[1].in_stash_list);
  EXPECT_EQ(test::read_file(wt / "f.md"), "f from elsewhere\n");

  // f.md clashes and comes back with markers; g.md then stays kept (unresolved conflicts).
  const auto restored = restore_agent_work(kBranch, wt);
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->entries.size(), 2u);
  EXPECT_EQ(restored->entries[0].result, RestoreOutcome::Entry::Result::RestoredWithConflicts);
  EXPECT_EQ(restored->entries[0].files, std::vector<std::string>{"f.md"});
  EXPECT_EQ(restored->entries[1].result, RestoreOutcome::Entry::Result::Kept) << restored->entries[1].why;
  EXPECT_NE(test::read_file(wt / "f.md").find("local f edit"), std::string::npos);
  EXPECT_EQ(test::read_file(wt / "g.md"), "g1\n");
  const auto left = list_kept_work(std::string(kBranch));
  ASSERT_EQ(left->size(), 1u) << "an entry left the record unapplied, or a restored one stayed";
  EXPECT_EQ(test::git_ok(wt, {"show", left->front().commit + ":g.md"}), "local g edit");
  EXPECT_EQ(test::git_ok(wt, {"stash", "list"}), "") << "the restore moves stash-list entries into the record";
}

// A broken lock directory must not stop sync: the round goes ahead without the lock.
// Another machine pushes between this side's fetch and its push: the push loses the race. That
// is no failure of the remote: the round fetches, replays onto the other machine's work and
// pushes again, and says so in the sync log.
TEST_F(SyncRemote, APushThatAnotherMachineBeatIsPulledAndPushedAgainWithNoFailure) {
  commit({{"a.md", "1\n"}}, "first");
  (void)other_clone();
  test::DelayingGit git(tmp_->path());
  const fs::path marker = tmp_->path() / "push.marker";
  git.add_rule("*/agents/vosky push *", test::DelayingGit::Action::sleep(2).mark(marker).once());
  std::thread other([&] {
    if (test::DelayingGit::wait_reached(marker, 30s)) commit_on_origin("b.md", "theirs\n", "other: add b.md");
  });
  commit({{"a.md", "2\n"}}, "second");
  other.join();
  EXPECT_TRUE(test::DelayingGit::reached(marker)) << "the push was never held back";

  const auto subjects = remote_subjects();
  EXPECT_TRUE(subjects.contains("second") && subjects.contains("other: add b.md")) << describe(subjects);
  EXPECT_EQ(test::read_file(agent_dir(kAgent) / "b.md"), "theirs\n");
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_FALSE(s.last_failure_reason.has_value()) << s.last_failure_reason.value_or("");
  EXPECT_EQ(s.state, SyncState::Enabled);
  const std::string log = test::read_file(sync_log_path());
  EXPECT_NE(log.find("push of a-vosky: another machine had pushed first; its work was pulled and the push made"),
            std::string::npos)
      << log;
}

// A person scrubs a commit from origin with a force-push; this machine, which had pushed it,
// pushes before any fetch has seen the rewrite. The push must not fast-forward origin back over
// what was taken out: it holds only while origin is where this machine last met it, and once
// refused, the pull honours the rewrite.
TEST_F(SyncRemote, APushBeforeAnyFetchSawAForcePushBringsNothingBack) {
  commit({{"notes.md", "notes\n"}}, "notes");
  commit({{"env.txt", "TOKEN=secret\n"}}, "env");
  const fs::path other = other_clone();
  test::git_ok(other, {"reset", "-q", "--hard", "HEAD~1"});
  test::git_ok(other, {"push", "-q", "--force", "origin", kBranch});
  const std::string scrubbed = test::git_ok(bare(), {"rev-parse", kBranch});

  const fs::path wt = agent_dir(kAgent);
  auto pushed = sync_push(kBranch, wt);
  ASSERT_TRUE(pushed) << pushed.error().cause;
  EXPECT_EQ(test::git_ok(bare(), {"rev-parse", kBranch}), scrubbed) << "the scrubbed commit is back on origin";
  EXPECT_EQ(remote_subjects().count("env"), 0u) << describe(remote_subjects());
  EXPECT_EQ(test::git_ok(wt, {"rev-parse", "HEAD"}), scrubbed);
  EXPECT_FALSE(fs::exists(wt / "env.txt"));
  const std::string kept = test::git_ok(seed_repo_dir(), {"for-each-ref", "--format=%(refname)", "refs/dwx/dropped/"});
  ASSERT_FALSE(kept.empty()) << "the dropped commit is kept nowhere";
  EXPECT_EQ(test::git_ok(seed_repo_dir(), {"show", kept + ":env.txt"}), "TOKEN=secret");
  expect_no_failure_recorded();
}

TEST_F(SyncRemote, LockThatCannotBeHadDoesNotStopSync) {
  commit({{"notes.md", "first\n"}}, "first payload");
  const fs::path locks = tracked_root() / "locks";
  fs::remove_all(locks);
  test::write_file(locks, "not a directory");
  commit({{"notes.md", "second\n"}}, "second payload");
  EXPECT_EQ(remote_subjects().count("second payload"), 1u) << describe(remote_subjects());
  auto pulled = sync_pull(kBranch, agent_dir(kAgent));
  ASSERT_TRUE(pulled) << pulled.error().cause;
  EXPECT_EQ(*pulled, SyncRound::Done);
}

// A pull takes nothing out: it needs neither the shared stash list nor its lock, and
// one that cannot be had stops nothing.
TEST_F(SyncRemote, StashLockThatCannotBeHadStopsNoPull) {
  commit({{"notes.md", "committed\n"}}, "base");
  commit_on_origin("other.md", "from elsewhere\n", "other: add other.md");
  fs::create_directories(tracked_root() / "locks" / "stash.lock" / "in-the-way");

  const fs::path wt = agent_dir(kAgent);
  test::write_file(wt / "draft.md", "new, untracked\n");
  auto pulled = sync_pull(kBranch, wt);
  ASSERT_TRUE(pulled) << pulled.error().cause;
  EXPECT_EQ(test::read_file(wt / "draft.md"), "new, untracked\n");
  EXPECT_EQ(test::read_file(wt / "other.md"), "from elsewhere\n");
  EXPECT_EQ(test::git_ok(wt, {"stash", "list"}), "");
  expect_no_failure_recorded();
}

TEST_F(SyncRemote, UncommittedWorkIsBackInTheWorktreeWhenTheFetchFails) {
  commit({{"notes.md", "committed\n"}}, "base");
  const fs::path wt = agent_dir(kAgent);
  test::git_ok(wt, {"remote", "set-url", "origin", (tmp_->path() / "gone.git").string()});
  test::write_file(wt / "draft.md", "new, untracked\n");
  auto pulled = sync_pull(kBranch, wt);
  ASSERT_FALSE(pulled) << "the fetch from a missing remote was meant to fail";
  EXPECT_EQ(test::read_file(wt / "draft.md"), "new, untracked\n");
  EXPECT_EQ(test::git_ok(wt, {"stash", "list"}), "");
}

}  // namespace
}  // namespace dwx
