// The zib commands over the library. Each returns the process exit code; every error is one
// line on standard error, results go to standard output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/host_hooks.h"
#include "dwx/settings.h"
#include "hooks.h"
#include "output.h"

namespace dwx::zib {

/// What a person is told of a settings file that is there but cannot be read (sync is then off):
/// "settings file <file> cannot be read: it <what>; sync stays off until it is repaired".
std::string settings_fault_text(const SettingsFault& fault);
/// Says so in one line on standard error ("warning: " and the text above), for the commands a
/// person runs in the foreground and that sync would act on; the hooks never do. Gives whether it
/// said something.
bool warn_if_settings_unreadable();

/// Ensures the agent's worktree and prints its path.
int cmd_worktree(const std::string& agent);
/// Commits files of the agent's worktree and prints the branch and the new head; warns first
/// when the settings file cannot be read, since the commit then is not pushed.
int cmd_commit(const std::string& agent, const std::string& message, const std::vector<std::string>& files);
/// Prints the agent's last `count` commits. Fails when the agent has no worktree yet.
int cmd_log(const std::string& agent, int count);
/// Prints the home, the agents and the sync state (one JSON object with `json`). 1, with one line
/// on standard error, when the settings file cannot be read.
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
/// Sets the least time between two background pulls of one agent.
int cmd_sync_interval(int seconds);
/// The round a hook started, in the background: of the live agents, or of `agent` when given.
/// Its lines go to standard output (the sync log), each with its time; always 0.
int cmd_background_round(const std::optional<std::string>& agent);
/// One pull (or push) round in the foreground. 1 when sync is off, backing off (unless
/// `force`) or the round failed.
int cmd_sync_pull(const std::string& agent, bool force);
int cmd_sync_push(const std::string& agent, bool force);

/// Registers zib as the host's prompt hook in the scope's settings file, replacing an older
/// entry of zib; a second install changes nothing.
int cmd_hooks_install(HookScope scope);
/// Removes zib's prompt hook from the scope's settings file.
int cmd_hooks_uninstall(HookScope scope);
/// Says for each scope whether the hook is installed and which zib it runs.
int cmd_hooks_status();
/// Lists the agents: branch, last commit, standing against origin's fetched copy (sync on),
/// uncommitted work and kept work.
int cmd_agents(bool json);
/// Removes the agent's worktree (and its branch with `delete_branch`); refuses, unless `force`,
/// when that could lose work or the host would bring it straight back.
int cmd_agent_remove(const std::string& agent, bool delete_branch, bool force);
}  // namespace dwx::zib
