// zib's hooks of the host agent's moments, run as the host runs them: a real zib process with the
// host's JSON on standard input, its environment, and its project folder. What each moment
// commits, what it prints (only the host's JSON), what it logs, and the live list it keeps.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/text.h"
#include "helpers/git_test_tools.h"
#include "helpers/race_git.h"
#include "helpers/real_servers.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// One machine: the user's home (where the host keeps its files), the store's home, and a project
// whose origin names the agent.
struct Machine {
  fs::path user, home, project;

  std::vector<platform::EnvChange> env(std::vector<platform::EnvChange> extra = {}) const {
    extra.push_back({"GIT_CONFIG_NOSYSTEM", "1"});
    return test::clean_zib_environment(user, home, extra);
  }
  platform::Captured zib(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                         std::vector<platform::EnvChange> extra = {}) const {
    auto ran = test::run_zib(args, env(std::move(extra)), project, std::move(input), 60s);
    EXPECT_FALSE(ran.timed_out) << "zib did not finish";
    return ran;
  }
  void zib_ok(const std::vector<std::string>& args) const {
    auto r = zib(args);
    if (!r.status.success()) throw std::runtime_error(args[0] + " failed: " + r.err + r.out);
  }
  // The host's input for a moment of session `session`.
  std::string input(const std::string& event, const std::string& session) const {
    return json{{"session_id", session},
                {"transcript_path", (user / ".claude" / "projects" / "p" / (session + ".jsonl")).string()},
                {"cwd", project.string()},
                {"hook_event_name", event}}
        .dump();
  }
  platform::Captured hook(const std::string& event, const std::string& session, const std::string& host_event) const {
    return zib({"hook", event}, input(host_event, session),
               {{"CLAUDE_PROJECT_DIR", project.string()}, {"CLAUDE_PID", std::to_string(::getpid())}});
  }
  fs::path worktree(const std::string& id) const { return home / "psyches" / "tracked" / "agents" / id; }
  fs::path sync_log() const { return home / "logs" / "sync.log"; }
  std::string log_text() const { return fs::exists(sync_log()) ? read_file(sync_log()) : std::string(); }
  void set_zib(const json& member) const {
    json root = fs::exists(home / "settings.json") ? json::parse(read_file(home / "settings.json")) : json::object();
    for (const auto& [k, v] : member.items()) root["zib"][k] = v;
    write_file(home / "settings.json", root.dump());
  }
};

// The origin of the project every machine works on unless a test says otherwise: agent acme-app.
constexpr const char* kAppOrigin = "git@example.com:acme/app.git";

class SessionHooks : public ::testing::Test {
 protected:
  std::unique_ptr<platform::TempDir> tmp = test::temp_dir_without_404("dwx-sessions-");
  fs::path remote = tmp->path() / "memory.git";

  Machine machine(const std::string& name, const std::string& origin = kAppOrigin) const {
    Machine m{tmp->path() / name / "user", tmp->path() / name / "dwx", tmp->path() / name / "work" / "app"};
    fs::create_directories(m.user / ".claude");
    fs::create_directories(m.project);
    git(m.project, {"init", "-q", "-b", "main"});
    git(m.project, {"remote", "add", "origin", origin});
    return m;
  }

