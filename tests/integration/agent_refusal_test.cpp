// A remote that refuses one agent's branch alone (its update hook declines the ref, as a host's
// per-branch rights do): that agent backs off on its own record, every other agent syncs on,
// and each commit that was not pushed says so, and why, on standard error. Run as child
// processes of zib against a bare remote on a path, with a real hook.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helpers/cli_fixture.h"

namespace dwx {
namespace {

using namespace test_cli;

class AgentRefusal : public Cli {
 protected:
  fs::path remote;

  void SetUp() override {
    Cli::SetUp();
    remote = make_remote();
    deny({"a-denied"});
  }

  // The remote's update hook declines exactly these refs, with a reason of its own.
  void deny(const std::vector<std::string>& branches) {
    std::string script = "#!/bin/sh\ncase \"$1\" in\n";
    for (const auto& b : branches) script += "refs/heads/" + b + ")\n  echo \"no rights on $1\" >&2\n  exit 1;;\n";
    script += "esac\nexit 0\n";
    const fs::path hook = remote / "hooks" / "update";
    write_file(hook, script);
    fs::permissions(hook, fs::perms::owner_all);
  }

  std::optional<std::string> remote_head(const std::string& branch) {
    try {
      return git(remote, {"rev-parse", "-q", "--verify", "refs/heads/" + branch});
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::string local_head(const std::string& id) { return git(worktree(id), {"rev-parse", "HEAD"}); }

  platform::Captured commit(const std::string& id, const std::string& name) {
    write_file(worktree(id) / name, "text of " + name + "\n");
    return zib({"commit", "--agent", id, "-m", "add " + name, name});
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

TEST_F(AgentRefusal, TheRefusedAgentBacksOffAloneAndTheOthersSyncOnEveryCommitAndRound) {
  fs::create_directories(user / ".claude");
  enable_sync(remote);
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
  EXPECT_EQ(first.err, "zib: committed 1 file(s) to a-denied at " + head +
                           "; not pushed: the remote refused a-denied (hook declined): no rights on "
                           "refs/heads/a-denied; error: hook declined to update refs/heads/a-denied (next try " +
                           retry + ")\n");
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

  // While it backs off, the denied agent's commit is not tried, and says when it will be.
  auto waiting = commit("denied", "two.md");
  EXPECT_EQ(waiting.status.code_or(-1), 0);
  EXPECT_NE(waiting.err.find("; not pushed: the remote refused a-denied (hook declined)"), std::string::npos)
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
    commit_on_remote(remote, "allowed", "remote-" + std::to_string(n) + ".md");
    fs::remove_all(tmp.path() / "clone-allowed");
    auto r = round();
    EXPECT_NE(r.out.find("pull of agent allowed done"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pull of agent denied failed: the remote refused a-denied (hook declined)"), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(worktree("allowed") / ("remote-" + std::to_string(n) + ".md"))) << r.out;
    EXPECT_EQ(failures_of("denied")["consecutive_failures"], n) << settings().dump(2);
    EXPECT_EQ(settings()["sync"]["consecutive_failures"], 0);
  }
  // Within its back-off, a round leaves the denied agent alone and still serves the other.
  commit_on_remote(remote, "allowed", "remote-4.md");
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
  deny({});
  auto granted = zib({"sync-push", "--agent", "denied", "--force"});
  EXPECT_EQ(granted.status.code_or(-1), 0) << granted.err;
  EXPECT_EQ(remote_head("a-denied"), local_head("denied"));
  EXPECT_TRUE(failures_of("denied").is_null()) << settings().dump(2);
  EXPECT_FALSE(settings()["zib"].contains("agent_failures")) << settings().dump(2);
}

// What a commit says when its push did not happen, for each reason; nothing with sync off or
// when the push was made.
TEST_F(AgentRefusal, ACommitThatWasNotPushedSaysWhyAndWhenItIsTriedAgain) {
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

}  // namespace
}  // namespace dwx
