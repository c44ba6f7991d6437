// The rounds that prompts start, seen from outside: how many times one prompt reaches the
// remote whatever the number of live agents, which agents a round pulls and which it leaves
// alone for the pull interval. Real zib processes, real git, git daemon on loopback.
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
#include "dwx/platform/file_lock.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/text.h"
#include "helpers/git_test_tools.h"
#include "helpers/real_servers.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

constexpr const char* kHookInput = R"({"hook_event_name":"UserPromptSubmit","prompt":"go","cwd":"."})";

class PromptRounds : public ::testing::Test {
 protected:
  std::unique_ptr<platform::TempDir> tmp = test::temp_dir_without_404("dwx-prompts-");
  fs::path user = tmp->path() / "user";
  fs::path home = tmp->path() / "dwx";
  fs::path project = tmp->path() / "project";
  fs::path repos = tmp->path() / "repos";
  fs::path remote = repos / "memory.git";

  void SetUp() override {
    fs::create_directories(user / ".claude");
    fs::create_directories(project);
    git(tmp->path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
    git(project, {"init", "-q", "-b", "main"});
    git(project, {"commit", "-q", "--allow-empty", "-m", "p"});
  }

  platform::Captured zib(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    auto ran = test::run_zib(args, test::clean_zib_environment(user, home, {{"GIT_CONFIG_NOSYSTEM", "1"}}), project,
                             std::move(input));
    EXPECT_FALSE(ran.timed_out) << "zib did not finish";
    return ran;
  }

  void zib_ok(const std::vector<std::string>& args) const {
    auto r = zib(args);
    if (!r.status.success()) throw std::runtime_error(args[0] + " failed: " + r.err + r.out);
  }

  std::string git(const fs::path& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"-c", "user.name=t", "-c", "user.email=t@localhost", "-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    return test::run_program_ok(test::real_git_path().string(), full);
  }

  fs::path worktree(const std::string& id) const { return home / "psyches" / "tracked" / "agents" / id; }
  fs::path sync_log() const { return home / "logs" / "sync.log"; }
  std::string log_text() const { return fs::exists(sync_log()) ? read_file(sync_log()) : std::string("(no log)"); }
  json settings() const { return json::parse(read_file(home / "settings.json")); }

  void write_live(const std::vector<std::string>& ids) const {
    write_file(user / ".claude" / "LIVE_AGENT_IDS.json", json{{"ids", ids}}.dump());
  }

  // Another machine's commit of remote-<id>.md on each agent's branch, pushed at once; a branch
  // the remote does not have yet starts from main.
  void advance_remote(const std::vector<std::string>& ids, const std::string& url) const {
    const fs::path clone = tmp->path() / "elsewhere";
    git(tmp->path(), {"clone", "-q", url, clone.string()});
    std::vector<std::string> push = {"push", "-q", "origin"};
    for (const auto& id : ids) {
      const std::string branch = "a-" + id;
      const bool known = !git(clone, {"branch", "-r", "--list", "origin/" + branch}).empty();
      git(clone, {"checkout", "-q", "-b", branch, known ? "origin/" + branch : "origin/main"});
      write_file(clone / ("remote-" + id + ".md"), "from elsewhere\n");
      git(clone, {"add", "remote-" + id + ".md"});
      git(clone, {"commit", "-q", "-m", "elsewhere"});
      push.push_back(branch);
    }
    git(clone, push);
  }

  // No round holds the round lock (it is taken before a round's first step and let go after
  // its last).
  bool round_over() const {
    const fs::path lock = home / "psyches" / "tracked" / "locks" / "round.lock";
    return platform::FileLock::acquire(lock, platform::FileLock::Wait::No).has_value();
  }
};

// Checkpoints on prompts, on and off, against a bare repository by path. On: one prompt's round
// commits what a live agent wrote without anyone naming a file, and pushes it, so the file is on
// the remote after that one round (a folder that is a repository of its own left out, and said
// in the log); an agent with nothing new gets no commit, and one whose index
// holds unresolved conflicts is skipped and said in the log. Off: the file stays uncommitted and
// nothing of it leaves the machine.
TEST_F(PromptRounds, CheckpointsOnPromptsCommitAndPushWhatLiveAgentsWrote) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "checkpoints on" : "checkpoints off");
    fs::remove_all(home);
    fs::remove_all(remote);
    git(tmp->path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
    zib_ok({"sync", "enable", "--remote", remote.string()});
    zib_ok({"sync", "checkpoints", on ? "on" : "off"});
    for (const char* id : {"alice", "bob", "carol"}) {
      zib_ok({"worktree", "--agent", id});
      write_file(worktree(id) / "base.md", "base\n");
      zib_ok({"commit", "--agent", id, "-m", "base", "base.md"});
    }
    write_file(worktree("alice") / "notes" / "new.md", "written by alice\n");
    // alice, with checkpoints on: a folder that is a repository of its own, which no checkpoint
    // stores.
    if (on) {
      const fs::path research = worktree("alice") / "research";
      fs::create_directories(research);
      git(research, {"init", "-q"});
      write_file(research / "findings.md", "found\n");
      git(research, {"add", "findings.md"});
      git(research, {"commit", "-q", "-m", "findings"});
    }
    // carol: a merge left base.md unresolved.
    std::string entries = "0 0000000000000000000000000000000000000000\tbase.md\n";
    for (int stage = 1; stage <= 3; ++stage) {
      write_file(tmp->path() / "side", "side " + std::to_string(stage) + "\n");
      const std::string blob = trim(git(worktree("carol"), {"hash-object", "-w", (tmp->path() / "side").string()}));
      entries += "100644 " + blob + " " + std::to_string(stage) + "\tbase.md\n";
    }
    platform::Command update;
    update.program = test::real_git_path().string();
    update.args = {"-C", worktree("carol").string(), "update-index", "--index-info"};
    update.input = entries;
    auto updated = platform::run(update, 30s);
    ASSERT_TRUE(updated && updated->status.success()) << (updated ? updated->err : "git did not run");
    write_live({"alice", "bob", "carol"});

    auto hook = zib({"hook-prompt"}, kHookInput);
    EXPECT_EQ(hook.status.code_or(-1), 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return round_over() && log_text().find("pull of agent bob") != std::string::npos; }, 60s))
        << log_text();
    const std::string log = log_text();
    const std::string remote_file = "a-alice:notes/new.md";
    const auto shown = test::git_in_dir(remote, {"--git-dir=.", "show", remote_file});
    if (on) {
      EXPECT_NE(log.find("checkpoint of agent alice: 1 file(s)"), std::string::npos) << log;
      EXPECT_NE(log.find("checkpoint of agent alice: research/ is a git repository of its own: not stored"),
                std::string::npos)
          << log;
      EXPECT_EQ(shown.out, "written by alice\n") << shown.err << log;
      const auto tree = test::git_in_dir(remote, {"--git-dir=.", "ls-tree", "-r", "a-alice"});
      EXPECT_EQ(tree.out.find("research"), std::string::npos) << tree.out;
      EXPECT_EQ(git(worktree("alice"), {"status", "--porcelain"}), "?? research/\n");
      EXPECT_TRUE(trim(git(worktree("alice"), {"log", "-1", "--format=%B"})).ends_with("\nTrigger: pulse"));
      EXPECT_EQ(log.find("checkpoint of agent bob"), std::string::npos) << log;
      EXPECT_NE(log.find("checkpoint of agent carol not made: "), std::string::npos) << log;
      EXPECT_NE(log.find("unresolved conflicts"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("checkpoint of agent"), std::string::npos) << log;
      EXPECT_FALSE(shown.status.success()) << "the file reached the remote with checkpoints off";
      EXPECT_EQ(git(worktree("alice"), {"status", "--porcelain"}), "?? notes/\n");
    }
  }
}

