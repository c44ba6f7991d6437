// Races between zib processes of one home: overlapping pulls of different agents, a commit
// while a pull waits on the remote, a commit that must not wait for itself,
// and the state all agents share: the settings file, the first set-up of the seed, the list of
// worktrees, a migration cut short. A fake git first on PATH (helpers/race_git.h) holds chosen git commands back, or
// makes one fail, so that the processes meet at the step each row is about; everything else is
// real: zib processes with a clean environment, a fresh home, a fresh user home, real git and
// a local bare remote.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/env.h"
#include "dwx/platform/file_lock.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/text.h"
#include "helpers/race_git.h"
#include "helpers/race_home.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::DelayingGit;
using test::read_file;
using test::write_file;
using Action = DelayingGit::Action;

using test::BackgroundZib;
using test::joined;
using test::kLimit;
using test::lines_of;
using test::RaceHome;
using test::wait_until;

std::string notes_of(const std::string& id) { return "notes of " + id + " not committed yet\n"; }

// Each agent's worktree holds its own uncommitted notes with their content and nobody else's.
void expect_only_own_notes(const RaceHome& h, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    EXPECT_EQ(h.in_worktree(id, id + "-notes.md"), notes_of(id)) << "agent " << id << " lost its notes";
    for (const auto& other : ids) {
      if (other == id) continue;
      EXPECT_FALSE(h.in_worktree(id, other + "-notes.md").has_value())
          << "agent " << other << "'s notes ended up in " << id << "'s worktree";
    }
  }
}

// Two pulls of different agents, each with uncommitted work, overlap: bb works out and starts
// its move while aa's move waits, and aa's move ends while bb's waits.
void overlapping_pulls_of_two_agents(RaceHome& h) {
  const std::vector<std::string> ids = {"aa", "bb"};
  h.enable_sync();
  for (const auto& id : ids) {
    h.add_agent(id);
    h.advance_remote(id);
    h.put(id, id + "-notes.md", notes_of(id));
  }
  h.fake_git.add_rule("*/agents/aa *read-tree -m -u *", Action::sleep(2));
  h.fake_git.add_rule("*/agents/bb *read-tree -m -u *", Action::sleep(4));

  auto aa = h.start({"sync-pull", "--agent", "aa"});
  std::this_thread::sleep_for(700ms);
  auto bb = h.start({"sync-pull", "--agent", "bb"});
  EXPECT_EQ(aa->finish().status.code_or(-1), 0) << aa->report();
  EXPECT_EQ(bb->finish().status.code_or(-1), 0) << bb->report();

  expect_only_own_notes(h, ids);
  for (const auto& id : ids) {
    EXPECT_TRUE(h.in_worktree(id, "remote-" + id + ".md").has_value()) << id << " was not rebased";
  }
  EXPECT_EQ(h.stash_entries(), "");
}

// One prompt hook starts a background pull for each of eight live agents at once.
void eight_agents_pulled_at_once_by_one_hook(RaceHome& h) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 8; ++i) ids.push_back("hook" + std::to_string(i));
  h.enable_sync();
  json live = {{"ids", json::array()}};
  for (const auto& id : ids) {
    h.add_agent(id);
    h.advance_remote(id);
    h.put(id, id + "-notes.md", notes_of(id));
    live["ids"].push_back(id);
  }
  write_file(h.user / ".claude" / "LIVE_AGENT_IDS.json", live.dump());
  // Every move of a worktree waits a little: the pulls of the eight meet in the middle.
  h.fake_git.add_rule("* read-tree -m -u *", Action::sleep(0.5));

  const auto hook = h.zib({"hook-prompt"}, "{}");
  ASSERT_EQ(hook.status.code_or(-1), 0) << hook.err;

  const fs::path log = h.home / "logs" / "sync.log";
  const std::regex outcome("pull of agent \\S+ (done|skipped|failed)");
  auto outcomes = [&] {
    std::error_code ec;
    if (!fs::is_regular_file(log, ec)) return std::size_t{0};
    std::size_t n = 0;
    for (const auto& line : lines_of(read_file(log))) {
      if (std::regex_search(line, outcome)) ++n;
    }
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return outcomes() >= ids.size(); }, 90s))
      << "the background pulls did not all report; sync.log: "
      << (fs::exists(log) ? read_file(log) : std::string("(none)"));

  expect_only_own_notes(h, ids);
  EXPECT_EQ(h.stash_entries(), "") << "sync.log: " << read_file(log);
}