  // A machine with sync switched on against the bare remote, which the first one makes.
  Machine synced_machine(const std::string& name, const std::string& origin = kAppOrigin) const {
    if (!fs::exists(remote)) git(tmp->path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
    Machine m = machine(name, origin);
    m.zib_ok({"sync", "enable", "--remote", remote.string()});
    return m;
  }
  // The remote's branch of the agent holds `file`: a machine's push has landed.
  bool on_remote(const std::string& file) const {
    return test::git_in_dir(remote, {"--git-dir=.", "show", "a-acme-app:" + file}).status.success();
  }

  std::string git(const fs::path& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"-c", "user.name=t", "-c", "user.email=t@localhost", "-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    return test::run_program_ok(test::real_git_path().string(), full);
  }
  std::string last_message(const fs::path& worktree) const { return git(worktree, {"log", "-1", "--format=%B"}); }
  int commits(const fs::path& worktree) const {
    return std::stoi(trim(git(worktree, {"rev-list", "--count", "HEAD"})));
  }
};

// The host's JSON reply of a session's start, read as the host reads it.
json reply(const platform::Captured& ran) {
  EXPECT_EQ(ran.status.code_or(-1), 0) << ran.err;
  if (ran.out.empty()) return json();
  auto doc = json::parse(ran.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << "not JSON on stdout: " << ran.out;
  return doc;
}

// A whole session with sync off: its start makes the agent's worktree and tells the agent where
// it is; each later moment prints nothing and commits what the agent wrote, with the moment's
// trigger; its end takes it off the live list. With the hooks' checkpoints off, nothing is
// committed; with the context off, the start prints nothing.
TEST_F(SessionHooks, EachMomentCommitsWithItsTriggerAndPrintsOnlyTheHostsJson) {
  const Machine m = machine("one");
  const auto start = reply(m.hook("session-start", "s-1", "SessionStart"));
  const fs::path worktree = m.worktree("acme-app");
  ASSERT_TRUE(fs::exists(worktree / ".git")) << m.log_text();
  EXPECT_EQ(start["hookSpecificOutput"]["hookEventName"], "SessionStart");
  const std::string context = start["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_NE(context.find(worktree.string()), std::string::npos) << context;
  EXPECT_NE(context.find("acme-app"), std::string::npos) << context;
  EXPECT_FALSE(start.contains("systemMessage"));
  const json session = json::parse(read_file(m.home / "sessions" / "s-1.json"));
  EXPECT_EQ(session["agent"], "acme-app");
  EXPECT_EQ(session["host_pid"], ::getpid());

  struct Moment {
    const char* event;
    const char* host_event;
    const char* trigger;
  };
  const Moment moments[] = {
      {"stop", "Stop", "pulse"}, {"pre-compact", "PreCompact", "commune"}, {"session-end", "SessionEnd", "signoff"}};
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.event);
    const int before = commits(worktree);
    write_file(worktree / (std::string(moment.event) + ".md"), "written before " + std::string(moment.event) + "\n");
    const auto prompt = m.hook("prompt", "s-1", "UserPromptSubmit");
    EXPECT_EQ(prompt.status.code_or(-1), 0);
    EXPECT_EQ(prompt.out, "");
    const auto ran = m.hook(moment.event, "s-1", moment.host_event);
    EXPECT_EQ(ran.status.code_or(-1), 0);
    EXPECT_EQ(ran.out, "");
    ASSERT_TRUE(test::wait_until([&] { return commits(worktree) == before + 1; }, 30s)) << m.log_text();
    EXPECT_TRUE(trim(last_message(worktree)).ends_with(std::string("\nTrigger: ") + moment.trigger))
        << last_message(worktree);
    EXPECT_EQ(git(worktree, {"status", "--porcelain"}), "");
  }
  EXPECT_FALSE(fs::exists(m.home / "sessions" / "s-1.json"));

  m.set_zib({{"hook_checkpoints", false}, {"session_context", false}});
  EXPECT_EQ(m.hook("session-start", "s-2", "SessionStart").out, "");
  const int before = commits(worktree);
  write_file(worktree / "kept.md", "not committed by a hook\n");
  for (const auto& moment : moments) EXPECT_EQ(m.hook(moment.event, "s-2", moment.host_event).out, "");
  std::this_thread::sleep_for(1s);  // no process was started that could commit; give one the time anyway
  EXPECT_EQ(commits(worktree), before);
  EXPECT_EQ(git(worktree, {"status", "--porcelain"}), "?? kept.md\n");
}

// --agent names the session's agent whatever the project would give, and records nothing of the
// project.
TEST_F(SessionHooks, AnExplicitAgentWinsOverTheProject) {
  const Machine m = machine("one");
  const auto ran = m.zib({"hook", "session-start", "--agent", "scribe"}, m.input("SessionStart", "s-1"));
  const json start = reply(ran);
  const std::string context = start["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_NE(context.find(m.worktree("scribe").string()), std::string::npos) << context;
  EXPECT_TRUE(fs::exists(m.worktree("scribe") / ".git"));
  EXPECT_FALSE(fs::exists(m.worktree("acme-app")));
  EXPECT_FALSE(fs::exists(m.home / "projects.json"));
  EXPECT_EQ(json::parse(read_file(m.home / "sessions" / "s-1.json"))["agent"], "scribe");
}

// Whatever the host hands a hook, it exits 0 and prints nothing the model would read; what went
// wrong is in the sync log, one line per cause however often it comes.
TEST_F(SessionHooks, BadInputExitsZeroSaysNothingAndLogsOnce) {
  const Machine m = machine("one");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string logged;
  };
  const std::string nowhere = R"({"session_id":"s","hook_event_name":"Stop"})";
  const Case cases[] = {
      {"unknown moment", {"hook", "bogus"}, m.input("Stop", "s"), "zib hook bogus: no such moment"},
      {"no moment", {"hook"}, m.input("Stop", "s"), "zib hook : no such moment"},
      {"words past the moment", {"hook", "stop", "now"}, m.input("Stop", "s"), "zib hook stop now: no such moment"},
      {"agent id that is a path",
       {"hook", "stop", "--agent", "../x"},
       m.input("Stop", "s"),
       "--agent ../x is no valid agent id"},
      {"no project folder", {"hook", "stop"}, nowhere, "the host named no project folder"},
      {"no JSON and no folder", {"hook", "prompt"}, "not json", "the host named no project folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m.home);
    for (int run = 0; run < 2; ++run) {
      // Not the project: a hook started elsewhere has only the host's word for it.
      auto ran = test::run_zib(c.args, m.env(), tmp->path(), c.input, 60s);
      EXPECT_EQ(ran.status.code_or(-1), 0) << ran.err;
      EXPECT_EQ(ran.out, "");
    }
    const auto lines = test::lines_of(m.log_text());
    ASSERT_EQ(lines.size(), 1u) << m.log_text();
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
  // A store that cannot be had at all: still 0 and silent on stdout, the reason on stderr.
  write_file(tmp->path() / "a-file", "");
  auto broken = test::run_zib({"hook", "session-start"}, test::clean_zib_environment(m.user, tmp->path() / "a-file"),
                              m.project, m.input("SessionStart", "s"), 60s);
  EXPECT_EQ(broken.status.code_or(-1), 0);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("Failed to create"), std::string::npos) << broken.err;
}

// Sessions of several projects start and end at once: each project gets one agent (two folders
// named alike get two), the live list holds exactly the sessions that have not ended, and no
// half-written file is left.
TEST_F(SessionHooks, SixteenSessionsStartAndEndAtOnce) {
  const Machine m = machine("one");
  std::vector<fs::path> projects;
  for (const char* p : {"a/app", "b/app", "c/notes", "d/notes"}) {
    projects.push_back(tmp->path() / "projects" / p);
    fs::create_directories(projects.back());
  }
  auto start_all = [&](const std::string& event, int from, int to) {
    std::vector<platform::Process> running;
    for (int i = from; i < to; ++i) {
      const fs::path project = projects[static_cast<std::size_t>(i) % projects.size()];
      platform::Command cmd;
      cmd.program = ZIB_EXE_PATH;
      cmd.args = {"hook", event};
      cmd.env = m.env();
      cmd.cwd = project;
      cmd.input = json{{"session_id", fmt::format("s{:02}", i)}, {"cwd", project.string()}}.dump();
      auto child = platform::Process::start(cmd);
      ASSERT_TRUE(child);
      running.push_back(std::move(*child));
    }
    // Each fed and read on a thread of its own: the host hands every hook its input at once.
    std::vector<std::optional<platform::Captured>> ended(running.size());
    std::vector<std::thread> feeders;
    for (std::size_t i = 0; i < running.size(); ++i) {
      feeders.emplace_back([&, i] {
        if (!running[i].communicate()) return;
        if (auto done = running[i].wait()) ended[i] = std::move(*done);
      });
    }
    for (auto& f : feeders) f.join();
    for (const auto& done : ended) {
      ASSERT_TRUE(done);
      EXPECT_EQ(done->status.code_or(-1), 0) << done->err;
      if (event != "session-start") {
        EXPECT_EQ(done->out, "");
      }
    }
  };
  start_all("session-start", 0, 16);
  start_all("session-end", 8, 16);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(m.home / "sessions")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.push_back(fmt::format("s{:02}.json", i));
  EXPECT_EQ(left, expected) << m.log_text();
  const json record = json::parse(read_file(m.home / "projects.json"));
  std::vector<std::string> agents;
  for (const auto& [path, agent] : record.items()) agents.push_back(agent.get<std::string>());
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"app", "app-2", "notes", "notes-2"})) << record.dump();
}

