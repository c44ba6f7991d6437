// What several of zib-cli's commands print alike: warnings, the hints that name zib's own
// commands, and a round's outcome.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dwx/error.h>
#include <dwx/sync.h>

namespace dwx::zib {

/// "zib: warning: <text>" on standard error.
void warn(std::string_view text);
/// Warns when the settings file is there but cannot be read: sync is then off. For the commands
/// a person runs in the foreground and that sync would act on; the hooks never do.
void warn_if_settings_unreadable();

/// The command that puts an agent's kept work back.
std::string restore_command(std::string_view agent);
/// A failure's cause, with what mends it when it is about the agent's worktree itself: none yet
/// ("'zib worktree --agent <id>' creates it") or one git cannot open ("... repairs what it can").
std::string with_worktree_hint(const Failure& failure, std::string_view agent);

/// A conflict copy as a person is told of it: what it is and what to do with it.
std::string conflict_copy_line(std::string_view copy);

/// An agent whose pushes the remote refused for its branch alone, as a person is told of it:
/// "the remote refused a-<id> <n> time(s), last <time>: <why>; next try <time>".
std::string refused_line(std::string_view id, const AgentFailure& failure);

/// Tells a person that a commit (`what`, its stdout line) was made but not pushed:
/// "zib: <what>; not pushed: <why> (next try <when>)" on standard error. Nothing when it was.
void say_not_pushed(std::string_view what, const std::optional<NotPushed>& not_pushed);

/// Prints the outcome of a foreground round ("pull" or "push") of the agent, after the lines it
/// `said`; gives the exit code.
int report_round(std::string_view what, const std::string& agent, const Outcome<SyncRound>& round,
                 const std::vector<std::string>& said = {});

}  // namespace dwx::zib