// A commit of the agent while its pull waits on a remote that does not answer: the commit
// must not wait for the network.
void commit_while_a_pull_waits_on_a_hung_remote(RaceHome& h) {
  const std::string id = "ee";
  h.enable_sync();
  h.add_agent(id);
  const auto marker = h.marker("fetch");
  h.fake_git.add_rule("* fetch origin a-ee*", Action::sleep(25).mark(marker));

  auto pull = h.start({"sync-pull", "--agent", id});
  ASSERT_TRUE(h.reached(marker, *pull, 20s)) << "the pull never reached its fetch: " << pull->report();
  h.put(id, "new.md", "written while the remote hangs\n");
  auto commit = h.start({"commit", "--agent", id, "-m", "hung", "new.md"});
  const bool landed = wait_until([&] { return h.on_branch(h.seed(), "a-" + id, "new.md").has_value(); }, 3s);

  // Nothing here may wait for the hung fetches to run out: zib first, then the wrappers.
  commit->kill();
  pull->kill();
  (void)commit->finish();
  (void)pull->finish();
  h.fake_git.kill_reached(marker);
  EXPECT_TRUE(landed) << "the commit was not on a-" << id << " within 3 s: " << commit->report();
}

// A commit while a pull of the same agent holds its remote lock (its fetch held back): the commit
// is made at once and leaves its push to the holder, which pushes it before it lets go.
void commit_while_a_pull_holds_the_agents_remote_lock(RaceHome& h) {
  const std::string id = "eh";
  h.enable_sync();
  h.add_agent(id);
  const auto marker = h.marker("fetch");
  h.fake_git.add_rule("* fetch origin a-eh*", Action::sleep(3).mark(marker));

  auto pull = h.start({"sync-pull", "--agent", id});
  ASSERT_TRUE(h.reached(marker, *pull, 20s)) << "the pull never reached its fetch: " << pull->report();
  h.put(id, "new.md", "written while the pull talks to the remote\n");
  const auto commit = h.zib({"commit", "--agent", id, "-m", "during the pull", "new.md"});
  EXPECT_EQ(commit.status.code_or(-1), 0) << commit.err;
  EXPECT_FALSE(h.on_branch(h.remote, "a-" + id, "new.md").has_value()) << "pushed past the holder of the lock";
  const auto pulled = pull->finish();
  EXPECT_EQ(pulled.status.code_or(-1), 0) << pull->report();
  EXPECT_EQ(h.on_branch(h.remote, "a-" + id, "new.md"), "written while the pull talks to the remote\n"s)
      << "the holder let go without the commit's push: " << pull->report();
  EXPECT_FALSE(fs::exists(h.home / "psyches" / "tracked" / "locks" / ("a-" + id + ".push-wanted")));
}

// A commit with sync on whose bootstrap migrates a legacy flat-layout file of the same agent:
// the migration commits in the middle of the payload commit, which must not wait for itself.
void commit_with_legacy_files_and_sync_on(RaceHome& h) {
  const std::string id = "gg";
  h.zib_ok({"worktree", "--agent", id});
  h.enable_sync();
  h.put(id, "new.md", "new\n");
  write_file(h.home / "psyches" / "tracked" / (id + ".md"), "legacy\n");

  const auto r = h.zib({"commit", "--agent", id, "-m", "m", "new.md"}, std::nullopt, 20s);
  EXPECT_FALSE(r.timed_out) << "the commit waited for itself";
  EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_EQ(h.on_branch(h.seed(), "a-" + id, "live_context.md"), "legacy\n"s);
  EXPECT_EQ(h.on_branch(h.seed(), "a-" + id, "new.md"), "new\n"s);
}

// ---- Shared state of the home ---------------------------------------------------------------

// A round records a missing remote while the user switches sync off: the user's choice stays,
// and the round's outcome is kept too. A user's change waits for another process's change of
// the settings instead of overwriting it.
void sync_disable_while_a_round_records_a_failure(RaceHome& h) {
  const std::string id = "sd";
  h.enable_sync();
  h.add_agent(id);
  const auto marker = h.marker("push");
  h.fake_git.add_rule("* push *origin a-sd *",
                      Action::fail("remote: Repository not found.\nfatal: repository not found").after(2).mark(marker));
  h.put(id, "new.md", "new\n");
  auto commit = h.start({"commit", "--agent", id, "-m", "m", "new.md"});
  ASSERT_TRUE(h.reached(marker, *commit, 20s)) << "the commit's push never started: " << commit->report();
  const auto off = h.zib({"sync", "disable"});
  EXPECT_EQ(off.status.code_or(-1), 0) << off.err;
  EXPECT_EQ(commit->finish().status.code_or(-1), 0) << commit->report();
  const json sync = h.settings().at("sync");
  EXPECT_EQ(sync.at("state"), "declined") << "a round undid the user's 'sync disable': " << sync.dump();
  EXPECT_EQ(sync.at("last_failure_reason"), "remote-404") << "the round's outcome was lost: " << sync.dump();

  h.fake_git.clear_rules();
  {
    test::LockHeldElsewhere held(h.home / "settings.json.lock");
    auto on = h.start({"sync", "enable", "--remote", h.remote.string()});
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(on->ended()) << "sync enable did not wait for the settings lock: " << on->report();
    held.release_now();
    EXPECT_EQ(on->finish().status.code_or(-1), 0) << on->report();
  }
  EXPECT_EQ(h.settings().at("sync").at("state"), "enabled");
}

