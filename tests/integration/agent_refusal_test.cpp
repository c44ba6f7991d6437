// A remote that refuses one agent's branch alone (a host's per-branch rights, a hook that
// declines the ref): that agent backs off on its own record, every other agent syncs on, and
// each commit that was not pushed says so, and why, on standard error. Run as child processes
// of zib against the servers users run, on loopback: a bare path, git daemon and git
// http-backend with a pre-receive hook, and gitolite with rights per branch.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/cli_fixture.h"
#include "helpers/real_servers.h"

namespace dwx {
namespace {

using namespace test_cli;

// A remote that can be made to refuse some branches.
struct Refusing {
  std::string url;
  std::vector<platform::EnvChange> env;
  fs::path repo;                                                // the bare repository on disk
  std::function<void(const std::vector<std::string>&)> refuse;  // exactly these branches
  std::string declined;                                         // git's word for the refusal
  std::function<std::size_t()> connections;                     // served so far, where the log tells
  std::shared_ptr<void> server;
};

// A pre-receive hook that declines exactly these branches, with a reason of its own.
void hook_refusing(const fs::path& repo, const std::vector<std::string>& branches) {
  std::string script = "#!/bin/sh\nstatus=0\nwhile read old new ref; do\n  case \"$ref\" in\n";
  for (const auto& b : branches) script += "  refs/heads/" + b + ") echo \"no rights on $ref\" >&2; status=1;;\n";
  script += "  esac\ndone\nexit $status\n";
  const fs::path hook = repo / "hooks" / "pre-receive";
  write_file(hook, script);
  fs::permissions(hook, fs::perms::owner_all);
}

Refusing hooked(std::string url, const fs::path& repo, std::shared_ptr<void> server = {},
                std::function<std::size_t()> connections = {}) {
  return Refusing{std::move(url),
                  {},
                  repo,
                  [repo](const std::vector<std::string>& branches) { hook_refusing(repo, branches); },
                  "pre-receive hook declined",
                  std::move(connections),
                  std::move(server)};
}

fs::path bare_repo(const fs::path& repos) {
  const fs::path repo = repos / "memory.git";
  fs::create_directories(repos);
  test::run_program_ok(test::real_git_path().string(), {"init", "-q", "--bare", "-b", "main", repo.string()});
  return repo;
}

struct ServerRow {
  const char* name;
  Refusing (*make)(const fs::path& work);
};

const ServerRow kServers[] = {
    {"BarePathWithAHook",
     [](const fs::path& work) {
       const fs::path repo = bare_repo(work / "repos");
       return hooked(repo.string(), repo);
     }},
    {"GitDaemonWithAHook",
     [](const fs::path& work) {
       const fs::path repo = bare_repo(work / "repos");
       const fs::path log = work / "daemon.log";
       auto daemon = std::make_shared<test::GitDaemon>(work / "repos", log, /*verbose=*/true);
       return hooked(daemon->url("memory.git"), repo, daemon, [log] {
         std::size_t served = 0;
         for (const auto& line : test::lines_of(read_file(log))) served += line.find("Request ") != std::string::npos;
         return served;
       });
     }},
    {"HttpBackendWithAHook",
     [](const fs::path& work) {
       const fs::path repo = bare_repo(work / "repos");
       auto http = std::make_shared<test::LighttpdGitServer>(work / "repos", work / "http");
       return hooked(http->git_url("memory.git"), repo, http);
     }},
    {"GitoliteWithRightsPerBranch",
     [](const fs::path& work) {
       auto gitolite = std::make_shared<test::GitoliteServer>(work / "gitolite");
       auto* g = gitolite.get();
       return Refusing{g->url("memory"),
                       {{"GIT_SSH_COMMAND", g->ssh_command()}},
                       g->repository("memory"),
                       [g](const std::vector<std::string>& branches) {
                         std::string rules = "repo memory\n";
                         for (const auto& b : branches) rules += "    -   " + b + " = agent\n";
                         g->set_rules(rules + "    RW+ = agent\n");
                       },
                       "hook declined",
                       {},
                       gitolite};
     }},
};

class AgentRefusal : public Cli, public ::testing::WithParamInterface<ServerRow> {
 protected:
  Refusing remote;

