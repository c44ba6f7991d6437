// The steps that pull rounds are made of, shared by the one-agent rounds and the background
// round of many agents. Private to the library.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "dwx/sync.h"

namespace dwx::steps {

/// The remote a round works against, as the settings named it when the round began: an outcome
/// is recorded only while the settings still name it. A user who switched to another remote
/// meanwhile must not find the new one failing, or backing off, for what the old one did.
using RoundRemote = std::optional<std::string>;

SyncError step_error(SyncStep step, GitRunError error);

/// The local steps of a pull; the caller holds the agent's lock. Recovers a rebase a crash
/// left, takes the uncommitted work into the agent's record, rebases onto origin's branch (as
/// fetched already) and puts the work back. The rebase's outcome is recorded.
std::expected<void, SyncError> rebase_locked(const std::string& branch, const std::filesystem::path& worktree,
                                             const RoundRemote& remote);

/// Pushes the branch to origin and records the outcome.
std::expected<void, SyncError> push_now(const std::string& branch, const std::filesystem::path& worktree,
                                        const RoundRemote& remote);

/// Whether the branch holds commits that origin's copy (as last fetched) lacks; a branch origin
/// has never had is ahead once it holds anything beyond main.
bool ahead_of_origin(const std::string& branch, const std::filesystem::path& worktree);

}  // namespace dwx::steps