// The user points sync at another remote while a round is told by the old one that it is missing:
// the new remote starts clean, neither failing nor backing off for what the old one said.
void sync_enable_of_another_remote_while_a_round_records(RaceHome& h) {
  const std::string id = "se";
  h.enable_sync();
  h.add_agent(id);
  const fs::path second = h.tmp.path() / "second.git";
  h.git(h.tmp.path(), {"init", "-q", "--bare", "-b", "main", second.string()});
  const auto marker = h.marker("push");
  h.fake_git.add_rule(
      "* push *origin a-se *",
      Action::fail("remote: Repository not found.\nfatal: repository not found").after(2).mark(marker).once());
  h.put(id, "new.md", "new\n");
  auto commit = h.start({"commit", "--agent", id, "-m", "m", "new.md"});
  ASSERT_TRUE(h.reached(marker, *commit, 20s)) << "the commit's push never started: " << commit->report();
  const auto moved = h.zib({"sync", "enable", "--remote", second.string()});
  EXPECT_EQ(moved.status.code_or(-1), 0) << moved.err;
  EXPECT_EQ(commit->finish().status.code_or(-1), 0) << commit->report();
  const json sync = h.settings().at("sync");
  EXPECT_EQ(sync.at("state"), "enabled") << "the old remote's answer switched the new one off: " << sync.dump();
  EXPECT_EQ(sync.at("remote_url"), second.string());
  EXPECT_TRUE(sync.at("last_failure_reason").is_null()) << sync.dump();
}

// Reading the kept record fails (injected): a restore must say so and fail, not report that
// there is nothing to restore.
void injected_failure_reading_the_kept_record(RaceHome& h) {
  h.zib_ok({"worktree", "--agent", "kr"});
  h.fake_git.add_rule("* for-each-ref *refs/dwx/kept/*", Action::fail());
  const auto r = h.zib({"restore", "--agent", "kr"});
  EXPECT_EQ(r.status.code_or(-1), 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("zib: restore of agent kr failed: fatal: injected failure")) << r.err;
}

