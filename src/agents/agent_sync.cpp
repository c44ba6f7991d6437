// Foreground rounds of one agent: through the gate, in the agent's wired worktree.
#include "dwx/agent_sync.h"

#include <fmt/format.h>

#include "dwx/git_failure.h"
#include "dwx/paths.h"
#include "dwx/remote.h"
#include "dwx/settings.h"
#include "dwx/timestamps.h"
#include "dwx/tracked.h"

namespace dwx {
namespace fs = std::filesystem;

namespace {

template <class Round>
Outcome<SyncRound> agent_round(std::string_view id, bool force, Round round) {
  const Settings settings = load_settings();
  const std::string now = now_text();
  if (auto shut = shut_gate_failure(settings.sync, sync_gate(settings.sync, now, force))) return std::unexpected(*shut);
  // The remote refused this agent's branch alone: it waits as the store waits, and forcing goes
  // past it as past the store's back-off.
  if (!force) {
    if (auto waiting = agent_backoff_failure(settings.zib, id, now)) return std::unexpected(*waiting);
  }
  auto worktree = open_agent_worktree(id);
  if (!worktree) {
    // In the store's words, which say what kind of failure it was ("worktree add failed: ...").
    Failure f = worktree.error();
    f.cause = store_failure_text(f);
    f.step = "open the agent's worktree";
    return std::unexpected(std::move(f));
  }
  return round(agent_branch(id), *worktree);
}

}  // namespace

Outcome<SyncRound> pull_agent(std::string_view id, bool force, std::vector<std::string>* said) {
  return agent_round(id, force,
                     [said](const std::string& branch, const fs::path& wt) { return sync_pull(branch, wt, said); });
}

Outcome<SyncRound> push_agent(std::string_view id, bool force) {
  return agent_round(id, force, [](const std::string& branch, const fs::path& wt) { return sync_push(branch, wt); });
}

}  // namespace dwx
