// The tracked store's entries: opening the store (the seed's set-up, then the migration on it),
// the worktrees, the agent's worktree wired to the remote, and the payload commit with its round
// and the seed's housekeeping.
#include "dwx/tracked.h"

#include "dwx/migrate.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/sync.h"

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

Tracked<fs::path> ensure_agent_worktree(std::string_view id) {
  auto worktree = ensure_worktree(WorktreeKind::Agent, id);
  if (!worktree) return worktree;
  wire_origin(*worktree);
  return worktree;
}

Tracked<void> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                   const std::string& message) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  // One opening of the store, wired to the remote before the commit as every agent's worktree is.
  auto worktree = ensure_agent_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  if (auto committed = commit_agent_files_in(*worktree, id, files, message, kLocalLimit); !committed) return committed;
  // After the agent's lock is released: the round takes it only for its local steps.
  post_commit_sync(agent_branch(id), agent_dir(id));
  maintain_seed();
  return {};
}

Tracked<Checkpoint> checkpoint_agent(std::string_view id, Trigger trigger, const std::string& message) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  auto worktree = ensure_agent_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  auto made = checkpoint_agent_worktree(*worktree, id, trigger, message, kLocalLimit, kAgentLockWait);
  if (!made || !made->made()) return made;
  post_commit_sync(agent_branch(id), *worktree);
  maintain_seed();
  return made;
}

}  // namespace dwx
