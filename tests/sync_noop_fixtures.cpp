// Fixtures and scenario bodies of the no-op test program.
#include "sync_noop_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "helpers/sync_fixtures.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/settings.h"
#include "dwx/text.h"
#include "dwx/tracked.h"

namespace dwx::test {
namespace fs = std::filesystem;

// Builds throwaway homes, works on them and fails the calling test when anything about syncing
// shows. Two scenarios start zib as a child process, which gets its home through the command's
// environment; the third calls the library inside the test process, so it switches that process's
// own environment with a guard first. The order is the same in each: temporary home, action, then
// checks on exit code or result, on stderr or remotes, and on what was left on disk or in the
// settings.
platform::Command zib_cmd(const fs::path& home, const std::string& zib) {
  platform::Command cmd;
  cmd.program = zib;
  cmd.env = {{"HOME", platform::path_text(home)},
             {"USERPROFILE", platform::path_text(home)},
             {"DWX_HOME", platform::path_text(home / ".dwx")},
             {"DWX_TRACE", std::nullopt}};
  cmd.stdin_mode = platform::StreamMode::Pipe;
  return cmd;
}

void write_host_settings(const fs::path& dir, const std::string& zib) {
  // Backslashes become slashes because the path is pasted into JSON text, where a backslash starts
  // an escape: C:\bin\zib.exe is written as C:/bin/zib.exe.
  std::string p = zib;
  std::replace(p.begin(), p.end(), '\\', '/');
  fs::create_directories(dir / ".claude");
  write_file(dir / ".claude" / "settings.json",
             "{\"env\":{\"ZIB\":\"" + p + "\",\"LIVE\":\"" + p + " live\"},\"hooks\":{}}");
  write_file(dir / ".claude" / "LIVE_AGENT_IDS.json", "{\"ids\":[],\"last_used\":\"\"}");
}

bool stderr_mentions_sync(std::string_view text) {
  return std::any_of(SYNC_MARKERS.begin(), SYNC_MARKERS.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// Trimming takes off git's final newline, so a repository without remotes compares equal to "".
// Several remotes come back as one string with a newline between the names.
std::string list_remotes(const fs::path& dir) { return trim(platform::utf8_lossy(git_in_dir(dir, {"remote"}).out)); }

namespace {

// Throws only when platform::run itself gives an error. A zib that ran and exited with a failure
// comes back as a normal result, so the caller must check the status.
platform::Captured run_zib(platform::Command cmd, const char* what) {
  auto ran = platform::run(cmd, kZibLimit);
  if (!ran) throw std::runtime_error(std::string("failed to run zib ") + what + ": " + ran.error().error.message());
  return std::move(*ran);
}

}  // namespace

void async_pull_scenario(const std::string& zib) {
  platform::TempDir t;
  write_host_settings(t.path(), zib);
  auto cmd = zib_cmd(t.path(), zib);
  cmd.args = {"sync-pull-async", "--agent", kAgent};
  const auto run = run_zib(cmd, "sync-pull-async");
  // A run that ended without an exit code counts as -1 here, so it fails the check instead of
  // passing as 0.
  ASSERT_EQ(run.status.code_or(-1), 0) << "sync-pull-async must always exit 0 (D-14 fire-and-forget)";
  const std::string e = platform::utf8_lossy(run.err);
  ASSERT_FALSE(stderr_mentions_sync(e)) << "no-op sync-pull-async must fire NO sync subprocess; got stderr: " << e;
  const fs::path rebase = t.path() / ".dwx" / "psyches" / "tracked" / "agents" / kAgent / ".git" / "rebase-merge";
  ASSERT_FALSE(path_present(rebase)) << "no rebase state expected after a no-op async pull";
}

void hook_prompt_scenario(const std::string& zib) {
  platform::TempDir t;
  write_host_settings(t.path(), zib);
  auto cmd = zib_cmd(t.path(), zib);
  cmd.args = {"hook-prompt"};
  cmd.input = R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";
  const auto run = run_zib(cmd, "hook-prompt");
  ASSERT_EQ(run.status.code_or(-1), 0) << "hook-prompt must exit 0 on the no-op path";
  const std::string e = platform::utf8_lossy(run.err);
  ASSERT_FALSE(stderr_mentions_sync(e)) << "no-op hook-prompt must fire NO sync subprocess; got stderr: " << e;
  SyncSettings s;
  {
    // The settings are read in this process, so it must look at the folder the child had as
    // DWX_HOME, home/.dwx; otherwise the checks below would judge some other home's settings.
    HomeEnvGuard guard(t.path() / ".dwx");
    s = load_sync_settings();
  }
  ASSERT_EQ(s.consecutive_failures, 0u) << "hook-prompt no-op must not record any sync failure";
  ASSERT_FALSE(s.last_failure_reason.has_value()) << "no sync failure reason expected on no-op hook-prompt";
}

void post_commit_scenario() {
  if (!git_available()) {
    std::fputs("skip sync_noop_post_commit_does_not_wire_origin: git not on PATH\n", stderr);
    return;
  }
  platform::TempDir t;
  // Must come before the first library call, since the calls below take no home as an argument.
  // Here the temporary folder itself is the home, without the .dwx level of the zib scenarios.
  HomeEnvGuard guard(t.path());
  auto wt = ensure_agent_worktree(kAgent);
  ASSERT_TRUE(wt.has_value()) << "ensure worktree: " << wt.error().diagnostic();
  const fs::path w = *wt;
  // Rules out a remote from the worktree's creation, so that one found after the commit can only
  // have come from the commit.
  ASSERT_EQ(list_remotes(w), "") << "fresh worktree must have no remote";
  write_file(w / "test.md", "phase 35 noop\n");
  auto committed = commit_agent_payload(kAgent, {"test.md"}, "test commit");
  ASSERT_TRUE(committed.has_value()) << "commit_agent_payload must succeed: " << committed.error().diagnostic();
  ASSERT_EQ(list_remotes(w), "") << "state=Unset must NOT wire an origin remote on the agent worktree";
  const SyncSettings s = load_sync_settings();
  ASSERT_EQ(s.consecutive_failures, 0u) << "no failures expected on no-op path";
  ASSERT_FALSE(s.last_failure_ts.has_value()) << "last_failure_ts must stay None";
  ASSERT_FALSE(s.last_failure_reason.has_value()) << "last_failure_reason must stay None";
  ASSERT_FALSE(s.next_retry_after_ts.has_value()) << "next_retry_after_ts must stay None";
  ASSERT_FALSE(path_present(w / ".git" / "rebase-merge")) << "no rebase-merge state expected";
}

}  // namespace dwx::test
