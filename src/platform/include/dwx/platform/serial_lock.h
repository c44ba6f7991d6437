// A process-wide lock per key name, for test bodies that must never overlap.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dwx::platform {

/// Runs `body` while holding the process-wide lock of every key, taken in list order and
/// released in reverse, also when `body` throws. The lock object of a key is created on first
/// use and lives until the process ends. `file` names a cross-process lock; only the
/// in-process form (nullopt) is supported.
void run_serial(const std::vector<std::string>& keys, const std::optional<std::filesystem::path>& file,
                const std::function<void()>& body);

}  // namespace dwx::platform
