// The steps of the store that take an opened seed and never open it themselves: the migration
// runs on them, so that opening the store (set-up, then migration) cannot come round again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/migrate.h"
#include "dwx/tracked_error.h"
#include "dwx/worktree.h"

namespace dwx {

/// The seed, set up when it is unfinished (under the bootstrap lock) and pruned otherwise.
struct PreparedSeed {
  std::filesystem::path path;
  bool existed = false;  ///< finished by an earlier call: this one only pruned
};
Tracked<PreparedSeed> prepare_seed();

/// The worktree of an agent or project in `seed`, as `ensure_worktree` makes or mends it.
Tracked<std::filesystem::path> worktree_in(const std::filesystem::path& seed, WorktreeKind kind, std::string_view id);

/// Under the agent's lock: recovery of a rebase a killed pull left, the check that the worktree
/// is on the agent's branch, and `commit_in_worktree`.
Tracked<void> commit_agent_files_in(const std::filesystem::path& worktree, std::string_view id,
                                    const std::vector<std::string>& files, const std::string& message,
                                    std::chrono::nanoseconds limit);

/// The migration on a seed that `seed` gives when an agent needs a worktree (asked once, and
/// only then: a store with nothing to migrate is not set up for it).
Tracked<MigrationReport> run_migration(const std::function<Tracked<std::filesystem::path>()>& seed, bool repo_existed,
                                       const MigrationProgress& progress);

}  // namespace dwx
