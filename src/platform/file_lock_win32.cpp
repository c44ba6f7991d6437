// Windows advisory locks through LockFileEx on the whole file; the system drops the lock when
// the handle is closed or the process dies.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <thread>

#include "dwx/platform/file_lock.h"

namespace dwx::platform {

class FileLockImpl {
 public:
  HANDLE file = INVALID_HANDLE_VALUE;
  bool locked = false;
  ~FileLockImpl() {
    if (file == INVALID_HANDLE_VALUE) return;
    if (locked) {
      OVERLAPPED ov{};
      ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &ov);
    }
    ::CloseHandle(file);
  }
};

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& file, Wait wait,
                                                           std::chrono::milliseconds limit, Mode mode,
                                                           const std::function<bool()>& stop_waiting) {
  auto impl = std::make_unique<FileLockImpl>();
  // Shared access, so other processes can open the file to ask for the lock; the lock, not
  // the sharing mode, is what excludes them. The handle is not inherited by children.
  impl->file =
      ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->file == INVALID_HANDLE_VALUE) {
    return std::unexpected(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int failed_tries = 0;
  for (;;) {
    OVERLAPPED ov{};
    const DWORD how = (mode == Mode::Shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK) | LOCKFILE_FAIL_IMMEDIATELY;
    if (::LockFileEx(impl->file, how, 0, MAXDWORD, MAXDWORD, &ov)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    if (wait == Wait::No) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (stop_waiting && stop_waiting()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(detail::lock_retry_pause(failed_tries++, deadline - std::chrono::steady_clock::now()));
  }
  impl->locked = true;
  return FileLock(std::move(impl));
}

FileLock::FileLock(std::unique_ptr<FileLockImpl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace dwx::platform
