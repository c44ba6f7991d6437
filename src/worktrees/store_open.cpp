// Opening the store: the seed's set-up, then the migration on it; and the public entries that
// open it before they touch a worktree.
#include "dwx/store_open.h"

#include "opened_store.h"

namespace dwx {
namespace fs = std::filesystem;

Tracked<fs::path> bootstrap_tracked_repo() {
  // Set-up first, then the migration, which works on the seed it is given and never opens
  // the store again.
  auto seed = prepare_seed();
  if (!seed) return std::unexpected(seed.error());
  (void)run_migration([&]() -> Tracked<fs::path> { return seed->path; }, seed->existed, {});
  return seed->path;
}

Tracked<fs::path> ensure_worktree(WorktreeKind kind, std::string_view id) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  auto seed = bootstrap_tracked_repo();
  if (!seed) return std::unexpected(seed.error());
  return worktree_in(*seed, kind, id);
}

Tracked<void> commit_agent_files(std::string_view id, const std::vector<std::string>& files, const std::string& message,
                                 std::chrono::nanoseconds limit) {
  // The worktree first, without the lock: opening the store may migrate, and the migration
  // commits agents, each under its own lock. So no lock is ever taken while another agent's is
  // held.
  auto worktree = ensure_worktree(WorktreeKind::Agent, id);
  if (!worktree) return std::unexpected(worktree.error());
  return commit_agent_files_in(*worktree, id, files, message, limit);
}

}  // namespace dwx
