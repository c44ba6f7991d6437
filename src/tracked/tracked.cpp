// The tracked store's entries that also sync: the worktree wired to the remote, and the payload
// commit with its round and the seed's housekeeping.
#include "dwx/tracked.h"

#include "opened_store.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/sync.h"

namespace dwx {
namespace fs = std::filesystem;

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
