// The seed repository's housekeeping, which never outlives the command that starts it.
#pragma once

#include <filesystem>

namespace dwx {

/// True when the seed has piled up so many loose objects or packs that git would pack it: two
/// folder listings, no git.
bool seed_housekeeping_due(const std::filesystem::path& seed);
/// When it is due, packs the seed (`gc --auto`) in the foreground: housekeeping never outlives
/// the command that started it.
void maintain_seed();

}  // namespace dwx
