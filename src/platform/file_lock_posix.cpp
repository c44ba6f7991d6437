// POSIX advisory locks through flock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "dwx/platform/file_lock.h"

namespace dwx::platform {

// Owns the descriptor, and with it the lock. -1 means nothing was opened, so each early error
// return in acquire cleans up through this destructor.
class FileLockImpl {
 public:
  int fd = -1;
  ~FileLockImpl() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

// Tries without blocking and sleeps between tries, since a blocking flock could honour neither
// `limit` nor `stop_waiting`. The first try comes before any check, so a free lock is taken even
// with a limit of zero.
std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& file, Wait wait,
                                                           std::chrono::milliseconds limit, Mode mode,
                                                           const std::function<bool()>& stop_waiting) {
  auto impl = std::make_unique<FileLockImpl>();
  // A flock lock belongs to the open file description, so a program started with an inherited copy
  // would keep it held after the close here; O_CLOEXEC prevents that.
  impl->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (impl->fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int failed_tries = 0;
  const int how = mode == Mode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(impl->fd, how | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(std::error_code(errno, std::system_category()));
    if (wait == Wait::No) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (stop_waiting && stop_waiting()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(detail::lock_retry_pause(failed_tries++, deadline - std::chrono::steady_clock::now()));
  }
  return FileLock(std::move(impl));
}

// These members are defined here because unique_ptr can delete a FileLockImpl only where its type
// is complete. Assigning over a held FileLock releases the old lock.
FileLock::FileLock(std::unique_ptr<FileLockImpl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace dwx::platform
