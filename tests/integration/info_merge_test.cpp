// The agent's info.json across machines: each session's start records a machine or a project
// new to the agent (and nothing else), and a pull's replay merges what two machines recorded
// into one record. Real zib processes, as the host runs the hooks, with two homes that share a
// bare remote; each machine named by COMPUTERNAME, which the stamp reads first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dwx/platform/temp_dir.h"
#include "dwx/text.h"
#include "dwx/agent_info.h"
#include "helpers/git_test_tools.h"
#include "helpers/sync_fixtures.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kAgent = "acme-app";

struct Machine {
  std::string name;
  fs::path user, home, project;

  std::vector<platform::EnvChange> env(std::vector<platform::EnvChange> extra = {}) const {
    extra.push_back({"GIT_CONFIG_NOSYSTEM", "1"});
    extra.push_back({"COMPUTERNAME", name});
    return test::clean_zib_environment(user, home, extra);
  }
  platform::Captured zib(const std::vector<std::string>& args, const fs::path& cwd,
                         std::optional<std::string> input = std::nullopt,
                         std::vector<platform::EnvChange> extra = {}) const {
    auto ran = test::run_zib(args, env(std::move(extra)), cwd, std::move(input), 60s);
    EXPECT_FALSE(ran.timed_out) << "zib did not finish";
    return ran;
  }
  void zib_ok(const std::vector<std::string>& args) const {
    auto r = zib(args, project);
    ASSERT_TRUE(r.status.success()) << args[0] << ": " << r.err << r.out;
  }
  // A session's start in `folder` (the project by default), as the host hands it over; the
  // hook returns once its detached work is done (session_pull_seconds is long).
  void start_session(const std::string& session, std::optional<fs::path> folder = std::nullopt,
                     std::vector<std::string> args = {"hook", "session-start"}) const {
    const fs::path dir = folder.value_or(project);
    const std::string input =
        json{{"session_id", session}, {"cwd", dir.string()}, {"hook_event_name", "SessionStart"}}.dump();
    auto ran = zib(args, dir, input, {{"CLAUDE_PROJECT_DIR", dir.string()}});
    ASSERT_EQ(ran.status.code_or(-1), 0) << ran.err;
  }
  fs::path worktree() const { return home / "psyches" / "tracked" / "agents" / kAgent; }
  std::string log_text() const {
    const fs::path log = home / "logs" / "sync.log";
    return fs::exists(log) ? test::read_file(log) : std::string();
  }
  std::string info_text() const { return test::read_file(worktree() / "info.json"); }
  std::string git(const std::vector<std::string>& args) const { return test::git_ok(worktree(), args); }
  int commits() const { return std::stoi(git({"rev-list", "--count", "HEAD"})); }
};

std::set<std::string> machines_in(const TrackedAgentInfo& info) {
  std::set<std::string> out;
  for (const auto& m : info.machine_history) out.insert(m.name);
  return out;
}

class InfoMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) GTEST_SKIP() << "git cannot be run";
    test::git_ok(tmp->path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
  }

  Machine machine(const std::string& name) const {
    Machine m{name, tmp->path() / name / "user", tmp->path() / name / "dwx", tmp->path() / name / "work" / "app"};
    fs::create_directories(m.user);
    fs::create_directories(m.project);
    test::git_ok(m.project, {"init", "-q", "-b", "main"});
    test::git_ok(m.project, {"remote", "add", "origin", "git@example.com:acme/app.git"});
    test::write_file(m.home / "settings.json", R"({"zib":{"session_pull_seconds":60}})");
    return m;
  }

  std::unique_ptr<platform::TempDir> tmp = test::temp_dir_without_404("dwx-info-");
  fs::path remote = tmp->path() / "memory.git";
};

