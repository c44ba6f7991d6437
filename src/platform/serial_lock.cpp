// Process-wide keyed locks.
#include "dwx/platform/serial_lock.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace dwx::platform {
namespace {

// Entries are never erased, so the returned reference stays valid after registry_mu is released,
// and equal keys share one mutex.
std::mutex& lock_for(const std::string& key) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mu);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

void run_serial(const std::vector<std::string>& keys, const std::optional<std::filesystem::path>& file,
                const std::function<void()>& body) {
  if (file) throw std::invalid_argument("cross-process serial locks are not supported");
  std::vector<std::unique_lock<std::mutex>> held;
  held.reserve(keys.size());
  // Blocks on each key in list order while holding the earlier ones, so callers with keys in
  // common must list them in the same order, without duplicates.
  for (const auto& key : keys) held.emplace_back(lock_for(key));
  body();
  while (!held.empty()) held.pop_back();
}

}  // namespace dwx::platform
