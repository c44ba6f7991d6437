// Files from outside, read without blocking; owner-only modes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "dwx/platform/env.h"
#include "dwx/platform/files.h"

namespace dwx::platform {

const char* null_device() { return "/dev/null"; }

std::optional<std::string> path_unicode(const std::filesystem::path& p) {
  if (!is_valid_utf8(p.native())) return std::nullopt;
  return p.native();
}

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& file,
                                                              std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. The type
  // is checked on the open descriptor, so a file swapped after a check cannot slip through.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read is no smaller for it.
    if (bytes.size() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return bytes;
}

bool writable_by_others(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool runnable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::error_code make_private(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {errno, std::system_category()};
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace dwx::platform