// Two machines start the agent's sessions with sync off, each recording itself; once both sync,
// each holds one record with both machines, the same on both, and nothing stands in conflict.
TEST_F(InfoMerge, TwoMachinesThatStartedOfflineEndWithOneRecordOfBoth) {
  const Machine one = machine("box-one");
  const Machine two = machine("box-two");
  for (const Machine* m : {&one, &two}) {
    SCOPED_TRACE(m->name);
    m->start_session("s-" + m->name);
    ASSERT_TRUE(fs::exists(m->worktree() / "info.json")) << m->log_text();
    const auto info = agent_info_from_text(m->info_text());
    ASSERT_TRUE(info) << m->info_text();
    EXPECT_EQ(machines_in(*info), std::set<std::string>{m->name});
    EXPECT_EQ(info->project_history.size(), 1u);
    EXPECT_EQ(info->last_project_name, "app");
    EXPECT_EQ(m->git({"log", "-1", "--format=%s"}), "info: machine " + m->name + " joins, in project app");
    EXPECT_EQ(m->git({"status", "--porcelain"}), "");
  }

  one.zib_ok({"sync", "enable", "--remote", remote.string()});
  one.zib_ok({"sync-push", "--agent", kAgent});
  two.zib_ok({"sync", "enable", "--remote", remote.string()});
  two.zib_ok({"sync-pull", "--agent", kAgent});  // the replay of two's commit onto one's, pushed
  one.zib_ok({"sync-pull", "--agent", kAgent});

  for (const Machine* m : {&one, &two}) {
    SCOPED_TRACE(m->name);
    const auto info = agent_info_from_text(m->info_text());
    ASSERT_TRUE(info) << m->info_text();
    EXPECT_EQ(machines_in(*info), (std::set<std::string>{"box-one", "box-two"})) << m->info_text();
    // Two started last, or in the same second: the replayed side's then.
    EXPECT_EQ(info->last_machine_name, "box-two");
    EXPECT_EQ(m->git({"status", "--porcelain", "--ignored"}), "");
    EXPECT_FALSE(fs::exists(m->home / "psyches" / "tracked" / "clashes" / "a-acme-app.json"));
  }
  EXPECT_EQ(one.info_text(), two.info_text());
  EXPECT_EQ(one.git({"rev-parse", "HEAD"}), two.git({"rev-parse", "HEAD"}));
  EXPECT_EQ(test::git_ok(remote, {"--git-dir=.", "rev-parse", "a-acme-app"}), one.git({"rev-parse", "HEAD"}));
  // No file beside info.json: the store makes no conflict copies, and the merge left no markers.
  EXPECT_EQ(one.git({"ls-tree", "--name-only", "HEAD"}), "info.json");

  // A second session on a known machine in a known project commits nothing, sync on or not.
  const int before = one.commits();
  const std::string text = one.info_text();
  one.start_session("s-again");
  EXPECT_EQ(one.commits(), before) << one.git({"log", "-1", "--format=%B"});
  EXPECT_EQ(one.info_text(), text);

  // Another project of the same agent joins, by itself.
  const fs::path tool = tmp->path() / "box-one" / "work" / "tool";
  fs::create_directories(tool);
  one.start_session("s-tool", tool, {"hook", "session-start", "--agent", kAgent});
  EXPECT_EQ(one.commits(), before + 1) << one.log_text();
  EXPECT_EQ(one.git({"log", "-1", "--format=%s"}), "info: project tool joins");
  const auto after = agent_info_from_text(one.info_text());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->last_project_name, "tool");
  EXPECT_EQ(after->last_machine_name, "box-one");
  EXPECT_EQ(after->project_history.size(), 2u);
  EXPECT_EQ(machines_in(*after), (std::set<std::string>{"box-one", "box-two"}));
}

// An info.json that is no record is replaced by a fresh one at the next start, committed (and
// pushed by its pull), so that the broken bytes stay in the branch's history.
TEST_F(InfoMerge, AnUnreadableRecordIsReplacedAndKeptInHistory) {
  const Machine m = machine("box-one");
  m.start_session("s-1");
  ASSERT_TRUE(fs::exists(m.worktree() / "info.json")) << m.log_text();
  test::write_file(m.worktree() / "info.json", "{\"agent_id\": 7");
  m.git({"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "-am", "broken by hand"});
  const std::string broken = m.git({"rev-parse", "HEAD"});
  // With sync off a start does its work only for a worktree still missing.
  m.zib_ok({"sync", "enable", "--remote", remote.string()});
  m.start_session("s-2");
  const auto info = agent_info_from_text(m.info_text());
  ASSERT_TRUE(info) << m.info_text() << m.log_text();
  EXPECT_EQ(info->agent_id, kAgent);
  EXPECT_EQ(machines_in(*info), std::set<std::string>{"box-one"});
  EXPECT_EQ(m.git({"log", "-1", "--format=%s"}),
            "info: machine box-one joins, in project app (it replaces an unreadable info.json)");
  EXPECT_EQ(m.git({"rev-parse", "HEAD~1"}), broken);
  EXPECT_EQ(m.git({"status", "--porcelain"}), "");
  EXPECT_EQ(test::git_ok(remote, {"--git-dir=.", "rev-parse", "a-acme-app"}), m.git({"rev-parse", "HEAD"}));
}

}  // namespace
}  // namespace dwx
