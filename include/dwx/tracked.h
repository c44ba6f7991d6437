// The tracked store: the seed repository, agent worktrees and payload commits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "dwx/git.h"
#include "dwx/ids.h"
#include "dwx/tracked_error.h"

namespace dwx {

/// Opens the store: makes sure the bare seed repository exists (created, configured and seeded
/// with an empty-tree commit on `main` on first use; pruned on later uses), then runs the
/// migration on it. The one step every public entry takes before it touches a worktree; the
/// migration's own steps take the seed it is given and never open the store again.
Tracked<std::filesystem::path> bootstrap_tracked_repo();

enum class WorktreeKind { Agent, Project };

/// The worktree of an agent or project, created on first use on its own branch from `main`.
/// An invalid identifier is rejected before anything is touched. One that git cannot open (see
/// `worktree_fault`) is mended, with every file in it kept: from git's record of it, or, when
/// that record is gone, by adding it again on its branch; one that cannot be mended gives
/// `GitFailed` "cannot open the worktree <path>: <what is wrong>; <why it stays so>".
Tracked<std::filesystem::path> ensure_worktree(WorktreeKind kind, std::string_view id);

/// What keeps git from opening the worktree, read from files without running git: its `.git`
/// must be a file "gitdir: <record>" naming one of the seed's worktree records, a complete one,
/// whose own `gitdir` names this `.git` back (git would otherwise open another worktree's
/// index and branch, or prune the record). Nothing when all holds.
std::optional<std::string> worktree_fault(const std::filesystem::path& worktree);

/// `ensure_worktree` for an agent, then the remote wiring of sync (which never fails it).
Tracked<std::filesystem::path> ensure_agent_worktree(std::string_view id);

/// The limit of one local step on `files` files: `base`, and `kLocalLimitPerFile` for each.
std::chrono::nanoseconds local_step_limit(std::chrono::nanoseconds base, std::size_t files);

/// Adds the files (relative to the worktree; never read as options or patterns) in one git
/// call, and commits exactly them, whatever else is staged, with the message and the stamp,
/// under the bootstrap identity. An empty list adds nothing and commits what is staged. Each
/// of the two steps gets `local_step_limit(limit, files.size())`; a commit killed at its limit
/// is reported made when `branch` moved. Takes no lock: an agent's worktree is committed to
/// under the agent's lock (`commit_agent_files`).
Tracked<void> commit_in_worktree(const std::filesystem::path& worktree, const std::string& branch,
                                 const std::vector<std::string>& files, const std::string& message,
                                 std::chrono::nanoseconds limit);

/// `ensure_agent_worktree`; then, under the agent's lock (waiting for another process's local
/// steps on the agent, at most `kAgentLockWait`), recovery of a rebase a killed pull left, a
/// check that the worktree is on the agent's branch with no rebase left (else nothing is
/// committed), and `commit_in_worktree` there.
Tracked<void> commit_agent_files(std::string_view id, const std::vector<std::string>& files,
                                 const std::string& message, std::chrono::nanoseconds limit);

/// True when the seed has piled up so many loose objects or packs that git would pack it: two
/// folder listings, no git.
bool seed_housekeeping_due(const std::filesystem::path& seed);
/// When it is due, packs the seed (`gc --auto`) in the foreground: housekeeping never outlives
/// the command that started it.
void maintain_seed();

/// The public payload commit: `commit_agent_files` with `kLocalLimit` per git call, then, with the
/// lock released, the post-commit sync (whose outcome never changes the result) and the seed's
/// housekeeping when it is due.
Tracked<void> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                   const std::string& message);

}  // namespace dwx
