#include "dwx/platform/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dwx::platform {

std::error_code flush_to_storage(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code result;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // A file system that cannot sync (some special or network ones) is no reason never to
    // save at all: the rename still replaces the file whole.
    if (errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) result = {errno, std::system_category()};
    break;
  }
  ::close(fd);
  return result;
}

}  // namespace dwx::platform
