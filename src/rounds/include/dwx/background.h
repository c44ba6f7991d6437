// What the hooks do: decide whether a background round is worth a process, and start it detached
// with its output in the sync log. The round itself (`serve_background_round`) is round.h's: the
// hooks' small program links none of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dwx/round.h"
#include "dwx/settings.h"

namespace dwx {

/// The command line of a background round, program first, for the live agents or for `agent`:
/// the caller's own (the library words none of its callers' command lines). Empty when the
/// caller cannot start one (its program is not to be found).
using RoundCommand = std::function<std::vector<std::string>(const std::optional<std::string>& agent)>;

/// Starts `command` detached: standard input from the null device, both outputs appended to the
/// sync log (moved to "sync.log.1" first once it is past 1 MiB), in a session of its own and at
/// low priority, so that neither the caller's terminal nor the pipes a host waits on reach it.
/// Gives its process id; nothing when it could not be started.
std::optional<std::uint32_t> start_background_round(const std::vector<std::string>& command);
/// The same at the caller's priority: for work that a person's session waits on a moment.
std::optional<std::uint32_t> start_detached(const std::vector<std::string>& command, bool low_priority);

/// The prompt hook's work, once its input is drained: when sync is ready and a live agent is due
/// (the settings read first: with sync off, nothing else is), makes sure one background round
/// runs, starting at most one process (`claim_prompt_round`). Prints nothing, never fails.
void serve_prompt(const RoundCommand& command);
/// The same, with the live agents from `live_agents`, and with the settings the caller has read
/// already (a hook reads the file once).
void serve_prompt(const RoundCommand& command, const std::function<std::vector<std::string>()>& live_agents);
void serve_prompt(const RoundCommand& command, const std::function<std::vector<std::string>()>& live_agents,
                  const Settings& settings);

/// The hook's pull of one agent: when sync is ready and the agent is due, starts its round.
void serve_agent_pull(const std::string& agent, const RoundCommand& command);

}  // namespace dwx
