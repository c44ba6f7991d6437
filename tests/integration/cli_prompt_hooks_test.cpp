// The two commands a host runs on every prompt, hook-prompt and sync-pull-async, run as a child
// process with a clean environment and a fresh home: silent whatever the input, nothing done
// unless sync is ready, and the background round they start detached (its own session, no
// input, its output in the sync log), which they never wait for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/cli_fixture.h"
#include "dwx/platform/file_lock.h"

namespace dwx {
namespace {

using namespace test_cli;
using test::wait_until;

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
               "in=/dev/stdin\n"
               "case \" $* \" in\n"
               "  *\" fetch \"*)\n"
               // Refspecs on standard input are part of what the fetch asks for: kept, and
               // given to git as they came.
               "    case \" $* \" in *\" --stdin \"*) in='" +
                   (dir_ / "stdin.").string() +
                   "'$$; cat > \"$in\" ;; esac\n"
                   "    if [ \"$in\" = /dev/stdin ]; then asked=''; else asked=$(tr '\\n' ' ' < \"$in\"); fi\n"
                   "    echo \"$* $asked\" >> '" +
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
                   real_git() + "' \"$@\" < \"$in\"\n");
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

// While a round's pass runs, a prompt asks it for one more pass only when that pass would pull
// something: not for an agent whose refused branch backs off (rounds leave it alone), nor for the
// prompt's own agent when no session makes it live (rounds never read it). Such an agent stays
// due for ever, and every prompt would mark pass after pass of a round that has pulled all it
// pulls, or start a round of its own that pulls nothing. The test holds the round and pass
// locks as a round in its pass does: no round runs, and the mark is all a prompt leaves.
TEST_F(Cli, PromptsAskNoPassForAgentsNoRoundPulls) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"sync", "interval", "3600"}).status.code_or(-1), 0);  // pulled stays pulled
  for (const std::string id : {"alice", "bob"}) ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
  // The remote takes every branch but bob's.
  const fs::path hook = remote / "hooks" / "pre-receive";
  write_file(hook,
             "#!/bin/sh\n"
             "while read old new ref; do\n"
             "  [ \"$ref\" = refs/heads/a-bob ] && { echo 'a-bob is read-only here' >&2; exit 1; }\n"
             "done\n"
             "exit 0\n");
  fs::permissions(hook, fs::perms::owner_all);
  write_file(worktree("bob") / "b.md", "b\n");
  const auto refused = zib({"commit", "--agent", "bob", "-m", "b", "b.md"});
  ASSERT_TRUE(settings()["zib"].contains("agent_failures")) << refused.err;
  write_file(user / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["alice","bob"]})");
  // A round pulls alice; bob waits out his back-off.
  ASSERT_EQ(zib({"background-round"}).status.code_or(-1), 0);
  const json pulled = settings()["zib"]["last_pulled"];
  ASSERT_TRUE(pulled.contains("alice")) << pulled.dump();
  ASSERT_FALSE(pulled.contains("bob")) << pulled.dump();

  const fs::path locks = home / "psyches" / "tracked" / "locks";
  const auto round = platform::FileLock::acquire(locks / "round.lock", platform::FileLock::Wait::No);
  const auto pass = platform::FileLock::acquire(locks / "round.pass.lock", platform::FileLock::Wait::No);
  ASSERT_TRUE(round && pass);
  const fs::path mark = locks / "round.wanted";
  const std::string no_session = R"({"hook_event_name":"UserPromptSubmit","prompt":"go"})";
  const std::string in_session = R"({"hook_event_name":"UserPromptSubmit","prompt":"go","session_id":"s-carol"})";
  struct Case {
    const char* name;
    std::vector<std::string> hook;
    std::string input;
    bool marks;
  };
  const std::vector<Case> cases = {
      {"the host's list: alice pulled, bob backing off", {"hook-prompt"}, "{}", false},
      {"bob's own prompt", {"hook", "prompt", "--agent", "bob"}, no_session, false},
      {"carol's prompt, no session", {"hook", "prompt", "--agent", "carol"}, no_session, false},
      // Last: the session makes carol live, and a round would pull her.
      {"carol's prompt in a session", {"hook", "prompt", "--agent", "carol"}, in_session, true},
  };
  for (const auto& c : cases) {
    fs::remove(mark);
    const auto r = zib(c.hook, c.input);
    EXPECT_EQ(r.status.code_or(-1), 0) << c.name;
    EXPECT_EQ(fs::exists(mark), c.marks) << c.name;
  }
}

}  // namespace
}  // namespace dwx
