// Failure recording, back-off, timestamps and rebase-state detection of the sync module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/error.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/recovery.h"
#include "dwx/settings.h"
#include "dwx/sync.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace {
namespace fs = std::filesystem;

// The largest 32-bit unsigned value; one more would wrap to zero.
constexpr std::uint32_t kMaxCount = 4294967295u;

// A fresh home per test, so every recording starts from a missing settings file.
class SyncRecording : public ::testing::Test {
 protected:
  // Declared before the guard, which takes its path. Members are destroyed in reverse order, so
  // the guard ends while the directory still exists.
  platform::TempDir tmp_{"dwx-sync-unit-"};
  test::HomeEnvGuard home_{tmp_.path()};

  // Settings in the middle of a run of failures, with the fields filled so that a recording which
  // drops or resets one shows up in a comparison. The retry instant lies 900 seconds after the
  // failure, the delay that belongs to a third failure in a row.
  static SyncSettings failing_history(SyncState state) {
    SyncSettings s;
    s.state = state;
    s.remote_url = "https://example.invalid/r.git";
    s.last_prompted_ts = "2024-01-01T00:00:00Z";
    s.remind_after_ts = "2024-01-02T00:00:00Z";
    s.acked_ts = "2024-01-03T00:00:00Z";
    s.consecutive_failures = 3;
    s.recovered_aborts = 7;
    s.last_failure_ts = "2024-05-01T10:00:00Z";
    s.last_failure_reason = "timeout";
    s.next_retry_after_ts = "2024-05-01T10:15:00Z";
    return s;
  }

  // A fatal assertion needs a function that returns void, and it leaves only this helper: after a
  // failed save the calling test is marked as failed but runs on.
  static void save(const SyncSettings& s) {
    auto saved = save_sync_settings(s);
    ASSERT_TRUE(saved) << "saving the settings failed: " << saved.error().message();
  }
};

// The instant `now_text` gives is bracketed by two readings of the clock.
void expect_recent(const std::optional<std::string>& ts, const std::string& before, const std::string& after) {
  ASSERT_TRUE(ts.has_value()) << "timestamp missing";
  // Timestamps are compared as text, which works because their fixed-width form sorts in order of
  // time. Both bounds are inclusive, since the recording may fall into the same second as either
  // reading.
  EXPECT_LE(before, *ts);
  EXPECT_LE(*ts, after);
}

// Back-off holds only while now is strictly earlier than the retry instant, so a round may start
// in the very second that was stored.
TEST(SyncClassification, BackoffEndsExactlyAtTheRetryInstant) {
  SyncSettings s;
  EXPECT_FALSE(in_backoff(s, "2024-05-01T10:00:00Z")) << "no retry instant, no back-off";
  s.next_retry_after_ts = "2024-05-01T10:00:00Z";
  EXPECT_TRUE(in_backoff(s, "2024-05-01T09:59:59Z"));
  EXPECT_FALSE(in_backoff(s, "2024-05-01T10:00:00Z")) << "equal instants: the back-off is over";
  EXPECT_FALSE(in_backoff(s, "2024-05-01T10:00:01Z"));
  s.next_retry_after_ts = "";
  EXPECT_FALSE(in_backoff(s, "2024-05-01T10:00:00Z")) << "the empty text sorts first";
}

// The gate of every round: after a commit, from the command line (forced or not), and as the
// first half of the background rule.
TEST(SyncClassification, GateByStateBackOffAndForce) {
  const std::string now = "2024-05-01T10:00:00Z";
  struct Case {
    SyncState state;
    std::optional<std::string> retry;
    bool forced;
    SyncGate gate;
  };
  // Force lifts the back-off and nothing else: a failing or switched-off sync stays shut even when
  // forced. The state decides before the retry instant does, so the last row gives Off although
  // its retry lies one second ahead. The fourth row has its retry exactly at now, which already
  // counts as over.
  const Case cases[] = {
      {SyncState::Enabled, std::nullopt, false, SyncGate::Open},
      {SyncState::Enabled, "2024-05-01T10:00:01Z", false, SyncGate::BackingOff},
      {SyncState::Enabled, "2024-05-01T10:00:01Z", true, SyncGate::Open},
      {SyncState::Enabled, now, false, SyncGate::Open},
      {SyncState::Failing, std::nullopt, true, SyncGate::Failing},
      {SyncState::Unset, std::nullopt, true, SyncGate::Off},
      {SyncState::Declined, std::nullopt, false, SyncGate::Off},
      {SyncState::RemindLater, "2024-05-01T10:00:01Z", true, SyncGate::Off},
  };
  for (const auto& c : cases) {
    SyncSettings s;
    s.state = c.state;
    s.next_retry_after_ts = c.retry;
    EXPECT_EQ(sync_gate(s, now, c.forced), c.gate)
        << sync_state_word(c.state) << " retry " << c.retry.value_or("none") << (c.forced ? " forced" : "");
  }
}

