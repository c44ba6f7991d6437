// The tracked store's entries: opening the store, an agent's or project's worktree (an agent's
// wired to the remote), and the commits of an agent's files (the payload commit followed by its
// round). Includes every header of the tracked store.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/commit.h"
#include "dwx/git.h"
#include "dwx/ids.h"
#include "dwx/seed.h"
#include "dwx/sync.h"
#include "dwx/tracked_error.h"
#include "dwx/worktree.h"

namespace dwx {

// The entries give their failure as a `TrackedError`, made from the failure record of the steps
// below in one place (`tracked`).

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

/// `ensure_worktree` for an agent, then the remote wiring of sync (which never fails it).
Tracked<std::filesystem::path> ensure_agent_worktree(std::string_view id);

/// What a payload commit tells a caller that asks, beyond its success: the commit made
/// (`short_head_if_current` tells whether the sync left it the head), and why the round after
/// it left it unpushed.
struct PayloadReport {
  MadeCommit made;
  std::optional<NotPushed> not_pushed;
};

/// The public payload commit: `commit_agent_files` with `kLocalLimit` per git call, then, with the
/// lock released, the post-commit sync (whose outcome never changes the result) and the seed's
/// housekeeping when it is due. Success carries no value; `report`, when given, is filled.
Tracked<void> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                   const std::string& message, PayloadReport* report = nullptr);

// ---- The same steps for the library's own callers, which take the failure record as it is ----

/// `bootstrap_tracked_repo`.
Outcome<std::filesystem::path> open_store();
/// `ensure_worktree`.
Outcome<std::filesystem::path> open_worktree(WorktreeKind kind, std::string_view id);
/// `ensure_agent_worktree`.
Outcome<std::filesystem::path> open_agent_worktree(std::string_view id);
/// The store opened and, while sync is on, its origin pointed at the settings' remote: a round
/// lists and fetches the branches of agents that have no worktree yet before it makes theirs.
/// Fails when the store cannot be opened, or when processes setting it up kept its
/// configuration busy past `kBootstrapLockWait`.
Outcome<void> open_wired_store();
/// `open_agent_worktree` after `open_wired_store` and a round's own fetch: from origin's copy of
/// the branch as that fetch left it in the seed when `origin_fetched`, else from `main`; no
/// connection of its own, and the store is not opened again.
Outcome<std::filesystem::path> open_fetched_agent_worktree(std::string_view id, bool origin_fetched);
/// `commit_agent_files`.
Outcome<void> commit_agent(std::string_view id, const std::vector<std::string>& files, const std::string& message,
                           std::chrono::nanoseconds limit);

/// A checkpoint of the agent's worktree (`checkpoint_in_worktree`: everything git shows, no file
/// named), under the agent's lock as a payload commit is, with `kLocalLimit` per git call; when
/// it made a commit, the post-commit sync and the seed's housekeeping follow as after a payload
/// commit (`not_pushed` likewise). Works whether sync is on or off.
Outcome<Checkpoint> checkpoint_agent(std::string_view id, Trigger trigger, const std::string& message,
                                     std::optional<NotPushed>* not_pushed = nullptr);

}  // namespace dwx
