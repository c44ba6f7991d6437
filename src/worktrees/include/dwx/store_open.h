// Opening the store, the one step before anything touches a worktree, and the entries that take
// it: an agent's or project's worktree, and a commit of an agent's files.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/commit.h"
#include "dwx/ids.h"
#include "dwx/tracked_error.h"
#include "dwx/worktree.h"

namespace dwx {

/// Opens the store: makes sure the bare seed repository exists (created, configured and seeded
/// with an empty-tree commit on `main` on first use; pruned on later uses), then runs the
/// migration on it. The one step every public entry takes before it touches a worktree; the
/// migration's own steps take the seed it is given and never open the store again.
Tracked<std::filesystem::path> bootstrap_tracked_repo();

/// The worktree of an agent or project, created on first use on its own branch from `main`.
/// An invalid identifier is rejected before anything is touched. One that git cannot open (see
/// `worktree_fault`) is mended, with every file in it kept: from git's record of it, or, when
/// that record is gone, by adding it again on its branch; one that cannot be mended gives
/// `GitFailed` "cannot open the worktree <path>: <what is wrong>; <why it stays so>".
Tracked<std::filesystem::path> ensure_worktree(WorktreeKind kind, std::string_view id);

/// `ensure_worktree` for the agent; then, under the agent's lock (waiting for another process's local
/// steps on the agent, at most `kAgentLockWait`), recovery of a rebase a killed pull left, a
/// check that the worktree is on the agent's branch with no rebase left (else nothing is
/// committed), and `commit_in_worktree` there.
Tracked<void> commit_agent_files(std::string_view id, const std::vector<std::string>& files, const std::string& message,
                                 std::chrono::nanoseconds limit);

}  // namespace dwx