// With sync on, a session's start brings what another machine pushed before it answers: the same
// project (same folder name and origin) is the same agent there, and its note is in this
// worktree when the agent first reads it.
TEST_F(SessionHooks, SessionStartPullsWhatAnotherMachinePushed) {
  const Machine one = synced_machine("one");
  const Machine two = synced_machine("two", "https://example.com/acme/app");

  reply(one.hook("session-start", "s-1", "SessionStart"));
  write_file(one.worktree("acme-app") / "note.md", "from machine one\n");
  EXPECT_EQ(one.hook("session-end", "s-1", "SessionEnd").out, "");
  ASSERT_TRUE(test::wait_until([&] { return on_remote("note.md"); }, 30s)) << one.log_text();

  const auto start = reply(two.hook("session-start", "s-2", "SessionStart"));
  EXPECT_EQ(read_file(two.worktree("acme-app") / "note.md"), "from machine one\n") << two.log_text();
  const std::string context = start["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_NE(context.find("synced"), std::string::npos) << context;
  EXPECT_EQ(context.find("still being brought up to date"), std::string::npos) << context;
}

// Origin's versions of files both machines changed at once are named at a session's start, so
// that the agent, who knows what its files mean, merges them.
TEST_F(SessionHooks, SessionStartNamesTheConflictCopiesForTheAgentToMerge) {
  const Machine one = synced_machine("one");
  reply(one.hook("session-start", "s-0", "SessionStart"));
  const auto quiet = reply(one.hook("session-start", "s-1", "SessionStart"));
  EXPECT_EQ(quiet["hookSpecificOutput"]["additionalContext"].get<std::string>().find("Another machine"),
            std::string::npos);
  write_file(one.worktree("acme-app") / "notes" / "plan (from two 2027-01-01).md", "two's plan\n");
  const auto start = reply(one.hook("session-start", "s-2", "SessionStart"));
  const std::string context = start["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_NE(context.find("its versions are kept beside yours as notes/plan (from two 2027-01-01).md. Merge what you "
                         "need from them into your files, then delete the copies."),
            std::string::npos)
      << context;
}

