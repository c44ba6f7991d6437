// The sync gate: the back-off table, and the small hook program that decides with the gate
// alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "dwx/platform/process.h"
#include "dwx/sync_gate.h"

namespace dwx {
namespace {

TEST(SyncBackoff, DelayTableGrowsThenStaysAtOneDay) {
  constexpr std::uint32_t kMaxCount = 4294967295u;
  const struct {
    std::uint32_t index;
    std::uint32_t seconds;
  } cases[] = {{0, 60},    {1, 300},   {2, 900},      {3, 3600},         {4, 21600},
               {5, 86400}, {6, 86400}, {1000, 86400}, {kMaxCount, 86400}};
  for (const auto& c : cases) EXPECT_EQ(backoff_delay(c.index), c.seconds) << "index " << c.index;
}

// What a round that the gate keeps from starting says, and the kind a caller tells it by.
TEST(SyncGate, AShutGateSaysWhyInWordsAndByKind) {
  SyncSettings on;
  on.state = SyncState::Enabled;
  SyncSettings backing_off = on;
  backing_off.consecutive_failures = 2;
  backing_off.next_retry_after_ts = "2030-01-01T00:00:00Z";
  SyncSettings failing = on;
  failing.state = SyncState::Failing;
  failing.last_failure_reason = "remote-404";
  SyncSettings declined;
  declined.state = SyncState::Declined;
  const std::string now = "2027-01-01T00:00:00Z";
  const struct {
    const char* name;
    SyncSettings settings;
    bool forced;
    SyncGate gate;
    std::optional<Failure::Kind> kind;
    std::string cause_starts;
  } cases[] = {
      {"on", on, false, SyncGate::Open, std::nullopt, ""},
      {"backing off", backing_off, false, SyncGate::BackingOff, Failure::Kind::Busy,
       "backing off after 2 failure(s) until 2030-01-01T00:00:00Z"},
      {"backing off, forced", backing_off, true, SyncGate::Open, std::nullopt, ""},
      {"failing", failing, false, SyncGate::Failing, Failure::Kind::Missing, "sync is failing ("},
      {"failing, forced", failing, true, SyncGate::Failing, Failure::Kind::Missing, "sync is failing ("},
      {"declined", declined, false, SyncGate::Off, Failure::Kind::Refused, "sync is declined"},
      {"never switched on", SyncSettings{}, false, SyncGate::Off, Failure::Kind::Refused, "sync is unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncGate gate = sync_gate(c.settings, now, c.forced);
    EXPECT_EQ(gate, c.gate);
    const auto shut = shut_gate_failure(c.settings, gate);
    ASSERT_EQ(shut.has_value(), c.kind.has_value());
    if (!shut) continue;
    EXPECT_EQ(shut->kind, *c.kind);
    EXPECT_EQ(shut->step, kGateStep);
    EXPECT_TRUE(shut->cause.starts_with(c.cause_starts)) << shut->cause;
  }
}

// The hook program runs on every prompt: it must be able to decide whether a round is due
// without carrying the pull, the replay or the push. A definition of any of them in it means
// an object of the pull was linked in, and with it everything that object reaches.
TEST(SyncGate, TheHookProgramLinksNoPullOrPush) {
#ifdef _WIN32
  GTEST_SKIP() << "nm reads the native build's program";
#else
  platform::Command nm;
  nm.program = "nm";
  nm.args = {"-C", "--defined-only", ZIB_EXE_PATH};
  auto listed = platform::run(nm, std::chrono::seconds(60));
  if (!listed || !listed->status.success()) GTEST_SKIP() << "nm could not read " << ZIB_EXE_PATH;
  ASSERT_NE(listed->out.find("dwx::sync_gate("), std::string::npos) << "the gate should be in the hook program";
  for (const char* name : {"dwx::sync_pull(", "dwx::sync_push(", "dwx::post_commit_sync(", "dwx::replay_onto(",
                           "dwx::move_worktree(", "dwx::steps::pull_locally(", "dwx::steps::push_now("}) {
    EXPECT_EQ(listed->out.find(name), std::string::npos) << name << " is linked into the hook program";
  }
#endif
}

}  // namespace
}  // namespace dwx
