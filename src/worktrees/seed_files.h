// What the seed's set-up, its worktrees and the commits in them share: the seed's refs read from
// its files, the prune of its worktree list, and the limits of those steps.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace dwx {

inline constexpr std::chrono::seconds kPruneLimit{5};
inline constexpr std::chrono::seconds kSetupLimit{20};

/// The commit a branch of the seed names, read from its loose or packed ref without git; nothing
/// when neither names one.
std::optional<std::string> branch_head_from_files(const std::filesystem::path& seed, const std::string& branch);

/// Housekeeping that changes the list of worktrees: at most once per seed in a process, and
/// skipped while a fetch reads that list or a worktree is being added (the next call prunes).
void prune_worktrees(const std::filesystem::path& seed);

}  // namespace dwx