// One prompt with 100 live agents pulls every one of them, in two batches of a listing and a
// fetch each, and one fetch for the worktree it makes (five requests to the remote at most), and
// every agent ends up with its remote
// change: also one whose worktree did not exist yet, while a branch the remote has never had (a
// new agent) fails nothing.
TEST_F(PromptRounds, OnePromptWith100LiveAgentsPullsEveryOneInFourUploadPackRequests) {
  fs::create_directories(repos);
  const fs::path daemon_log = tmp->path() / "daemon.log";
  test::GitDaemon daemon(repos, daemon_log, /*verbose=*/true);
  const std::string url = daemon.url("memory.git");
  zib_ok({"sync", "enable", "--remote", url});
  git(tmp->path(), {"clone", "-q", url, (tmp->path() / "seeding").string()});
  git(tmp->path() / "seeding", {"commit", "-q", "--allow-empty", "-m", "main"});
  git(tmp->path() / "seeding", {"push", "-q", "origin", "HEAD:main"});

  std::vector<std::string> pushed;
  for (int i = 1; i <= 98; ++i) pushed.push_back(fmt::format("agent{:02}", i));
  // Made and pushed by one enable, which syncs the agents that exist.
  zib_ok({"sync", "disable"});
  for (const auto& id : pushed) zib_ok({"worktree", "--agent", id});
  zib_ok({"sync", "enable", "--remote", url});
  zib_ok({"worktree", "--agent", "newbie"});  // nothing committed, nothing on the remote
  std::vector<std::string> advanced = pushed;
  advanced.push_back("elsewhere");  // made on another machine: no worktree here yet
  advance_remote(advanced, url);
  std::vector<std::string> live = advanced;
  live.push_back("newbie");
  ASSERT_EQ(live.size(), 100u);
  write_live(live);

  const auto before = read_file(daemon_log).size();
  auto hook = zib({"hook-prompt"}, kHookInput);
  EXPECT_EQ(hook.status.code_or(-1), 0);
  EXPECT_EQ(hook.out + hook.err, "");
  ASSERT_TRUE(test::wait_until([&] { return round_over() && test::lines_of(log_text()).size() >= live.size(); }, 300s))
      << log_text();

  const std::string served = read_file(daemon_log).substr(before);
  std::size_t requests = 0;
  for (const auto& line : test::lines_of(served)) requests += line.find("Request upload-pack") != std::string::npos;
  // Two batches, a listing and a fetch each. The agent made on another machine gets its
  // worktree here from what its batch fetched: no connection of its own.
  EXPECT_GE(requests, 2u) << served;
  EXPECT_LE(requests, 4u) << "one prompt reached the remote more than twice a batch:\n" << served;
  EXPECT_NE(log_text().find("round pulled 100 of 100 due agent(s)"), std::string::npos) << log_text();
  for (const auto& id : advanced) {
    EXPECT_TRUE(fs::exists(worktree(id) / ("remote-" + id + ".md"))) << id << " was not pulled: " << log_text();
  }
  EXPECT_NE(log_text().find("pull of agent newbie done"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("failed"), std::string::npos) << log_text();
  EXPECT_EQ(settings()["zib"]["background_fetch"]["consecutive_failures"], 0);
}

// Which agents a round pulls: none pulled within the interval (a prompt then starts nothing);
// all with an interval of 0; a foreground pull ignores the interval.
TEST_F(PromptRounds, PullIntervalDecidesWhatPromptsAndRoundsPull) {
  zib_ok({"sync", "enable", "--remote", remote.string()});
  for (const std::string id : {"ann", "bob"}) {
    zib_ok({"worktree", "--agent", id});
    zib_ok({"sync-push", "--agent", id});
  }
  write_live({"ann", "bob"});
  auto pulled = [](const platform::Captured& r, const std::string& id) {
    return r.out.find("pull of agent " + id + " done") != std::string::npos;
  };

  const auto first = zib({"background-round"});
  EXPECT_TRUE(pulled(first, "ann") && pulled(first, "bob")) << first.out << first.err;
  EXPECT_TRUE(settings()["zib"]["last_pulled"].contains("ann")) << settings().dump();
  EXPECT_EQ(settings()["zib"]["pull_interval_s"], 30);

  struct Step {
    const char* what;
    std::vector<std::string> before;  // a command run first, if any
    std::vector<std::string> run;
    bool pulls;
  };
  const std::vector<Step> steps = {
      {"a round within the interval", {}, {"background-round"}, false},
      {"a one-agent round within the interval", {}, {"background-round", "--agent", "ann"}, false},
      {"a foreground pull within the interval", {}, {"sync-pull", "--agent", "ann"}, true},
      {"a round with an interval of 0", {"sync", "interval", "0"}, {"background-round"}, true},
  };
  for (const auto& step : steps) {
    if (!step.before.empty()) zib_ok(step.before);
    const auto r = zib(step.run);
    EXPECT_EQ(r.status.code_or(-1), 0) << step.what << ": " << r.err;
    EXPECT_EQ(pulled(r, "ann"), step.pulls) << step.what << ": " << r.out << r.err;
  }

  // The hooks start no process while every agent they name was pulled within the interval.
  zib_ok({"sync", "interval", "3600"});
  (void)zib({"background-round"});
  for (const std::vector<std::string>& hook :
       {std::vector<std::string>{"hook-prompt"}, std::vector<std::string>{"sync-pull-async", "--agent", "bob"}}) {
    const auto r = zib(hook, std::string(kHookInput));
    EXPECT_EQ(r.status.code_or(-1), 0);
    EXPECT_FALSE(fs::exists(sync_log())) << hook[0] << " started a round: " << log_text();
  }
  EXPECT_EQ(settings()["zib"]["pull_interval_s"], 3600);
  const json status = json::parse(zib({"status", "--json"}).out)["background_rounds"];
  EXPECT_EQ(status["round_wanted"], false) << status.dump();
  EXPECT_EQ(status["pull_interval_s"], 3600) << status.dump();
  EXPECT_TRUE(status["last_pulled"].contains("ann") && status["last_pulled"].contains("bob")) << status.dump();
  EXPECT_NE(zib({"status"}).out.find("pull interval:        3600 s\n"), std::string::npos);
}

// A prompt that finds the round lock free while another prompt's round is on its way (started a
// moment ago, not holding the lock yet) leaves the work to that round. The note of such a round
// is written by the test here, since a real round takes the lock within milliseconds: it counts
// only while its process exists, and no longer than a round waits for the lock.
TEST_F(PromptRounds, APromptLeavesTheWorkToARoundOnItsWayNotedByTheTest) {
  zib_ok({"sync", "enable", "--remote", remote.string()});
  zib_ok({"worktree", "--agent", "ann"});
  zib_ok({"sync-push", "--agent", "ann"});
  zib_ok({"sync", "interval", "0"});
  write_live({"ann"});

  auto program = [](const std::string& name, std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = name;
    cmd.args = std::move(args);
    cmd.stdout_mode = platform::StreamMode::Null;
    cmd.stderr_mode = platform::StreamMode::Null;
    auto started = platform::Process::start(cmd);
    if (!started) throw std::runtime_error("cannot start " + name);
    return std::move(*started);
  };
  auto alive = program("sleep", {"60"});
  auto ended = program("true", {});
  (void)ended.communicate();
  (void)ended.wait();

  struct Row {
    const char* what;
    std::string note;
    bool noted_long_ago;
    bool prompt_starts_a_round;
  };
  const std::vector<Row> rows = {
      {"a round on its way", std::to_string(alive.pid()), false, false},
      {"a round that has ended", std::to_string(ended.pid()), false, true},
      {"a round noted longer ago than a round waits for the lock", std::to_string(alive.pid()), true, true},
      {"a note that names no process", "nobody", false, true},
  };
  const fs::path note = home / "psyches" / "tracked" / "locks" / "round.starting";
  for (const auto& row : rows) {
    fs::remove(sync_log());
    write_file(note, row.note);
    if (row.noted_long_ago) fs::last_write_time(note, fs::file_time_type::clock::now() - 10s);
    const std::string settings_before = read_file(home / "settings.json");
    const auto r = zib({"hook-prompt"}, std::string(kHookInput));
    EXPECT_EQ(r.status.code_or(-1), 0) << row.what;
    EXPECT_EQ(r.out + r.err, "") << row.what;
    if (row.prompt_starts_a_round) {
      // The round's lines reach the log when it exits, after it let go of the lock.
      EXPECT_TRUE(test::wait_until(
          [&] {
            return round_over() && !fs::exists(note) && log_text().find("pull of agent ann done") != std::string::npos;
          },
          30s))
          << row.what << ": no round ran: " << log_text();
    } else {
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(fs::exists(sync_log())) << row.what << ": a round ran: " << log_text();
      EXPECT_EQ(read_file(home / "settings.json"), settings_before) << row.what << ": the prompt wrote the settings";
      EXPECT_TRUE(fs::exists(note)) << row.what;
    }
  }
  alive.terminate();
  (void)alive.wait();
}

}  // namespace
}  // namespace dwx
