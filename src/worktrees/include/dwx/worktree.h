// The worktrees of the seed, one per agent or project, as files: what keeps git from opening one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dwx/tracked_error.h"

namespace dwx {

enum class WorktreeKind { Agent, Project };

/// Where a worktree that has to be added starts when the seed has no branch of it yet.
enum class WorktreeStart {
  Main,     ///< the seed's `main`
  Origin,   ///< origin's copy of the agent's branch, fetched first; `main` when it cannot be fetched
  Fetched,  ///< origin's copy of the agent's branch that the caller has just fetched; no fetch of its own
};

/// What keeps git from opening the worktree, read from files without running git: its `.git`
/// must be a file "gitdir: <record>" naming one of the seed's worktree records, a complete one,
/// whose own `gitdir` names this `.git` back (git would otherwise open another worktree's
/// index and branch, or prune the record). Nothing when all holds.
std::optional<std::string> worktree_fault(const std::filesystem::path& worktree);

/// The worktree of an agent or project in `seed`, as `ensure_worktree` makes or mends it. A new
/// agent worktree with `WorktreeStart::Origin` starts where the seed's remote "origin" has the
/// agent's branch, so that a machine joining later carries on that history instead of starting
/// one of its own; where origin lacks the branch or does not answer, it starts from `main`. With
/// `WorktreeStart::Fetched` it starts from origin's copy in the seed as it is (`main` when the
/// seed has none): a round that fetched many agents' branches at once makes their worktrees
/// without a connection each. Its branch is made without an upstream: nothing is written to the seed's shared
/// configuration.
Outcome<std::filesystem::path> worktree_in(const std::filesystem::path& seed, WorktreeKind kind, std::string_view id,
                                           WorktreeStart start = WorktreeStart::Main);

}  // namespace dwx
