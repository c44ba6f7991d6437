// Advisory whole-file locks between processes, released by the system when a process dies.
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

namespace dwx::platform {

class FileLockImpl;

/// A lock on a lock file (created when absent): exclusive, or shared with other shared holders.
/// Move-only; unlocked on destruction.
class FileLock {
 public:
  enum class Wait { No, Yes };
  enum class Mode { Exclusive, Shared };
  /// Takes the lock. With Wait::No, a lock held elsewhere gives std::errc::resource_unavailable_try_again;
  /// with Wait::Yes, waits up to `limit` and then gives std::errc::timed_out. `stop_waiting`, when
  /// given, is asked between tries: once it says so, the wait ends with std::errc::operation_canceled
  /// (for a waiter whose business another holder can finish for it).
  static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& file, Wait wait,
                                                          std::chrono::milliseconds limit = {},
                                                          Mode mode = Mode::Exclusive,
                                                          const std::function<bool()>& stop_waiting = {});
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

 private:
  explicit FileLock(std::unique_ptr<FileLockImpl> impl);
  std::unique_ptr<FileLockImpl> impl_;
};

namespace detail {
/// How long a waiter sleeps before its next try, given how many tries failed so far: 1, 2, 4, 8
/// and 16 ms, then 20 ms, never past `left`. Most holdings last a few milliseconds (a settings
/// write), so the first tries come soon: a fixed 20 ms would add that much to every wait.
inline std::chrono::milliseconds lock_retry_pause(int failed_tries, std::chrono::steady_clock::duration left) {
  const auto pause = std::chrono::milliseconds(failed_tries < 5 ? 1 << failed_tries : 20);
  return std::max(std::chrono::milliseconds(1), std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(left)));
}
}  // namespace detail

}  // namespace dwx::platform
