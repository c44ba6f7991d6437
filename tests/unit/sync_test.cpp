// Failure recording, back-off, timestamps and rebase-state detection of the sync module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/sync.h"
#include "common/sync_fixtures.h"
#include "common/vardle.h"
#include "platform/temp_dir.h"

namespace dwx {
namespace {
namespace fs = std::filesystem;

constexpr std::uint32_t kMaxCount = 4294967295u;

// A fresh home per test, so every recording starts from a missing settings file.
class SyncRecording : public ::testing::Test {
 protected:
  platform::TempDir tmp_{"dwx-sync-unit-"};
  test::HomeEnvGuard home_{tmp_.path()};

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

  static void save(const SyncSettings& s) {
    auto saved = save_sync_settings(s);
    ASSERT_TRUE(saved) << "saving the settings failed: " << saved.error().message();
  }
};

// The instant `now_text` gives is bracketed by two readings of the clock.
void expect_recent(const std::optional<std::string>& ts, const std::string& before, const std::string& after) {
  ASSERT_TRUE(ts.has_value()) << "timestamp missing";
  EXPECT_LE(before, *ts);
  EXPECT_LE(*ts, after);
}

TEST(SyncBackoff, DelayTableGrowsThenStaysAtOneDay) {
  const struct {
    std::uint32_t index;
    std::uint32_t seconds;
  } cases[] = {{0, 60}, {1, 300}, {2, 900}, {3, 3600}, {4, 21600}, {5, 86400}, {6, 86400}, {1000, 86400},
               {kMaxCount, 86400}};
  for (const auto& c : cases) EXPECT_EQ(backoff_delay(c.index), c.seconds) << "index " << c.index;
}

TEST(SyncTimestamps, AddSecondsNormalisesToUtcWholeSeconds) {
  const struct {
    const char* text;
    std::int64_t seconds;
    const char* expected;
  } cases[] = {
      {"2024-05-01T08:05:09Z", 60, "2024-05-01T08:06:09Z"},
      {"2024-05-01T08:05:09Z", 0, "2024-05-01T08:05:09Z"},
      {"2024-05-01T08:05:09Z", -3600, "2024-05-01T07:05:09Z"},
      {"2024-12-31T23:59:30Z", 86400, "2025-01-01T23:59:30Z"},       // across a year
      {"2024-02-28T23:00:00Z", 3600, "2024-02-29T00:00:00Z"},        // leap day
      {"2024-05-01T10:00:00+02:00", 0, "2024-05-01T08:00:00Z"},
      {"2024-05-01T01:00:00+02:30", 60, "2024-04-30T22:31:00Z"},     // offset moves the date back
      {"2024-05-01T22:00:00-05:30", 0, "2024-05-02T03:30:00Z"},
      {"2024-05-01T10:00:00.999Z", 0, "2024-05-01T10:00:00Z"},       // fraction dropped, not rounded
      {"2024-05-01T10:00:59.5+00:00", 60, "2024-05-01T10:01:59Z"},
      {"2024-05-01t10:00:00z", 1, "2024-05-01T10:00:01Z"},           // lower-case t and z
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_seconds(c.text, c.seconds), c.expected) << c.text << " + " << c.seconds;
  }
}

TEST(SyncTimestamps, AddSecondsReturnsUnparseableTextUnchanged) {
  for (const char* text : {"", "garbage", "2024-05-01", "2024-05-01T10:00:00", "2024-05-01T10:00:00+0200",
                           "2024-13-01T10:00:00Z", "2024-02-30T10:00:00Z", "2024-05-01T24:00:00Z",
                           "2024-05-01T10:00:00Zjunk", "2024-05-01T10:00:00.Z", " 2024-05-01T10:00:00Z"}) {
    EXPECT_EQ(add_seconds(text, 60), text) << "'" << text << "'";
  }
}

TEST(SyncTimestamps, NowTextHasTheFixedTwentyCharacterForm) {
  const std::string t = now_text();
  ASSERT_EQ(t.size(), 20u) << t;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    switch (i) {
      case 4: case 7: EXPECT_EQ(c, '-') << t; break;
      case 10: EXPECT_EQ(c, 'T') << t; break;
      case 13: case 16: EXPECT_EQ(c, ':') << t; break;
      case 19: EXPECT_EQ(c, 'Z') << t; break;
      default: EXPECT_TRUE(c >= '0' && c <= '9') << t;
    }
  }
  EXPECT_EQ(add_seconds(t, 0), t) << "now_text must read back as itself";
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(951782400), "2000-02-29T00:00:00Z");
}

