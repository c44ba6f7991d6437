// Restoring an agent's kept work, into a worktree made again when the agent was removed.
#include <fmt/format.h>

#include "dwx/agents.h"
#include "dwx/paths.h"
#include "dwx/tracked.h"

namespace dwx {
namespace fs = std::filesystem;

// Hands the kept work of the agent's branch to `restore_agent_work`, after making the worktree
// again when its `.git` is absent; each failure returns before the next step starts.
Outcome<AgentRestore> restore_agent(std::string_view id) {
  const std::string agent(id);
  if (!is_valid_id(id)) {
    return std::unexpected(invalid_id_failure(id));
  }
  const std::string branch = agent_branch(id);
  const fs::path wt = agent_dir(id);
  if (!path_present(wt / ".git")) {
    auto kept = list_kept_work(branch);
    // Kept work is looked for before any worktree is made, so an id with nothing to restore does
    // not gain one.
    if (!kept || kept->empty()) {
      return std::unexpected(Failure{Failure::Kind::Missing,
                                     fmt::format("agent {} has no worktree, so no kept work", agent),
                                     "restore the kept work",
                                     {}});
    }
    if (auto made = open_agent_worktree(id); !made) {
      Failure f = made.error();
      f.step = "make the agent's worktree again";
      // The text is built before the assignment replaces `f.cause`, so the first cause survives
      // inside the new one.
      f.cause = fmt::format("agent {} has kept work but no worktree, and making one failed: {}", agent,
                            store_failure_text(f));
      return std::unexpected(std::move(f));
    }
  }
  auto outcome = restore_agent_work(branch, wt);
  if (!outcome) {
    Failure f = std::move(outcome.error());
    // Only the cause is reworded; kind and step stay as `restore_agent_work` set them.
    f.cause = fmt::format("restore of agent {} failed: {}", agent, f.cause);
    return std::unexpected(std::move(f));
  }
  return AgentRestore{wt, std::move(*outcome)};
}

}  // namespace dwx
