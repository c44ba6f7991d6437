// A commit in a worktree: exactly the files named, stamped, under the store's identity.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/tracked_error.h"

namespace dwx {

/// The limit of one local step on `files` files: `base`, and `kLocalLimitPerFile` for each.
std::chrono::nanoseconds local_step_limit(std::chrono::nanoseconds base, std::size_t files);

/// Adds the files (relative to the worktree; never read as options or patterns) in one git
/// call, and commits exactly them, whatever else is staged, with the message and the stamp,
/// under the bootstrap identity. An empty list adds nothing and commits what is staged. Each
/// of the two steps gets `local_step_limit(limit, files.size())`; a commit killed at its limit
/// is reported made when `branch` moved. Takes no lock: an agent's worktree is committed to
/// under the agent's lock (`commit_agent_files`).
Tracked<void> commit_in_worktree(const std::filesystem::path& worktree, const std::string& branch,
                                 const std::vector<std::string>& files, const std::string& message,
                                 std::chrono::nanoseconds limit);

}  // namespace dwx
