// The migration of a store from the older flat layout, where each agent's files lay side by
// side in the tracked root, into the agents' worktrees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "dwx/tracked_error.h"

namespace dwx {

/// Progress of a migration, for a display: agents done so far and in all.
using MigrationProgress = std::function<void(std::size_t done, std::size_t total, std::string_view id)>;

/// Moves the flat layout into worktrees and commits each agent. Returns how many agents were
/// committed, or Io when the tracked root cannot be listed. Sets the seed up only when an agent
/// needs a worktree. Every call that opens the store (`bootstrap_tracked_repo`, and through it
/// each `ensure_worktree`) runs this once the seed is ready.
Tracked<std::uint32_t> migrate_legacy_layout(bool repo_existed, const MigrationProgress& progress = {});

/// What one migration run did, for a caller that must tell success from failure.
struct MigrationReport {
  std::uint32_t migrated = 0;  ///< agents whose files were moved and committed
  /// Agents left (partly) unmigrated: no worktree, a file that could not be moved, or a
  /// commit that failed. Each has had its warning.
  std::uint32_t failed = 0;
};
/// `migrate_legacy_layout`, reporting failed agents too.
Outcome<MigrationReport> migrate_legacy_layout_report(bool repo_existed, const MigrationProgress& progress = {});

/// Writes the agent's info.json from its legacy info file, unless one exists. True when written.
bool seed_agent_info(std::string_view id);

/// The migration on a seed that `seed` gives when an agent needs a worktree (asked once, and
/// only then: a store with nothing to migrate is not set up for it). It never opens the store
/// itself, so that opening the store (set-up, then migration) cannot come round again.
Outcome<MigrationReport> run_migration(const std::function<Outcome<std::filesystem::path>()>& seed, bool repo_existed,
                                       const MigrationProgress& progress);

}  // namespace dwx
