// The host agent's moments: what each of zib's hooks does in the host's process, which must
// return at once, and the work it leaves to a detached process of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/background.h"
#include "dwx/host_settings.h"
#include "dwx/settings.h"

namespace dwx {

/// What one hook was handed.
struct HookCall {
  std::string event_word;                  ///< as the command line gave it (checked here)
  std::optional<std::string> agent;        ///< --agent, as given (checked here)
  std::string input;                       ///< the host's JSON from standard input
  std::optional<std::string> project_dir;  ///< CLAUDE_PROJECT_DIR
  std::optional<std::string> host_pid;     ///< CLAUDE_PID
};

/// The command line of a hook's detached work (`run_hook_work`), program first; empty when the
/// caller cannot start one.
using HookWorkCommand = std::function<std::vector<std::string>(HookEvent event, const std::string& agent,
                                                               const std::optional<std::filesystem::path>& ready)>;

/// One hook, in the host's process: knows the session's agent, keeps the live list, starts the
/// detached work and gives what the hook prints on standard output, the host's JSON (empty for
/// nothing). Never throws for the store's sake and never fails: what went wrong goes to the sync
/// log, once per cause.
std::string serve_host_hook(const HookCall& call, const HookWorkCommand& work, const RoundCommand& round);

/// A hook's detached work for `agent`: the worktree made and, with sync on, a `boot` checkpoint
/// and the agent's pull (session-start; `ready` is removed once the pull is done, for the hook
/// that waits on it); a `pulse` checkpoint then the agent's round (stop); a `commune` (pre-compact)
/// or `signoff` (session-end) checkpoint. The checkpoints only while `hook_checkpoints` is on.
void run_hook_work(HookEvent event, const std::string& agent, const std::optional<std::filesystem::path>& ready,
                   const RoundLog& log);

/// Appends one line, stamped with the time, to the sync log, unless `cause` was logged before
/// (the most recent causes are kept beside the log): a hook that fails on every prompt says so
/// once.
void log_hook_problem(const std::string& cause, const std::string& line);

}  // namespace dwx
