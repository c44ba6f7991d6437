// The zib commands over the library. Each returns the process exit code; every error is one
// line on standard error, results go to standard output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dwx::zib {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

/// Ensures the agent's worktree and prints its path.
int cmd_worktree(const std::string& agent);
/// Commits files of the agent's worktree and prints the branch and the new head.
int cmd_commit(const std::string& agent, const std::string& message, const std::vector<std::string>& files);
/// Prints the agent's last `count` commits. Fails when the agent has no worktree yet.
int cmd_log(const std::string& agent, int count);
/// Prints the home, the agents and the sync state (one JSON object with `json`).
int cmd_status(bool json);
/// Puts the agent's kept work (uncommitted work a pull could not put back) into its worktree;
/// 1 when an entry had to stay kept.
int cmd_restore(const std::string& agent);
/// Runs the legacy layout migration, with a progress line when standard error is a terminal.
int cmd_migrate();

/// Switches sync on after the remote answered within `timeout_seconds`, and points the
/// existing agent worktrees at it. An address with a password is a usage error.
int cmd_sync_enable(const std::string& remote, int timeout_seconds);
/// Switches sync off ("declined"); the remote address is kept.
int cmd_sync_disable();
/// One pull (or push) round in the foreground. 1 when sync is off, backing off (unless
/// `force`) or the round failed.
/// `background`: started by a hook; git never asks, and failing fetches back off (zib's own
/// record in the settings).
int cmd_sync_pull(const std::string& agent, bool force, bool background = false);
int cmd_sync_push(const std::string& agent, bool force);
/// Fire-and-forget: starts a detached background pull when sync is on and not backing off.
/// Never writes to standard output; always 0.
int cmd_sync_pull_async(const std::string& agent);
/// The prompt hook: drains the hook JSON from standard input (bounded), prints nothing on
/// standard output, starts background pulls of the live agents when sync is on; always 0.
int cmd_hook_prompt();

/// Set once at start by the background pull: every line then begins with the time, so the
/// shared log file tells when each round ran.
void stamp_output_lines(bool on);

/// Prints "zib: <text>" as one line on standard error.
void error_line(std::string_view text);
/// Prints one line on standard output.
void out_line(std::string_view text);

/// The agents that have a worktree, sorted.
std::vector<std::string> known_agents();
/// The log file of the background pulls.
std::filesystem::path sync_log_path();

}  // namespace dwx::zib