  void SetUp() override {
    Cli::SetUp();
    remote = GetParam().make(tmp.path() / "server");
    extra_env = remote.env;
    remote.refuse({"a-denied"});
    fs::create_directories(user / ".claude");
  }

  std::optional<std::string> remote_head(const std::string& branch) {
    try {
      return git(remote.repo, {"rev-parse", "-q", "--verify", "refs/heads/" + branch});
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::string local_head(const std::string& id) { return git(worktree(id), {"rev-parse", "HEAD"}); }

  platform::Captured commit(const std::string& id, const std::string& name) {
    write_file(worktree(id) / name, "text of " + name + "\n");
    return zib({"commit", "--agent", id, "-m", "add " + name, name});
  }

  // Another machine's commit on the agent's branch of the remote.
  void commit_elsewhere(const std::string& id, const std::string& name) {
    const fs::path clone = tmp.path() / ("elsewhere-" + name);
    git(tmp.path(), {"clone", "-q", "-b", "a-" + id, remote.url, clone.string()});
    write_file(clone / name, "from elsewhere\n");
    git(clone, {"add", name});
    git(clone, {"commit", "-q", "-m", "elsewhere"});
    git(clone, {"push", "-q", "origin", "a-" + id});
  }

  // The record's back-off over, as if its time had passed.
  void wait_out(const std::string& id) {
    json doc = settings();
    doc["zib"]["agent_failures"][id]["next_retry_after_ts"] = "2000-01-01T00:00:00Z";
    write_settings(doc);
  }

  json failures_of(const std::string& id) {
    const json doc = settings();
    if (!doc.contains("zib") || !doc["zib"].contains("agent_failures")) return nullptr;
    const json& all = doc["zib"]["agent_failures"];
    return all.contains(id) ? all[id] : json(nullptr);
  }

  platform::Captured round() {
    write_file(user / ".claude" / "LIVE_AGENT_IDS.json", json{{"ids", {"allowed", "denied"}}}.dump());
    return zib({"background-round"});
  }
};

TEST_P(AgentRefusal, TheRefusedAgentBacksOffAloneAndTheOthersSyncOnEveryCommitAndRound) {
  auto enabled = zib({"sync", "enable", "--remote", remote.url});
  ASSERT_EQ(enabled.status.code_or(-1), 0) << enabled.err;
  ASSERT_EQ(zib({"sync", "interval", "0"}).status.code_or(-1), 0);
  for (const std::string id : {"allowed", "denied"}) ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);

  // The denied agent's commit is made, not pushed, and says so with the remote's reason.
  auto first = commit("denied", "one.md");
  ASSERT_EQ(first.status.code_or(-1), 0) << first.err;
  EXPECT_FALSE(remote_head("a-denied"));
  const json refused = failures_of("denied");
  ASSERT_TRUE(refused.is_object()) << settings().dump(2);
  EXPECT_EQ(refused["consecutive_failures"], 1);
  const std::string retry = refused["next_retry_after_ts"];
  const std::string head = local_head("denied").substr(0, 7);
  const std::string said = "zib: committed 1 file(s) to a-denied at " + head +
                           "; not pushed: the remote refused a-denied (" + remote.declined + "): ";
  EXPECT_EQ(first.err.substr(0, said.size()), said) << first.err;
  EXPECT_TRUE(first.err.ends_with(" (next try " + retry + ")\n")) << first.err;
  EXPECT_EQ(test::lines_of(first.err).size(), 1u) << first.err;
  EXPECT_NE(first.err.find(GetParam().name == std::string("GitoliteWithRightsPerBranch")
                               ? "W refs/heads/a-denied memory agent DENIED"
                               : "no rights on refs/heads/a-denied"),
            std::string::npos)
      << "the remote's own words are left out: " << first.err;
  // Nothing of it is the remote's: the store's record and its back-off stay clear.
  EXPECT_EQ(settings()["sync"]["consecutive_failures"], 0);
  EXPECT_TRUE(settings()["sync"]["next_retry_after_ts"].is_null());

  // The allowed agent's commits go out, each at once, and say nothing more.
  for (const std::string name : {"a.md", "b.md"}) {
    auto done = commit("allowed", name);
    ASSERT_EQ(done.status.code_or(-1), 0) << done.err;
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(remote_head("a-allowed"), local_head("allowed")) << name;
  }
  auto forced = zib({"sync-push", "--agent", "allowed"});
  EXPECT_EQ(forced.status.code_or(-1), 0) << forced.err;

  // While it backs off, the denied agent's commit is not tried (no connection at all), and says
  // when it will be.
  const std::size_t served = remote.connections ? remote.connections() : 0;
  auto waiting = commit("denied", "two.md");
  if (remote.connections) {
    EXPECT_EQ(remote.connections(), served) << "the back-off reached the remote";
  }
  EXPECT_EQ(waiting.status.code_or(-1), 0);
  EXPECT_NE(waiting.err.find("; not pushed: the remote refused a-denied (" + remote.declined + ")"), std::string::npos)
      << waiting.err;
  EXPECT_NE(waiting.err.find("(refused 1 time(s) in a row) (next try " + retry + ")"), std::string::npos)
      << waiting.err;
  EXPECT_EQ(failures_of("denied")["consecutive_failures"], 1) << "a commit during the back-off tried the push";
  auto asked = zib({"sync-push", "--agent", "denied"});
  EXPECT_EQ(asked.status.code_or(-1), 1);
  EXPECT_NE(asked.err.find("push of agent denied not tried: the remote refused a-denied 1 time(s)"), std::string::npos)
      << asked.err;

  // Each round after the back-off tries it once more, and the count grows; the allowed agent is
  // pulled and pushed in every one of them, and a success of its own resets nothing of the other.
  for (int n = 2; n <= 3; ++n) {
    wait_out("denied");
    commit_elsewhere("allowed", "remote-" + std::to_string(n) + ".md");
    auto r = round();
    EXPECT_NE(r.out.find("pull of agent allowed done"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pull of agent denied failed: the remote refused a-denied (" + remote.declined + ")"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(worktree("allowed") / ("remote-" + std::to_string(n) + ".md"))) << r.out;
    EXPECT_EQ(failures_of("denied")["consecutive_failures"], n) << settings().dump(2);
    EXPECT_EQ(settings()["sync"]["consecutive_failures"], 0);
  }
  // Within its back-off, a round leaves the denied agent alone and still serves the other.
  commit_elsewhere("allowed", "remote-4.md");
  auto quiet = round();
  EXPECT_EQ(quiet.out.find("agent denied"), std::string::npos) << quiet.out;
  EXPECT_TRUE(fs::exists(worktree("allowed") / "remote-4.md")) << quiet.out;
  EXPECT_EQ(failures_of("denied")["consecutive_failures"], 3);

  // Where a person looks: status and agents name it, with its reason and next try.
  const json st = status_json();
  ASSERT_TRUE(st["agent_failures"].contains("denied")) << st.dump(2);
  EXPECT_FALSE(st["agent_failures"].contains("allowed")) << st.dump(2);
  EXPECT_EQ(st["agent_failures"]["denied"]["consecutive_failures"], 3);
  EXPECT_EQ(st["agent_failures"]["denied"]["backing_off"], true);
  EXPECT_EQ(st["sync"]["consecutive_failures"], 0);
  auto text = zib({"status"});
  EXPECT_NE(text.out.find("refused agents:       1\n  the remote refused a-denied 3 time(s), last "), std::string::npos)
      << text.out;
  auto listed = zib({"agents", "--json"});
  ASSERT_EQ(listed.status.code_or(-1), 0) << listed.err;
  const json agents = json::parse(listed.out);
  for (const auto& a : agents["agents"]) {
    if (a["id"] == "denied") {
      EXPECT_EQ(a["push_refused"]["consecutive_failures"], 3) << a.dump(2);
    } else {
      EXPECT_TRUE(a["push_refused"].is_null()) << a.dump(2);
    }
  }
  EXPECT_NE(read_file(sync_log()).find("push of agent denied after its commit failed: the remote refused a-denied"),
            std::string::npos)
      << read_file(sync_log());

  // Rights granted: the agent's own next push clears its record.
  remote.refuse({});
  auto granted = zib({"sync-push", "--agent", "denied", "--force"});
  EXPECT_EQ(granted.status.code_or(-1), 0) << granted.err;
  EXPECT_EQ(remote_head("a-denied"), local_head("denied"));
  EXPECT_TRUE(failures_of("denied").is_null()) << settings().dump(2);
  EXPECT_FALSE(settings()["zib"].contains("agent_failures")) << settings().dump(2);
}

INSTANTIATE_TEST_SUITE_P(Servers, AgentRefusal, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<ServerRow>& row) { return std::string(row.param.name); });

// What a commit says when its push did not happen, for each reason; nothing with sync off or
// when the push was made.
TEST_F(Cli, ACommitThatWasNotPushedSaysWhyAndWhenItIsTriedAgain) {
  const fs::path remote = make_remote();
  hook_refusing(remote, {"a-denied"});
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string agent;
    bool checkpoint;
    std::vector<std::string> said;  // in this order in the one stderr line; none: no line
  };
  for (const std::string id : {"allowed", "denied"}) ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
  const fs::path gone = tmp.path() / "gone.git";
  const std::vector<Case> cases = {
      {"sync never enabled (guard)", [] {}, "allowed", false, {}},
      {"pushed (guard)", [&] { enable_sync(remote); }, "allowed", false, {}},
      {"a checkpoint of a refused branch",
       [] {},
       "denied",
       true,
       {"zib: checkpoint (pulse) of 1 file(s) committed to a-denied at ", "; not pushed: the remote refused a-denied",
        " (next try 20"}},
      {"the remote gone",
       [&] { fs::rename(remote, gone); },
       "allowed",
       false,
       {"; not pushed: ", "does not appear to be a git repository", " (next try 20"}},
      {"sync backing off",
       [] {},
       "allowed",
       false,
       {"; not pushed: sync backs off after 1 failure(s) in a row (", " (next try 20"}},
      {"origin's change in the way of uncommitted work",
       [&] {
         fs::rename(gone, remote);
         json doc = settings();
         doc["sync"]["next_retry_after_ts"] = nullptr;
         write_settings(doc);
         write_file(worktree("allowed") / "open.md", "base\n");
         ASSERT_EQ(zib({"commit", "--agent", "allowed", "open.md"}).status.code_or(-1), 0);
         commit_on_remote(remote, "allowed", "open.md");
         write_file(worktree("allowed") / "open.md", "uncommitted here\n");
       },
       "allowed",
       false,
       {"; not pushed: origin changed files that hold uncommitted work (open.md) (next try with the next round)"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::string name = "f" + std::to_string(++n) + ".md";
    write_file(worktree(c.agent) / name, "text\n");
    auto r = c.checkpoint ? zib({"checkpoint", "--agent", c.agent, "--trigger", "pulse"})
                          : zib({"commit", "--agent", c.agent, name});
    ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
    EXPECT_EQ(git(worktree(c.agent), {"log", "-1", "--format=%s"}).empty(), false);
    if (c.said.empty()) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    const auto lines = test::lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    std::size_t at = 0;
    for (const auto& part : c.said) {
      const auto found = lines[0].find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing \"" << part << "\" in " << lines[0];
      if (found != std::string::npos) at = found + part.size();
    }
  }
}

// An agent removed with its branch takes its refusals along: one made again under the id starts
// clean. Removed with its branch kept, the branch's refusals stay. Sync enabled again starts
// every agent afresh, as it does the store.
TEST_F(Cli, AnAgentsRefusalsGoWithItsBranchAndWithANewStart) {
  const fs::path remote = make_remote();
  hook_refusing(remote, {"a-denied"});
  enable_sync(remote);
  const auto recorded = [&] {
    const json doc = settings();
    return doc["zib"].contains("agent_failures") && doc["zib"]["agent_failures"].contains("denied");
  };
  for (const bool delete_branch : {false, true}) {
    SCOPED_TRACE(delete_branch ? "branch deleted" : "branch kept");
    ASSERT_EQ(zib({"worktree", "--agent", "denied"}).status.code_or(-1), 0);
    write_file(worktree("denied") / "a.md", "a\n");
    ASSERT_EQ(zib({"commit", "--agent", "denied", "a.md"}).status.code_or(-1), 0);
    ASSERT_TRUE(recorded()) << settings().dump(2);
    std::vector<std::string> remove{"agent", "remove", "--agent", "denied", "--force"};
    if (delete_branch) remove.push_back("--delete-branch");
    auto removed = zib(remove);
    ASSERT_EQ(removed.status.code_or(-1), 0) << removed.err;
    EXPECT_EQ(recorded(), !delete_branch) << settings().dump(2);
  }
  ASSERT_EQ(zib({"worktree", "--agent", "denied"}).status.code_or(-1), 0);
  write_file(worktree("denied") / "b.md", "b\n");
  ASSERT_EQ(zib({"commit", "--agent", "denied", "b.md"}).status.code_or(-1), 0);
  ASSERT_TRUE(recorded());
  hook_refusing(remote, {});
  auto again = zib({"sync", "enable", "--remote", remote.string()});
  ASSERT_EQ(again.status.code_or(-1), 0) << again.err;
  EXPECT_FALSE(recorded()) << settings().dump(2);
  EXPECT_NE(again.out.find("synced 1 of 1 agents"), std::string::npos) << again.out;
}

// The user locked out (its key taken away): that concerns the whole remote, whatever branch
// was pushed. The store's record counts it and backs off; no agent's record is touched, and every
// agent's next commit says it was not pushed. (Guard: the failure was remote-wide before too.)
TEST_F(Cli, WithoutItsKeyTheWholeStoreBacksOffAndNoAgentIsBlamed) {
  test::GitoliteServer server(tmp.path() / "gitolite");
  server.set_rules("repo memory\n    RW+ = agent\n");
  extra_env = {{"GIT_SSH_COMMAND", server.ssh_command()}};
  auto enabled = zib({"sync", "enable", "--remote", server.url("memory")});
  ASSERT_EQ(enabled.status.code_or(-1), 0) << enabled.err;
  for (const std::string id : {"one", "two"}) ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
  server.remove_user_key();

  write_file(worktree("one") / "a.md", "a\n");
  auto first = zib({"commit", "--agent", "one", "a.md"});
  ASSERT_EQ(first.status.code_or(-1), 0) << first.err;
  EXPECT_NE(first.err.find("; not pushed: "), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("Permission denied (publickey)"), std::string::npos) << first.err;
  json s = settings();
  EXPECT_EQ(s["sync"]["consecutive_failures"], 1) << s.dump(2);
  EXPECT_FALSE(s["zib"].contains("agent_failures")) << s.dump(2);

  write_file(worktree("two") / "b.md", "b\n");
  auto second = zib({"commit", "--agent", "two", "b.md"});
  ASSERT_EQ(second.status.code_or(-1), 0) << second.err;
  EXPECT_NE(second.err.find("; not pushed: sync backs off after 1 failure(s) in a row ("), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("(next try " + s["sync"]["next_retry_after_ts"].get<std::string>() + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(settings()["sync"]["consecutive_failures"], 1) << "the back-off was not kept";
  EXPECT_FALSE(settings()["zib"].contains("agent_failures"));
}

}  // namespace
}  // namespace dwx
