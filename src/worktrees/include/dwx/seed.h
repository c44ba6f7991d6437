// The seed repository's housekeeping, which never outlives the command that starts it.
#pragma once

#include <filesystem>

#include "dwx/tracked_error.h"

namespace dwx {

/// True when the seed has piled up so many loose objects or packs that git would pack it: two
/// folder listings, no git.
bool seed_housekeeping_due(const std::filesystem::path& seed);
/// When it is due, packs the seed (`gc --auto`) in the foreground: housekeeping never outlives
/// the command that started it.
void maintain_seed();

/// The seed, set up when it is unfinished (under the bootstrap lock) and pruned otherwise (once
/// in a process: a later call finds it pruned).
struct PreparedSeed {
  std::filesystem::path path;
  bool existed = false;  ///< finished by an earlier call: this one at most pruned
};
Outcome<PreparedSeed> prepare_seed();

}  // namespace dwx
