// A pull or a push of one agent, asked for by a person: the gate, the agent's worktree, and the
// round.
#pragma once

#include <expected>
#include <string_view>

#include "dwx/sync.h"

namespace dwx {

/// One pull round of agent `id` (`sync_pull`) in its worktree, made when missing and wired
/// (`ensure_agent_worktree`). Nothing is tried while the gate is shut (step Gate: sync off or
/// failing, or backing off unless `force`; the cause says which in words: "sync is declined",
/// "sync is failing (<reason>)", "backing off after <n> failure(s) until <time>"), or when the
/// worktree cannot be had (step Open). The id must be valid: ask `is_valid_id` first.
std::expected<SyncRound, SyncError> pull_agent(std::string_view id, bool force);

/// One push round of agent `id` (`sync_push`), with the gate and the worktree as for a pull.
std::expected<SyncRound, SyncError> push_agent(std::string_view id, bool force);

}  // namespace dwx
