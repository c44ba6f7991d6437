// POSIX temporary directories through mkdtemp.
#include <unistd.h>  // mkdtemp on macOS; glibc declares it in <stdlib.h> as well

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "dwx/platform/temp_dir.h"

namespace dwx::platform {

// Makes a uniquely named directory on construction and deletes it with its contents on
// destruction. mkdtemp replaces the six X characters in pattern in place, so path_ can only be
// taken from pattern after the call.
TempDir::TempDir(const std::string& prefix) {
  const auto base = std::filesystem::temp_directory_path();
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    throw std::filesystem::filesystem_error("cannot create temporary directory", base,
                                            std::error_code(errno, std::system_category()));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make what a test made read-only removable again before removing it.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::error_code e;
    if (it->is_directory(e) && !it->is_symlink(e)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   e);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace dwx::platform