// What git and the hosts say of a missing repository, and texts that merely hold "404" in an
// address, a port, a branch or a commit id, or a missing local path.
TEST(SyncClassification, RemoteMissingIsRecognisedFromWhatGitAndHostsSay) {
  const struct {
    const char* text;
    bool missing;
  } cases[] = {
      {"fatal: repository 'http://127.0.0.1:8080/git/x.git/' not found\n", true},
      {"remote: Repository not found.\nfatal: repository 'https://h/x.git/' not found\n", true},
      {"fatal: unable to access 'https://h/x.git/': The requested URL returned error: 404\n", true},
      {"ERROR: Repository not found.\r\nfatal: Could not read from remote repository.\r\n", true},
      {"fatal: repository 'https://h/x.git/' not found\r\n", true},
      {"fatal: repository not found", false},  // no address: not git's sentence
      {"fatal: repository 'https://h/x.git/' is not valid\nerror: file not found", false},
      {"fatal: unable to access 'https://h/x.git/': The requested URL returned error: 403\n", false},
      {"fatal: unable to connect to 127.0.0.1:40400:\n127.0.0.1[0: 127.0.0.1]: errno=Connection refused\n", false},
      {"To /srv/404/repo.git\n ! [rejected]        a-x ->a-x (non-fast-forward)\n", false},
      {"remote: hook declined a-x404y\n ! [remote rejected] a-x404y -> a-x404y (pre-receive hook declined)\n", false},
      {"fatal: '/mnt/usb/repo.git' does not appear to be a git repository\nfatal: Could not read from remote "
       "repository.\n",
       false},
      {"remote: Repository `x` is disabled.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_remote_404(c.text), c.missing) << c.text;
}

TEST(SyncClassification, ReasonTextsByOutcomeKind) {
  const auto io = std::make_error_code(std::errc::broken_pipe);
  const struct {
    GitRunError error;
    std::string reason;
  } cases[] = {
      {GitRunError::spawn_failed(), "spawn-failed"},
      {GitRunError::timeout(), "timeout"},
      {GitRunError::non_zero("fatal: could not read from remote\n"), "nonzero: fatal: could not read from remote"},
      {GitRunError::non_zero("  error: a\nhint: b\r\n"), "nonzero: error: a\nhint: b"},
      {GitRunError::non_zero("Host key verification failed.\r\nfatal: Could not read from remote repository.\r\n"),
       "nonzero: Host key verification failed.\nfatal: Could not read from remote repository."},
      {GitRunError::non_zero(""), "nonzero: "},
      {GitRunError::non_zero("remote: Repository not found."), "remote-404"},
      {GitRunError::io_error(io), "io: " + io_error_text(io)},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_reason(c.error), c.reason);
}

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
    EXPECT_EQ(*s.next_retry_after_ts, add_seconds(*s.last_failure_ts, delays[n - 1])) << "failure " << n;
    EXPECT_EQ(s.state, SyncState::Unset) << "an ordinary failure never changes the state";
  }
}

TEST_F(SyncRecording, ReasonKeepsNoLineFeedOfOneLineAndStoresSeveralLinesWhole) {
  record_sync_outcome(std::unexpected(GitRunError::non_zero("fatal: the remote hung up\n")));
  EXPECT_EQ(load_sync_settings().last_failure_reason, "nonzero: fatal: the remote hung up");

  record_sync_outcome(std::unexpected(GitRunError::non_zero("error: failed to push\nhint: fetch first\n")));
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.last_failure_reason, "nonzero: error: failed to push\nhint: fetch first");
  EXPECT_EQ(s.consecutive_failures, 2u);
}

TEST_F(SyncRecording, SuccessClearsTheFailureFieldsAndKeepsEverythingElse) {
  for (SyncState state : {SyncState::Enabled, SyncState::Failing, SyncState::Declined, SyncState::RemindLater}) {
    const SyncSettings before = failing_history(state);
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
    record_sync_outcome(std::unexpected(GitRunError::non_zero("remote: Repository not found.\nfatal: gone\n")));
    const std::string t1 = now_text();
    const SyncSettings s = load_sync_settings();
    EXPECT_EQ(s.state, to);
    EXPECT_EQ(s.last_failure_reason, "remote-404");
    expect_recent(s.last_failure_ts, t0, t1);
    EXPECT_EQ(s.consecutive_failures, before.consecutive_failures);
    EXPECT_EQ(s.next_retry_after_ts, before.next_retry_after_ts);
    EXPECT_EQ(s.remote_url, before.remote_url);
    EXPECT_EQ(s.recovered_aborts, before.recovered_aborts);
  }
}

