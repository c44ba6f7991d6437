// Background rounds: the pulls that prompts start. One process at a time pulls every live agent
// that is due, with one listing and one fetch for all of them, so a prompt costs the remote two
// connections however many agents are live, and a failing remote fails once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/locks.h"

namespace dwx {

/// Receives what a round has to tell, one line at a time (for the sync log).
using RoundLog = std::function<void(const std::string& line)>;

/// The round a prompt starts. Under the background round lock (tried only: when it is held,
/// one more round is marked wanted instead), it pulls the live agents (`live_agents`, asked again
/// for every pass) that are due, that is not pulled successfully within the pull interval:
/// missing worktrees are made first; one listing of origin tells which branches it has and one
/// fetch brings them all; then each agent is rebased under its own lock and pushed when ahead.
/// Passes again while prompts mark rounds wanted (at most `kMaxRoundPasses` in all).
void run_background_round(const std::function<std::vector<std::string>()>& live_agents, const RoundLog& log);
inline constexpr int kMaxRoundPasses = 10;

/// The same round for one agent, without the store-wide lock (a hook's pull of one agent): one
/// fetch, nothing when the agent was pulled within the interval.
void run_agent_round(const std::string& id, const RoundLog& log);

/// The same at a session's start, whatever the interval: the agent's first read of its memory
/// must see what other machines pushed.
void run_session_pull(const std::string& id, const RoundLog& log);

/// The round a hook started, run in this process: at low priority, with git never asking for
/// anything (`set_background_git`); the round of the live agents, or of `agent`.
void serve_background_round(const std::optional<std::string>& agent, const RoundLog& log);

}  // namespace dwx