// Nothing is saved beforehand, so the count starts at zero, and each pass builds on the settings
// the previous one stored. Failure n takes the delay at index n - 1: the first waits 60 seconds,
// the third 900, and from the sixth on the wait stays at 86400.
TEST_F(SyncRecording, EachFailureInARowMovesTheRetryFurther) {
  const std::uint32_t delays[] = {60, 300, 900, 3600, 21600, 86400, 86400, 86400};
  for (std::uint32_t n = 1; n <= std::size(delays); ++n) {
    const std::string before = now_text();
    record_sync_outcome(std::unexpected(GitRunError::timeout()));
    const std::string after = now_text();
    const SyncSettings s = load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, n);
    EXPECT_EQ(s.last_failure_reason, "timeout");
    expect_recent(s.last_failure_ts, before, after);
    ASSERT_TRUE(s.next_retry_after_ts.has_value()) << "failure " << n;
    // The retry is worked out from the stored failure instant and not from a clock reading here,
    // so the check is exact even if a second passes during the recording.
    EXPECT_EQ(*s.next_retry_after_ts, add_seconds(*s.last_failure_ts, delays[n - 1])) << "failure " << n;
    EXPECT_EQ(s.state, SyncState::Unset) << "an ordinary failure never changes the state";
  }
}

// The line feed at the end of git's message is dropped, while the one between two lines stays. The
// second recording replaces the first reason but adds to the same count, hence 2.
TEST_F(SyncRecording, ReasonKeepsNoLineFeedOfOneLineAndStoresSeveralLinesWhole) {
  record_sync_outcome(std::unexpected(GitRunError::non_zero("fatal: the remote hung up\n")));
  EXPECT_EQ(load_sync_settings().last_failure_reason, "nonzero: fatal: the remote hung up");

  record_sync_outcome(std::unexpected(GitRunError::non_zero("error: failed to push\nhint: fetch first\n")));
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.last_failure_reason, "nonzero: error: failed to push\nhint: fetch first");
  EXPECT_EQ(s.consecutive_failures, 2u);
}

// The whole settings are compared, so a change to any field not reset below fails the test. That
// covers the state too: a success leaves Failing as Failing and does not switch sync back on.
TEST_F(SyncRecording, SuccessClearsTheFailureFieldsAndKeepsEverythingElse) {
  for (SyncState state : {SyncState::Enabled, SyncState::Failing, SyncState::Declined, SyncState::RemindLater}) {
    const SyncSettings before = failing_history(state);
    // Saving anew for each state keeps the passes independent, since the previous recording has
    // already cleared the failure fields.
    save(before);
    record_sync_outcome(std::string("ok"));
    SyncSettings expected = before;
    expected.consecutive_failures = 0;
    expected.last_failure_ts.reset();
    expected.last_failure_reason.reset();
    expected.next_retry_after_ts.reset();
    EXPECT_EQ(load_sync_settings(), expected) << "state " << sync_state_word(state);
  }
}

// A missing remote switches sync that is on to failing. Sync that the user switched off while
// the round ran stays off: recording never undoes the user's decision.
TEST_F(SyncRecording, MissingRemoteSwitchesOnlyEnabledSyncToFailingAndKeepsCountAndRetry) {
  const std::pair<SyncState, SyncState> cases[] = {{SyncState::Enabled, SyncState::Failing},
                                                   {SyncState::Failing, SyncState::Failing},
                                                   {SyncState::Declined, SyncState::Declined},
                                                   {SyncState::RemindLater, SyncState::RemindLater},
                                                   {SyncState::Unset, SyncState::Unset}};
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(sync_state_word(from));
    const SyncSettings before = failing_history(from);
    save(before);
    const std::string t0 = now_text();
    // This message is classed as a missing remote, so the stored reason is the short word checked
    // below and not the "nonzero:" text that other failing commands leave.
    record_sync_outcome(std::unexpected(GitRunError::non_zero("remote: Repository not found.\nfatal: gone\n")));
    const std::string t1 = now_text();
    const SyncSettings s = load_sync_settings();
    EXPECT_EQ(s.state, to);
    EXPECT_EQ(s.last_failure_reason, "remote-404");
    expect_recent(s.last_failure_ts, t0, t1);
    // Only the reason and the time of the failure are new. The count stays at 3 and the retry at
    // its old instant, because this failure does not take part in the growing delays.
    EXPECT_EQ(s.consecutive_failures, before.consecutive_failures);
    EXPECT_EQ(s.next_retry_after_ts, before.next_retry_after_ts);
    EXPECT_EQ(s.remote_url, before.remote_url);
    EXPECT_EQ(s.recovered_aborts, before.recovered_aborts);
  }
}

TEST_F(SyncRecording, CountersSaturateInsteadOfWrapping) {
  SyncSettings s;
  s.state = SyncState::Enabled;
  // The failure count starts at its limit and the abort count one below it, so one recording tests
  // the first, while the second needs two calls: one to reach the limit and one to stay there.
  s.consecutive_failures = kMaxCount;
  s.recovered_aborts = kMaxCount - 1;
  save(s);
  record_sync_outcome(std::unexpected(GitRunError::spawn_failed()));
  count_aborted_rebase();
  count_aborted_rebase();
  const SyncSettings after = load_sync_settings();
  EXPECT_EQ(after.consecutive_failures, kMaxCount);
  EXPECT_EQ(after.recovered_aborts, kMaxCount);
  EXPECT_EQ(after.last_failure_reason, "spawn-failed");
  // Both values are dereferenced below, so the test must stop here if either is missing.
  ASSERT_TRUE(after.last_failure_ts && after.next_retry_after_ts);
  // A count at the limit still gets the longest delay, one day. Had it wrapped to zero, the
  // back-off would have started over with short waits.
  EXPECT_EQ(*after.next_retry_after_ts, add_seconds(*after.last_failure_ts, 86400));
}

}  // namespace
}  // namespace dwx