TEST_F(SyncRecording, CountersSaturateInsteadOfWrapping) {
  SyncSettings s;
  s.state = SyncState::Enabled;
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
  ASSERT_TRUE(after.last_failure_ts && after.next_retry_after_ts);
  EXPECT_EQ(*after.next_retry_after_ts, add_seconds(*after.last_failure_ts, 86400));
}

// Rebase state as git leaves it: "rebase-merge" or "rebase-apply" in the worktree's git
// directory, which a linked worktree names through the "gitdir:" line of its ".git" file.
class RebaseState : public SyncRecording {
 protected:
  fs::path worktree_ = tmp_.path() / "wt";
  fs::path gitdir_ = tmp_.path() / "seed" / "worktrees" / "wt";

  void SetUp() override {
    fs::create_directories(worktree_);
    fs::create_directories(gitdir_);
  }
};

TEST_F(RebaseState, GitdirFileIsFollowedToTheRebaseState) {
  const struct {
    const char* name;
    std::string git_file;     // contents of <worktree>/.git
    const char* state_entry;  // created in the git directory (nullptr: none)
    bool directory;
    bool pending;
  } cases[] = {
      {"merge backend", "gitdir: " + gitdir_.string() + "\n", "rebase-merge", true, true},
      {"apply backend as a plain file", "gitdir: " + gitdir_.string() + "\n", "rebase-apply", false, true},
      {"spaces and CRLF around the path", "  gitdir:   " + gitdir_.string() + "  \r\n", "rebase-merge", true, true},
      {"gitdir on a later line", "# note\ngitdir: " + gitdir_.string() + "\n", "rebase-merge", true, true},
      {"relative gitdir", "gitdir: ../seed/worktrees/wt\n", "rebase-merge", true, true},
      {"no rebase state", "gitdir: " + gitdir_.string() + "\n", nullptr, true, false},
      {"no gitdir line", "worktree: " + gitdir_.string() + "\n", "rebase-merge", true, false},
      {"gitdir that does not exist", "gitdir: " + (tmp_.path() / "nowhere").string() + "\n", nullptr, true, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(gitdir_ / "rebase-merge");
    fs::remove_all(gitdir_ / "rebase-apply");
    test::write_file(worktree_ / ".git", c.git_file);
    if (c.state_entry) {
      if (c.directory) {
        fs::create_directories(gitdir_ / c.state_entry);
      } else {
        test::write_file(gitdir_ / c.state_entry, "");
      }
    }
    EXPECT_EQ(rebase_pending_via_gitdir(worktree_), c.pending) << c.name;
  }
}

TEST_F(RebaseState, GitDirectoryInsteadOfFileIsNotReadAsGitdirFile) {
  fs::create_directories(worktree_ / ".git" / "rebase-merge");
  EXPECT_FALSE(rebase_pending_via_gitdir(worktree_));
  fs::remove_all(worktree_ / ".git");
  EXPECT_FALSE(rebase_pending_via_gitdir(worktree_)) << "no .git at all";
}

TEST_F(RebaseState, RecoveryCountsEveryAbortAttemptEvenWhenGitFails) {
  if (!test::git_available()) GTEST_SKIP() << "git cannot be run";
  // Not a repository: the abort fails, yet the attempt is counted.
  EXPECT_FALSE(recover_interrupted_rebase(worktree_)) << "nothing to recover";
  EXPECT_EQ(load_sync_settings().recovered_aborts, 0u);

  fs::create_directories(worktree_ / ".git" / "rebase-apply");
  EXPECT_TRUE(recover_interrupted_rebase(worktree_)) << "state in the worktree's own .git directory";
  fs::remove_all(worktree_ / ".git");
  test::write_file(worktree_ / ".git", "gitdir: " + gitdir_.string() + "\n");
  fs::create_directories(gitdir_ / "rebase-merge");
  EXPECT_TRUE(recover_interrupted_rebase(worktree_)) << "state behind the gitdir file";
  const SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.recovered_aborts, 2u);
  EXPECT_EQ(s.consecutive_failures, 0u) << "an abort is never recorded as a failure";
  EXPECT_FALSE(s.last_failure_reason.has_value());
}

}  // namespace
}  // namespace dwx
