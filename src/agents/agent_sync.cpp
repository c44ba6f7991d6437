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

// Why the gate keeps a round from starting; nothing while it is open.
std::optional<SyncError> shut_gate(bool force) {
  const SyncSettings s = load_sync_settings();
  const SyncGate gate = sync_gate(s, now_text(), force);
  auto shut = shut_gate_failure(s, gate);
  if (!shut) return std::nullopt;
  return SyncError{std::move(*shut), SyncStep::Gate, {}, gate};
}

template <class Round>
std::expected<SyncRound, SyncError> agent_round(std::string_view id, bool force, Round round) {
  if (auto shut = shut_gate(force)) return std::unexpected(std::move(*shut));
  auto worktree = ensure_agent_worktree(id);
  if (!worktree) {
    return std::unexpected(
        SyncError{as_failure(worktree.error(), "open the agent's worktree"), SyncStep::Open, {}, SyncGate::Open});
  }
  return round(agent_branch(id), *worktree);
}

}  // namespace

std::expected<SyncRound, SyncError> pull_agent(std::string_view id, bool force) {
  return agent_round(id, force, [](const std::string& branch, const fs::path& wt) { return sync_pull(branch, wt); });
}

std::expected<SyncRound, SyncError> push_agent(std::string_view id, bool force) {
  return agent_round(id, force, [](const std::string& branch, const fs::path& wt) { return sync_push(branch, wt); });
}

}  // namespace dwx
