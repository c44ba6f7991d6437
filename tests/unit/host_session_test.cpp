// The host's hook input and zib's live list of sessions: what is read of outside input, and when
// a session counts as live.
#include <gtest/gtest.h>

#include <string>

#include "helpers/sync_fixtures.h"
#include "dwx/host_session.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;

// An absolute folder of the system the test runs on: Windows wants a drive.
std::string root(const std::string& path) { return (platform::kWindows ? "C:" : "") + path; }

TEST(HostHookInput, ReadsOnlyWhatItCanTrust) {
  struct Case {
    const char* name;
    std::string text;
    std::string session;
    std::optional<fs::path> cwd;
  };
  const std::optional<fs::path> none;
  const Case cases[] = {
      {"the host's input",
       R"({"session_id":"4f1c-9a","transcript_path":"/h/t.jsonl","cwd":")" + root("/work/app") +
           R"(","hook_event_name":"SessionStart","source":"startup"})",
       "4f1c-9a", fs::path(root("/work/app"))},
      {"a path made plain", R"({"session_id":"s","cwd":")" + root("/work/x/../app/") + R"("})", "s",
       fs::path(root("/work/app/"))},
      {"a session id that would name another file", R"({"session_id":"../../settings","cwd":")" + root("/w") + R"("})",
       "", fs::path(root("/w"))},
      {"a session id too long", R"({"session_id":")" + std::string(kMaxSessionIdBytes + 1, 'a') + R"("})", "", none},
      {"a relative folder", R"({"session_id":"s","cwd":"work/app"})", "s", none},
      {"members of other types", R"({"session_id":7,"cwd":["/w"]})", "", none},
      {"no object", R"(["/w"])", "", none},
      {"no JSON", "session_id=s", "", none},
      {"nested past the limit", std::string(100000, '[') + std::string(100000, ']'), "", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = parse_host_hook_input(c.text);
    EXPECT_EQ(input.session_id, c.session);
    EXPECT_EQ(input.cwd, c.cwd);
  }
  const auto start = parse_host_hook_input(cases[0].text);
  EXPECT_EQ(start.hook_event_name, "SessionStart");
  EXPECT_EQ(start.source, "startup");
}

class Sessions : public ::testing::Test {
 protected:
  platform::TempDir t;
  fs::path home = t.path() / "home";
  test::HomeEnvGuard guard{home};

  HostSession session(const std::string& id, const std::string& agent) const {
    const std::string now = now_text();
    return HostSession{id, agent, std::nullopt, std::nullopt, now, now, std::nullopt};
  }
};

// Written and read back whole; files that are not a session's are no session.
TEST_F(Sessions, RecordRoundTripsAndDamagedFilesAreNoSession) {
  HostSession s = session("s-1", "alpha");
  s.host_pid = 4242;
  s.host_started = 123456789012ull;
  s.warned_failure_ts = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(save_session(s));
  EXPECT_EQ(read_session("s-1"), s);

  struct Bad {
    const char* name;
    std::string text;
  };
  const Bad bad[] = {
      {"agent that is no id", R"({"agent":"../x","since":"a","last_seen":"a"})"},
      {"no times", R"({"agent":"a"})"},
      {"negative pid", R"({"agent":"a","since":"a","last_seen":"a","host_pid":-1})"},
      {"pid past 32 bits", R"({"agent":"a","since":"a","last_seen":"a","host_pid":4294967296})"},
      {"no JSON", "agent=a"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    test::write_file(home / "sessions" / "bad.json", b.text);
    EXPECT_EQ(read_session("bad"), std::nullopt);
  }
  EXPECT_FALSE(save_session(session("../x", "alpha")));
  EXPECT_FALSE(save_session(session("ok", "no/agent")));
  test::write_file(home / "sessions" / "notes.txt", "{}");
  const auto recorded = recorded_sessions();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].id, "s-1");
}

// A session whose host named its process lives while that process does, and only the process
// that started when the session began: a process id given again to a later process is no
// session. Without a process, a session lives a day unseen. Rounds remove the dead ones' files.
TEST_F(Sessions, LiveWhileItsHostRunsOrUntilADayUnseen) {
  const std::uint32_t self = platform::current_process_id();
  const auto started = platform::process_start_time(self);
  const std::string now = now_text();
  struct Case {
    const char* id;
    const char* agent;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> started;
    std::int64_t seen_ago;
    bool alive;
  };
  std::vector<Case> cases = {
      {"running", "alpha", self, started, 0, true},
      {"unseen-an-hour", "beta", std::nullopt, std::nullopt, 3600, true},
      {"unseen-two-days", "gamma", std::nullopt, std::nullopt, 2 * 24 * 3600, false},
      {"host-gone", "delta", 4000000000u, std::nullopt, 0, false},
  };
  if (started) cases.push_back({"pid-reused", "epsilon", self, *started + 1, 0, false});
  for (const auto& c : cases) {
    HostSession s = session(c.id, c.agent);
    s.host_pid = c.pid;
    s.host_started = c.started;
    s.last_seen = add_seconds(now, -c.seen_ago);
    ASSERT_TRUE(save_session(s));
    SCOPED_TRACE(c.id);
    EXPECT_EQ(session_alive(s, now), c.alive);
  }
  EXPECT_EQ(live_session_agents(false), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(recorded_sessions().size(), cases.size());
  EXPECT_EQ(live_session_agents(true), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(recorded_sessions().size(), 2u);
  end_session("running");
  EXPECT_EQ(live_session_agents(true), (std::vector<std::string>{"beta"}));
}

// A session's start killed while it waited leaves its mark; a round removes it once it is old,
// never one that a start may still be waiting on.
TEST_F(Sessions, RoundsRemoveOnlyStaleWaitMarks) {
  const fs::path stale = home / "sessions" / "start-1-100.wait";
  const fs::path fresh = home / "sessions" / "start-2-200.wait";
  test::write_file(stale, "");
  test::write_file(fresh, "");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  (void)live_session_agents(false);
  EXPECT_TRUE(fs::exists(stale));
  (void)live_session_agents(true);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
}

}  // namespace
}  // namespace dwx