// A pull that takes longer than session_pull_seconds does not hold the session's start: the
// agent is told that its memory is still being brought up to date, and the pull goes on
// detached and brings the note.
TEST_F(SessionHooks, APullPastItsBoundGoesOnDetached) {
  const Machine one = synced_machine("one");
  const Machine two = synced_machine("two");
  reply(two.hook("session-start", "s-0", "SessionStart"));  // the worktree made, nothing new yet
  reply(one.hook("session-start", "s-1", "SessionStart"));
  write_file(one.worktree("acme-app") / "note.md", "from machine one\n");
  one.hook("session-end", "s-1", "SessionEnd");
  ASSERT_TRUE(test::wait_until([&] { return on_remote("note.md"); }, 30s));
  two.set_zib({{"session_pull_seconds", 1}});
  test::DelayingGit slow(tmp->path() / "slow");
  const fs::path held = tmp->path() / "fetch-held";
  slow.add_rule("* fetch *", test::DelayingGit::Action::sleep(6).mark(held));

  const auto start = reply(two.hook("session-start", "s-2", "SessionStart"));
  const std::string context = start["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_NE(context.find("still being brought up to date"), std::string::npos) << context;
  EXPECT_TRUE(test::DelayingGit::reached(held));
  EXPECT_FALSE(fs::exists(two.worktree("acme-app") / "note.md"));
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(two.worktree("acme-app") / "note.md"); }, 30s))
      << two.log_text();
}

