// A pull or a push of one agent, asked for by a person: the gate, the agent's worktree, and the
// round.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/sync.h"

namespace dwx {

/// One pull round of agent `id` (`sync_pull`) in its worktree, made when missing and wired
/// (`open_agent_worktree`). Nothing is tried while the gate is shut (step `kGateStep`: sync off
/// or failing, or backing off unless `force`, as `shut_gate_failure` words it), or when the
/// worktree cannot be had (its failure in the store's words). The id must be valid: ask `is_valid_id` first.
/// What the pull did to either side's work that a person must know of goes to `said`, one line each.
Outcome<SyncRound> pull_agent(std::string_view id, bool force, std::vector<std::string>* said = nullptr);

/// One push round of agent `id` (`sync_push`), with the gate and the worktree as for a pull.
Outcome<SyncRound> push_agent(std::string_view id, bool force);

}  // namespace dwx
