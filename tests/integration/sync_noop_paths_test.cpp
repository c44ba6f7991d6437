// The library's no-op path: with sync not switched on, creating an agent's worktree and
// committing a payload runs no git command of sync, records nothing and leaves no remote, lock
// or rebase state. Every git call is seen through a recording fake `git` first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "helpers/sync_fixtures.h"
#include "dwx/paths.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/recovery.h"
#include "dwx/settings.h"
#include "dwx/sync.h"
#include "dwx/tracked.h"
#include "helpers/git_test_tools.h"

namespace dwx {
namespace {
namespace fs = std::filesystem;

// Takes one agent through worktree, payload commit, origin wiring and post-commit sync, once for
// each kind of settings that must not sync, and then looks for traces in the git calls, standard
// error, the locks and the settings file. Each case has a home of its own, so nothing carries
// over. The order inside a case matters: the home is set before any path is asked for, the
// settings are written and copied next, and recording starts just before the first library call.
TEST(SyncNoopPaths, WorktreeAndPayloadCommitRunNoSyncGitCommandWithRecordingFakeGit) {
  if (!test::git_available()) GTEST_SKIP() << "git cannot be run";
  platform::TempDir tmp("dwx-noop-paths-");

  auto settings_with = [](SyncState state) {
    SyncSettings s;
    s.state = state;
    // An address is set in each of these states, so only the state can hold sync back. Names under
    // .invalid never resolve.
    s.remote_url = "https://example.invalid/never-contacted.git";
    return s;
  };
  // The last row says "enabled" beside a count of -1: a reader that took the state and passed over
  // the bad count would start to sync.
  const struct {
    const char* name;
    std::optional<SyncSettings> settings;  // nullopt: no settings file
    std::optional<std::string> raw_file;   // written as is instead
  } cases[] = {
      {"no-settings-file", std::nullopt, std::nullopt},
      {"declined", settings_with(SyncState::Declined), std::nullopt},
      {"remind-later", settings_with(SyncState::RemindLater), std::nullopt},
      {"failing", settings_with(SyncState::Failing), std::nullopt},
      {"unreadable-settings", std::nullopt,
       std::string("{\"sync\": {\"state\": \"enabled\", \"consecutive_failures\": -1}}")},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = tmp.path() / c.name;
    test::HomeEnvGuard guard(home);
    if (c.settings) {
      ASSERT_TRUE(save_sync_settings(*c.settings));
    }
    if (c.raw_file) test::write_file(settings_path(), *c.raw_file);
    // Kept as raw text, so that even a rewrite with equal values but another layout is noticed.
    const std::optional<std::string> settings_before =
        fs::exists(settings_path()) ? std::optional(test::read_file(settings_path())) : std::nullopt;

    test::RecordingGit git(tmp.path() / (std::string(c.name) + "-git"));
    test::StderrCapture err;
    auto wt = ensure_agent_worktree("vosky");
    ASSERT_TRUE(wt) << wt.error().diagnostic();
    test::write_file(*wt / "test.md", "payload\n");
    auto committed = commit_agent_payload("vosky", {"test.md"}, "test commit");
    ASSERT_TRUE(committed) << committed.error().diagnostic();
    // Called directly as well, so that each of the two has to hold back by itself, whatever the
    // commit above did.
    wire_origin(*wt);
    post_commit_sync(agent_branch("vosky"), *wt);
    const std::string stderr_text = err.text();

    // Read before the checks below start git themselves, so none of their calls can be taken for
    // the library's.
    const auto calls = git.calls();
    EXPECT_GE(calls.size(), 3u) << "the recording git saw too little: is it first on PATH?";
    for (const auto& call : git.sync_calls()) ADD_FAILURE() << "sync git command on the no-op path: " << call;
    for (const char* word : {"origin", "rebase", "fetch", "push", "sync"}) {
      EXPECT_EQ(stderr_text.find(word), std::string::npos) << "standard error mentions " << word << ":\n"
                                                           << stderr_text;
    }

    EXPECT_EQ(test::git_ok(*wt, {"remote"}), "") << "a remote was wired";
    // Shows that the payload was really committed: the silence is not that of a run that did
    // nothing.
    EXPECT_EQ(test::git_ok(*wt, {"log", "-1", "--format=%s"}), "test commit");
    EXPECT_FALSE(rebase_pending_via_gitdir(*wt)) << "rebase state left behind";
    EXPECT_FALSE(fs::exists(tracked_root() / "locks" / "a-vosky.remote.lock")) << "a sync round started";
    EXPECT_FALSE(fs::exists(tracked_root() / "locks" / "stash.lock")) << "a pull's stash step ran";
    if (settings_before) {
      // For the unreadable file this also means that it is neither repaired nor replaced by
      // defaults.
      EXPECT_EQ(test::read_file(settings_path()), *settings_before) << "the settings file was rewritten";
    } else {
      EXPECT_FALSE(fs::exists(settings_path())) << "a settings file was written";
    }
  }
}

}  // namespace
}  // namespace dwx
