// The worktrees of the seed, one per agent or project, as files: what keeps git from opening one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dwx/tracked_error.h"

namespace dwx {

enum class WorktreeKind { Agent, Project };

/// What keeps git from opening the worktree, read from files without running git: its `.git`
/// must be a file "gitdir: <record>" naming one of the seed's worktree records, a complete one,
/// whose own `gitdir` names this `.git` back (git would otherwise open another worktree's
/// index and branch, or prune the record). Nothing when all holds.
std::optional<std::string> worktree_fault(const std::filesystem::path& worktree);

/// The worktree of an agent or project in `seed`, as `ensure_worktree` makes or mends it.
Outcome<std::filesystem::path> worktree_in(const std::filesystem::path& seed, WorktreeKind kind, std::string_view id);

}  // namespace dwx