// The seed as a finished first bootstrap leaves it, and the agent's branch on its main.
void expect_seed_set_up(const RaceHome& h, const std::vector<std::string>& agents) {
  EXPECT_EQ(h.git(h.seed(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(h.git(h.seed(), {"log", "--format=%T %s", "main"}),
            "4b825dc642cb6eb9a060e54bf8d69288fbee4904 init: tracked seed");
  EXPECT_EQ(h.git(h.seed(), {"config", "gc.worktreePruneExpire"}), "never");
  EXPECT_EQ(h.git(h.seed(), {"config", "core.autocrlf"}), "false");
  EXPECT_EQ(h.git(h.seed(), {"config", "core.eol"}), "lf");
  for (const auto& id : agents) {
    EXPECT_EQ(h.git(h.seed(), {"rev-parse", "a-" + id}), h.git(h.seed(), {"rev-parse", "main"})) << id;
    EXPECT_TRUE(fs::exists(h.worktree(id) / ".git")) << id;
  }
  // A step cut short may leave an object nothing points to (the seed commit made before a
  // failed update-ref): dangling, harmless, and not what is checked here.
  const auto fsck = h.git_run(h.seed(), {"fsck", "--full", "--strict", "--no-progress", "--no-dangling"});
  EXPECT_TRUE(fsck.status.success()) << fsck.err;
  EXPECT_EQ(fsck.out + fsck.err, "");
}

// Eight first uses of a fresh home at once, every step of the set-up slowed so they all meet.
void eight_first_uses_of_a_fresh_home(RaceHome& h) {
  h.fake_git.add_rule("* init --bare *", Action::sleep(0.3));
  h.fake_git.add_rule("* config *", Action::sleep(0.1));
  std::vector<std::string> ids;
  std::vector<std::unique_ptr<BackgroundZib>> uses;
  for (int i = 1; i <= 8; ++i) {
    ids.push_back("first" + std::to_string(i));
    uses.push_back(h.start({"worktree", "--agent", ids.back()}));
  }
  for (std::size_t i = 0; i < uses.size(); ++i) {
    const auto& r = uses[i]->finish();
    EXPECT_EQ(r.status.code_or(-1), 0) << uses[i]->report();
    EXPECT_EQ(r.out, h.worktree(ids[i]).string() + "\n");
  }
  expect_seed_set_up(h, ids);
}

// A first use cut short at one step of the set-up (a git that fails there once, as a step over
// its limit or a killed process would leave it); the next use finishes the seed.
void bootstrap_cut_short_then_resumed(RaceHome& h, const std::string& step) {
  h.fake_git.add_rule(step, Action::fail().once());
  const auto first = h.zib({"worktree", "--agent", "bs"});
  EXPECT_EQ(first.status.code_or(-1), 1) << "the injected failure did not stop the first use: " << first.out;
  h.fake_git.clear_rules();
  const auto second = h.zib({"worktree", "--agent", "bs"});
  EXPECT_EQ(second.status.code_or(-1), 0) << second.err;
  expect_seed_set_up(h, {"bs"});
}

// A new agent's worktree is added while another agent's fetch runs: the add waits for the
// fetch, which checks what it received against every worktree's head.
void worktree_add_during_another_agents_fetch(RaceHome& h) {
  h.enable_sync();
  h.add_agent("fa");
  h.advance_remote("fa");
  const auto marker = h.marker("fetch");
  h.fake_git.add_rule("* fetch origin a-fa*", Action::sleep(3).mark(marker));
  auto pull = h.start({"sync-pull", "--agent", "fa"});
  ASSERT_TRUE(h.reached(marker, *pull, 20s)) << "the pull never reached its fetch: " << pull->report();
  std::istringstream marked(read_file(marker));
  pid_t fetch = 0;
  marked >> fetch;  // the wrapper, which becomes the real fetch when its wait is over

  const auto added = h.zib({"worktree", "--agent", "fb"});
  const bool fetch_running = fetch > 0 && ::kill(fetch, 0) == 0;
  EXPECT_EQ(added.status.code_or(-1), 0) << added.err;
  EXPECT_FALSE(fetch_running) << "the worktree was added while another agent's fetch ran";
  EXPECT_EQ(pull->finish().status.code_or(-1), 0) << pull->report();
  EXPECT_TRUE(h.in_worktree("fa", "remote-fa.md").has_value());
}

// A migration killed between moving a legacy agent's files and committing them; the next call
// commits exactly those files, and nothing else the agent has staged meanwhile.
void migration_killed_between_moves_and_commit(RaceHome& h) {
  h.zib_ok({"worktree", "--agent", "host"});
  write_file(h.home / "psyches" / "tracked" / "mg.md", "legacy\n");
  const auto marker = h.marker("migration-commit");
  h.fake_git.add_rule("* commit --allow-empty-message -m migrate: mg *", Action::sleep(20).mark(marker));
  auto run = h.start({"worktree", "--agent", "host"});
  ASSERT_TRUE(h.reached(marker, *run, 20s)) << "the migration never reached its commit: " << run->report();
  run->kill();
  (void)run->finish();
  h.fake_git.kill_reached(marker);
  h.fake_git.clear_rules();
  ASSERT_EQ(h.in_worktree("mg", "live_context.md"), "legacy\n"s) << "the kill came before the move";
  ASSERT_FALSE(h.on_branch(h.seed(), "a-mg", "live_context.md").has_value()) << "the kill came after the commit";

  h.put("mg", "mine.md", "staged by the agent\n");
  h.git(h.worktree("mg"), {"add", "mine.md"});
  h.zib_ok({"worktree", "--agent", "host"});
  EXPECT_EQ(h.on_branch(h.seed(), "a-mg", "live_context.md"), "legacy\n"s) << "the moved files were never committed";
  EXPECT_FALSE(h.on_branch(h.seed(), "a-mg", "mine.md").has_value()) << "the migration committed the agent's own file";
  EXPECT_FALSE(fs::exists(h.home / "psyches" / "tracked" / "migrating")) << "the migration marker was left";
}

// ---- Background rounds that prompts start ---------------------------------------------

constexpr const char* kHookInput = R"({"hook_event_name":"UserPromptSubmit","prompt":"go","cwd":"."})";
// The round's one fetch for all due agents.
constexpr const char* kRoundFetch = "* fetch --no-write-fetch-head --stdin origin*";

void write_live(const RaceHome& h, const std::vector<std::string>& ids) {
  json live = {{"ids", json::array()}};
  for (const auto& id : ids) live["ids"].push_back(id);
  write_file(h.user / ".claude" / "LIVE_AGENT_IDS.json", live.dump());
}

// A file of /proc, read with the system calls: a process that ends while it is read makes the
// read fail (ESRCH), which a file stream would throw for.
std::string read_proc_file(const fs::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The background rounds of this home that are running: processes whose command line names the
// round and whose environment names this home.
std::vector<pid_t> round_processes(const RaceHome& h) {
  std::vector<pid_t> found;
  const std::string home_var = "DWX_HOME=" + h.home.string() + '\0';
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = read_proc_file(it->path() / "cmdline");
    const std::string env = read_proc_file(it->path() / "environ");
    if (cmd.find("background-round") == std::string::npos || env.find(home_var) == std::string::npos) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// No round of this home runs, and none holds the round lock.
bool quiet(const RaceHome& h) {
  if (!round_processes(h).empty()) return false;
  auto lock = platform::FileLock::acquire(h.home / "psyches" / "tracked" / "locks" / "round.lock",
                                          platform::FileLock::Wait::No);
  return lock.has_value();
}

// The mark a prompt leaves for one more pass of the running round.
bool round_marked(const RaceHome& h) { return fs::exists(h.home / "psyches" / "tracked" / "locks" / "round.wanted"); }

// The round process has the settings lock's file open and no agent's lock: past its pulls, it is
// at, or waiting for, the settings lock.
bool at_settings_lock_after_its_pulls(const RaceHome& h, pid_t pid) {
  std::error_code ec;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  bool settings = false;
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (target == h.home / "settings.json.lock") settings = true;
    const std::string name = target.filename().string();
    if (target.parent_path().filename() == "locks" && name.starts_with("a-") && name.ends_with(".lock") &&
        !name.ends_with(".remote.lock")) {
      return false;
    }
  }
  return settings;
}

std::string sync_log(const RaceHome& h) {
  const fs::path log = h.home / "logs" / "sync.log";
  return fs::exists(log) ? read_file(log) : std::string("(no sync log)");
}

// A prompt that comes while a round runs starts no second process: it marks one more pass,
// which pulls the agent that became live meanwhile.
// Sync on, each agent with a commit from another machine, the first of them live; a prompt starts
// the round, whose fetch is held for `seconds` (once), and the row goes on once it is there.
void round_held_at_its_fetch(RaceHome& h, const std::vector<std::string>& ids, double seconds) {
  h.enable_sync();
  for (const auto& id : ids) {
    h.add_agent(id);
    h.advance_remote(id);
  }
  write_live(h, {ids.front()});
  const auto marker = h.marker("round-fetch");
  h.fake_git.add_rule(kRoundFetch, Action::sleep(seconds).mark(marker).once());
  const auto first = h.zib({"hook-prompt"}, kHookInput);
  ASSERT_EQ(first.status.code_or(-1), 0) << first.err;
  ASSERT_TRUE(DelayingGit::wait_reached(marker, 20s, [] { return false; })) << "no round reached its fetch";
}

// A detached round's lines reach the sync log as it says them, each in one write: held at the
// second agent's move, the round has logged the first agent's pull already. A buffer written
// when full would hold it back, lose it to a kill, and cut it into other processes' lines.
void a_rounds_lines_reach_the_log_as_it_says_them(RaceHome& h) {
  h.enable_sync();
  for (const std::string id : {"la", "lb"}) {
    h.add_agent(id);
    h.advance_remote(id);
  }
  write_live(h, {"la", "lb"});
  const auto marker = h.marker("lb-move");
  h.fake_git.add_rule("*/agents/lb update-ref -m pull *", Action::sleep(5).mark(marker).once());
  const auto prompt = h.zib({"hook-prompt"}, kHookInput);
  ASSERT_EQ(prompt.status.code_or(-1), 0) << prompt.err;
  ASSERT_TRUE(DelayingGit::wait_reached(marker, 30s, [] { return false; })) << "no round reached lb's move: " << sync_log(h);
  EXPECT_NE(sync_log(h).find("pull of agent la done"), std::string::npos)
      << "the round held back a line it had said: " << sync_log(h);
  ASSERT_TRUE(wait_until([&] { return quiet(h); }, 60s)) << sync_log(h);
  EXPECT_NE(sync_log(h).find("pull of agent lb done"), std::string::npos) << sync_log(h);
}

void prompt_while_a_round_runs_marks_one_more_pass(RaceHome& h) {
  round_held_at_its_fetch(h, {"wa", "wb"}, 3);
  if (::testing::Test::HasFatalFailure()) return;

  write_live(h, {"wa", "wb"});
  const auto second = h.zib({"hook-prompt"}, kHookInput);
  EXPECT_EQ(second.status.code_or(-1), 0);
  EXPECT_EQ(second.out + second.err, "");
  EXPECT_TRUE(round_marked(h)) << "the prompt did not mark one more round";
  EXPECT_EQ(round_processes(h).size(), 1u) << "a second round process was started";

  ASSERT_TRUE(wait_until([&] { return quiet(h); }, 60s)) << sync_log(h);
  EXPECT_TRUE(h.in_worktree("wa", "remote-wa.md").has_value()) << sync_log(h);
  EXPECT_TRUE(h.in_worktree("wb", "remote-wb.md").has_value()) << "the second pass never came: " << sync_log(h);
  EXPECT_FALSE(round_marked(h)) << "the pass that the mark brought left it";
  EXPECT_FALSE(h.settings()["zib"].contains("round_wanted")) << h.settings().dump();
  EXPECT_EQ(sync_log(h).find("another background round is running"), std::string::npos) << sync_log(h);
}

// The round's last look at the mark comes before it writes when it pulled (under the settings
// lock) and lets go of the round after that. Held there by the test, which holds the settings
// lock, the round has found no mark; a prompt that comes now marks one, finds the round still
// held and ends. Once let go, the round looks again, takes the round back and passes for it.
void prompt_marking_after_the_rounds_last_look(RaceHome& h) {
  round_held_at_its_fetch(h, {"xa", "xb"}, 1);
  if (::testing::Test::HasFatalFailure()) return;
  std::unique_ptr<BackgroundZib> prompt;
  {
    auto held = platform::FileLock::acquire(h.home / "settings.json.lock", platform::FileLock::Wait::Yes, 5000ms);
    ASSERT_TRUE(held.has_value()) << "the test could not take the settings lock";
    const auto rounds = round_processes(h);
    ASSERT_EQ(rounds.size(), 1u);
    ASSERT_TRUE(wait_until([&] { return at_settings_lock_after_its_pulls(h, rounds.front()); }, 30s))
        << "the round never came to the settings lock: " << sync_log(h);
    write_live(h, {"xa", "xb"});
    prompt = h.start({"hook-prompt"});
    EXPECT_TRUE(wait_until([&] { return prompt->ended(); }, 10s)) << "the prompt waited for the settings lock";
    EXPECT_TRUE(round_marked(h)) << "the prompt did not mark one more pass";
    EXPECT_EQ(round_processes(h).size(), 1u) << "the prompt started a round of its own";
  }
  EXPECT_EQ(prompt->finish().status.code_or(-1), 0) << prompt->report();
  ASSERT_TRUE(wait_until([&] { return quiet(h) && h.in_worktree("xb", "remote-xb.md").has_value(); }, 60s))
      << "the agent that became live was never pulled: " << sync_log(h);
  EXPECT_TRUE(h.in_worktree("xa", "remote-xa.md").has_value()) << sync_log(h);
  EXPECT_FALSE(round_marked(h)) << sync_log(h);
}

// A prompt that comes before the round's first pass (held back here by the test, which holds
// the round lock as the prompt that starts a round does) asks nothing of the round: it writes no
// settings and starts nothing, and the pass, which reads the live agents after it, pulls the
// agent that became live with that prompt.
void prompt_before_the_first_pass_marks_nothing(RaceHome& h) {
  h.enable_sync();
  for (const std::string id : {"va", "vb"}) {
    h.add_agent(id);
    h.advance_remote(id);
  }
  write_live(h, {"va"});
  std::unique_ptr<BackgroundZib> round;
  {
    auto held = platform::FileLock::acquire(h.home / "psyches" / "tracked" / "locks" / "round.lock",
                                            platform::FileLock::Wait::Yes, 5000ms);
    ASSERT_TRUE(held.has_value()) << "the test could not take the round lock";
    round = h.start({"background-round"});
    write_live(h, {"va", "vb"});
    const std::string settings_before = read_file(h.home / "settings.json");
    const auto prompt = h.zib({"hook-prompt"}, kHookInput);
    EXPECT_EQ(prompt.status.code_or(-1), 0);
    EXPECT_EQ(prompt.out + prompt.err, "");
    EXPECT_EQ(read_file(h.home / "settings.json"), settings_before) << "the prompt wrote the settings";
    EXPECT_FALSE(round_marked(h)) << "the prompt marked a pass";
    EXPECT_EQ(round_processes(h).size(), 1u) << "the prompt started a round of its own";
  }
  const auto& ran = round->finish();
  EXPECT_EQ(ran.status.code_or(-1), 0) << round->report();
  EXPECT_NE(ran.out.find("pull of agent vb done"), std::string::npos) << ran.out << ran.err;
  EXPECT_TRUE(h.in_worktree("va", "remote-va.md").has_value()) << ran.out;
  EXPECT_TRUE(h.in_worktree("vb", "remote-vb.md").has_value()) << ran.out;
  EXPECT_FALSE(round_marked(h));
}

// A prompt during a pass marks one more without the settings lock, which the test holds here (as
// a round or another command writing the settings would): it ends at once, and the mark brings
// the pass it wanted.
void a_prompt_marks_without_waiting_for_the_settings(RaceHome& h) {
  round_held_at_its_fetch(h, {"ua", "ub"}, 4);
  if (::testing::Test::HasFatalFailure()) return;
  std::unique_ptr<BackgroundZib> prompt;
  {
    auto held = platform::FileLock::acquire(h.home / "settings.json.lock", platform::FileLock::Wait::Yes, 5000ms);
    ASSERT_TRUE(held.has_value()) << "the test could not take the settings lock";
    write_live(h, {"ua", "ub"});
    const std::string settings_before = read_file(h.home / "settings.json");
    prompt = h.start({"hook-prompt"});
    EXPECT_TRUE(wait_until([&] { return prompt->ended(); }, 2s)) << "the prompt waited for the settings lock";
    EXPECT_TRUE(round_marked(h)) << "the prompt did not mark one more pass";
    EXPECT_EQ(read_file(h.home / "settings.json"), settings_before) << "the prompt wrote the settings";
  }
  EXPECT_EQ(prompt->finish().status.code_or(-1), 0) << prompt->report();
  ASSERT_TRUE(wait_until([&] { return quiet(h) && h.in_worktree("ub", "remote-ub.md").has_value(); }, 60s))
      << "the marked pass never came: " << sync_log(h);
  EXPECT_FALSE(round_marked(h));
}

// The pass lock held elsewhere when the round begins (by the test here, standing for a round that
// is still ending) and let go during the round's pass: a prompt that comes then finds no pass
// begun and marks nothing, so the round passes once more on its own and pulls that prompt's agent.
void pass_lock_let_go_during_a_pass_brings_one_more(RaceHome& h) {
  const fs::path locks = h.home / "psyches" / "tracked" / "locks";
  fs::create_directories(locks);
  auto taken = platform::FileLock::acquire(locks / "round.pass.lock", platform::FileLock::Wait::Yes, 5000ms);
  ASSERT_TRUE(taken.has_value()) << "the test could not take the pass lock";
  std::optional<platform::FileLock> held(std::move(*taken));
  round_held_at_its_fetch(h, {"ta", "tb"}, 3);
  if (::testing::Test::HasFatalFailure()) return;
  held.reset();
  write_live(h, {"ta", "tb"});
  const std::string settings_before = read_file(h.home / "settings.json");
  const auto prompt = h.zib({"hook-prompt"}, kHookInput);
  EXPECT_EQ(prompt.status.code_or(-1), 0);
  EXPECT_EQ(read_file(h.home / "settings.json"), settings_before) << "the prompt wrote the settings";
  EXPECT_FALSE(round_marked(h)) << "the prompt marked a pass";
  ASSERT_TRUE(wait_until([&] { return quiet(h); }, 60s)) << sync_log(h);
  EXPECT_TRUE(h.in_worktree("ta", "remote-ta.md").has_value()) << sync_log(h);
  EXPECT_TRUE(h.in_worktree("tb", "remote-tb.md").has_value()) << "no pass came for the prompt: " << sync_log(h);
}

// A hook's pull of one agent while the round of the live agents talks to the remote for it: the
// one-agent round skips (one talk with the remote per agent at a time), and the round pulls it.
void one_agent_round_during_the_round_of_the_live_agents(RaceHome& h) {
  round_held_at_its_fetch(h, {"ya"}, 3);
  if (::testing::Test::HasFatalFailure()) return;
  const auto single = h.zib({"background-round", "--agent", "ya"});
  EXPECT_EQ(single.status.code_or(-1), 0);
  EXPECT_NE(single.out.find("pull of agent ya skipped: another sync of this agent is running"), std::string::npos)
      << single.out << single.err;
  ASSERT_TRUE(wait_until([&] { return quiet(h); }, 60s)) << sync_log(h);
  EXPECT_TRUE(h.in_worktree("ya", "remote-ya.md").has_value()) << sync_log(h);
  EXPECT_TRUE(h.settings()["zib"]["last_pulled"].contains("ya")) << h.settings().dump();
}

// Twenty prompts at once with 32 live agents, each with uncommitted notes and a commit from
// another machine: every hook returns silently, no work is lost or crossed, and once the rounds
// are over nothing is left running, stashed or kept.
void prompt_storm_with_32_live_agents(RaceHome& h) {
  h.enable_sync();
  std::vector<std::string> ids;
  for (int i = 1; i <= 32; ++i) ids.push_back(fmt::format("s{:02}", i));
  for (const auto& id : ids) h.add_agent(id);
  // Another machine's commit on every branch, pushed at once.
  const fs::path clone = h.tmp.path() / "elsewhere";
  h.git(h.tmp.path(), {"clone", "-q", h.remote.string(), clone.string()});
  std::vector<std::string> push = {"push", "-q", "origin"};
  for (const auto& id : ids) {
    h.git(clone, {"checkout", "-q", "-b", "a-" + id, "origin/a-" + id});
    write_file(clone / ("remote-" + id + ".md"), "from elsewhere\n");
    h.git(clone, {"add", "remote-" + id + ".md"});
    h.git(clone, {"commit", "-q", "-m", "elsewhere"});
    push.push_back("a-" + id);
  }
  h.git(clone, push);
  for (const auto& id : ids) h.put(id, id + "-notes.md", notes_of(id));
  write_live(h, ids);

  std::vector<platform::Captured> hooks(20);
  std::vector<std::thread> prompts;
  for (auto& result : hooks) prompts.emplace_back([&h, &result] { result = h.zib({"hook-prompt"}, kHookInput); });
  for (auto& t : prompts) t.join();
  for (const auto& r : hooks) {
    EXPECT_EQ(r.status.code_or(-1), 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  ASSERT_TRUE(wait_until([&] { return quiet(h); }, 120s)) << "the rounds never ended: " << sync_log(h);
  expect_only_own_notes(h, ids);
  for (const auto& id : ids) {
    EXPECT_TRUE(h.in_worktree(id, "remote-" + id + ".md").has_value()) << id << " was not pulled: " << sync_log(h);
  }
  EXPECT_EQ(h.stash_entries(), "");
  EXPECT_EQ(h.kept_refs(), "");
  EXPECT_FALSE(round_marked(h)) << "a mark was left with no round to see it";
}

struct RaceRow {
  std::string name;
  std::function<void(RaceHome&)> run;
};

// gtest shows a failing row's parameter with this, not as bytes.
void PrintTo(const RaceRow& row, std::ostream* out) { *out << row.name; }

std::vector<RaceRow> race_rows();

const std::vector<RaceRow> kRows = race_rows();

std::vector<RaceRow> race_rows() {
  std::vector<RaceRow> rows = {
      {"OverlappingPullsOfTwoAgents", overlapping_pulls_of_two_agents},
      {"EightAgentsPulledAtOnceByOneHook", eight_agents_pulled_at_once_by_one_hook},
      {"CommitWhileAPullWaitsOnAHungRemote", commit_while_a_pull_waits_on_a_hung_remote},
      {"CommitWhileAPullHoldsTheAgentsRemoteLock", commit_while_a_pull_holds_the_agents_remote_lock},
      {"CommitWithLegacyFilesAndSyncOn", commit_with_legacy_files_and_sync_on},
      {"SyncDisableWhileARoundRecordsAFailure", sync_disable_while_a_round_records_a_failure},
      {"SyncEnableOfAnotherRemoteWhileARoundRecords", sync_enable_of_another_remote_while_a_round_records},
      {"InjectedFailureReadingTheKeptRecordFailsTheRestore", injected_failure_reading_the_kept_record},
      {"EightFirstUsesOfAFreshHome", eight_first_uses_of_a_fresh_home},
      {"WorktreeAddDuringAnotherAgentsFetch", worktree_add_during_another_agents_fetch},
      {"MigrationKilledBetweenMovesAndCommit", migration_killed_between_moves_and_commit},
      {"ARoundsLinesReachTheLogAsItSaysThem", a_rounds_lines_reach_the_log_as_it_says_them},
      {"PromptWhileARoundRunsMarksOneMorePass", prompt_while_a_round_runs_marks_one_more_pass},
      {"PromptMarkingAfterTheRoundsLastLook", prompt_marking_after_the_rounds_last_look},
      {"OneAgentRoundDuringTheRoundOfTheLiveAgents", one_agent_round_during_the_round_of_the_live_agents},
      {"PromptStormWith32LiveAgents", prompt_storm_with_32_live_agents},
      {"PromptBeforeTheFirstPassMarksNothing", prompt_before_the_first_pass_marks_nothing},
      {"APromptMarksWithoutWaitingForTheSettings", a_prompt_marks_without_waiting_for_the_settings},
      {"PassLockLetGoDuringAPassBringsOneMore", pass_lock_let_go_during_a_pass_brings_one_more},
  };
  // The set-up's steps, in their order.
  const std::pair<const char*, const char*> steps[] = {
      {"Init", "* init --bare *"},
      {"PruneConfig", "* config gc.worktreePruneExpire *"},
      {"AutocrlfConfig", "* config core.autocrlf *"},
      {"EolConfig", "* config core.eol *"},
      {"EmptyTree", "* hash-object *"},
      {"SeedCommit", "* commit-tree *"},
      {"MainRef", "* update-ref refs/heads/main *"},
      {"Head", "* symbolic-ref HEAD *"},
  };
  for (const auto& [name, glob] : steps) {
    rows.push_back({std::string("BootstrapCutShortAt") + name + "ThenResumed",
                    [glob = std::string(glob)](RaceHome& h) { bootstrap_cut_short_then_resumed(h, glob); }});
  }
  return rows;
}

// Each row gets a home of its own; git commands are held back by the delaying git.
class RaceThroughDelayedGit : public ::testing::TestWithParam<RaceRow> {
 protected:
  void SetUp() override { home_.prepare(); }
  RaceHome home_;
};

TEST_P(RaceThroughDelayedGit, EveryAgentKeepsItsOwnWork) { GetParam().run(home_); }

INSTANTIATE_TEST_SUITE_P(Rows, RaceThroughDelayedGit, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<RaceRow>& row) { return row.param.name; });

}  // namespace
}  // namespace dwx