// A failing remote is told once, in the host's systemMessage, naming the agent and zib status;
// the next prompts and sessions say nothing, and a failure recorded later is told again.
TEST_F(SessionHooks, AFailureIsToldOncePerRecord) {
  const Machine m = synced_machine("one");
  reply(m.hook("session-start", "s-1", "SessionStart"));
  fs::remove_all(remote);
  write_file(m.worktree("acme-app") / "note.md", "note\n");
  // The turn's checkpoint cannot be pushed: the failure is recorded.
  EXPECT_EQ(m.hook("stop", "s-1", "Stop").out, "");
  const auto failures = [&] {
    return json::parse(read_file(m.home / "settings.json"))["sync"]["consecutive_failures"].get<int>();
  };
  ASSERT_TRUE(test::wait_until([&] { return failures() == 1; }, 30s)) << m.log_text();
  const auto told = m.hook("prompt", "s-1", "UserPromptSubmit");
  const json said = reply(told);
  ASSERT_TRUE(said.contains("systemMessage")) << told.out << m.log_text();
  const std::string line = said["systemMessage"].get<std::string>();
  EXPECT_NE(line.find("acme-app"), std::string::npos) << line;
  EXPECT_NE(line.find("zib status"), std::string::npos) << line;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.hook("prompt", "s-1", "UserPromptSubmit").out, "");
  // Nor does the next session of the agent (the host's -p mode starts one per prompt).
  const json other = reply(m.hook("session-start", "s-2", "SessionStart"));
  EXPECT_FALSE(other.contains("systemMessage")) << other.dump();
  EXPECT_EQ(m.hook("prompt", "s-2", "UserPromptSubmit").out, "");

  std::this_thread::sleep_for(1100ms);  // a record of another second
  (void)m.zib({"sync-push", "--agent", "acme-app", "--force"});
  ASSERT_EQ(failures(), 2);
  EXPECT_TRUE(reply(m.hook("prompt", "s-1", "UserPromptSubmit")).contains("systemMessage")) << m.log_text();
}

// A remote that refuses the agent's branch alone is told once per refusal too, naming the
// branch: the store's sync is fine, so nothing else would tell the person.
TEST_F(SessionHooks, ARefusalOfTheAgentsBranchIsToldOncePerRefusal) {
  const Machine m = synced_machine("one");
  reply(m.hook("session-start", "s-1", "SessionStart"));
  const fs::path hook = remote / "hooks" / "pre-receive";
  write_file(hook, "#!/bin/sh\necho 'a-acme-app is read-only here' >&2\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  write_file(m.worktree("acme-app") / "note.md", "note\n");
  EXPECT_EQ(m.hook("stop", "s-1", "Stop").out, "");
  const auto refusals = [&] {
    const json doc = json::parse(read_file(m.home / "settings.json"));
    return doc["zib"].contains("agent_failures")
               ? doc["zib"]["agent_failures"]["acme-app"]["consecutive_failures"].get<int>()
               : 0;
  };
  ASSERT_TRUE(test::wait_until([&] { return refusals() == 1; }, 30s)) << m.log_text();
  const json said = reply(m.hook("prompt", "s-1", "UserPromptSubmit"));
  ASSERT_TRUE(said.contains("systemMessage")) << said.dump() << m.log_text();
  const std::string line = said["systemMessage"].get<std::string>();
  EXPECT_NE(line.find("the remote refuses its branch a-acme-app"), std::string::npos) << line;
  EXPECT_NE(line.find("read-only here"), std::string::npos) << line;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(m.hook("prompt", "s-1", "UserPromptSubmit").out, "");
  EXPECT_EQ(json::parse(read_file(m.home / "settings.json"))["sync"]["consecutive_failures"], 0);

  std::this_thread::sleep_for(1100ms);  // a refusal of another second
  (void)m.zib({"sync-push", "--agent", "acme-app", "--force"});
  ASSERT_EQ(refusals(), 2);
  EXPECT_TRUE(reply(m.hook("prompt", "s-1", "UserPromptSubmit")).contains("systemMessage")) << m.log_text();
}

// A prompt's round pulls the agents of live sessions, with no list from the host.
TEST_F(SessionHooks, APromptsRoundPullsTheLiveSessionsAgent) {
  const Machine one = synced_machine("one");
  const Machine two = synced_machine("two");
  reply(two.hook("session-start", "s-2", "SessionStart"));
  two.set_zib({{"pull_interval_s", 0}});  // the start's pull counts for the interval
  reply(one.hook("session-start", "s-1", "SessionStart"));
  write_file(one.worktree("acme-app") / "later.md", "later\n");
  one.hook("stop", "s-1", "Stop");
  ASSERT_TRUE(test::wait_until([&] { return on_remote("later.md"); }, 30s)) << one.log_text();
  EXPECT_FALSE(fs::exists(two.user / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(two.hook("prompt", "s-2", "UserPromptSubmit").out, "");
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(two.worktree("acme-app") / "later.md"); }, 30s))
      << two.log_text();
}

}  // namespace
}  // namespace dwx
