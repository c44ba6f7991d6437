// Recovery of work a killed process left: a rebase stopped in an agent's worktree.
#pragma once

#include <filesystem>
#include <optional>

namespace dwx {

/// Aborts a rebase left in the worktree and counts it. True when one was found. The worktree's
/// files keep the content they had before the abort (changed ones become uncommitted changes).
bool recover_interrupted_rebase(const std::filesystem::path& worktree);
/// True when the git directory named by the worktree's ".git" file holds rebase state.
bool rebase_pending_via_gitdir(const std::filesystem::path& worktree);
/// That rebase state entry ("rebase-merge" or "rebase-apply"), if any.
std::optional<std::filesystem::path> rebase_state_via_gitdir(const std::filesystem::path& worktree);
/// Adds one to `recovered_aborts` (saturating) and saves the settings.
void count_aborted_rebase();

}  // namespace dwx
