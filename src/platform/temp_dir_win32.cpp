// Windows temporary directories: a random name below the user's temporary directory, created
// with CreateDirectoryW so that an existing name is never reused.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <random>
#include <string>
#include <system_error>

#include "dwx/platform/temp_dir.h"

namespace dwx::platform {
namespace {

// Read-only files (git writes its objects that way) cannot be deleted on Windows until the
// attribute is cleared.
void clear_read_only(const std::filesystem::path& p) {
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
    ::SetFileAttributesW(p.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 rng((static_cast<std::uint64_t>(seed()) << 32) ^ ::GetCurrentProcessId() ^
                      (static_cast<std::uint64_t>(counter.fetch_add(1)) << 48));
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 10; ++i) name += alphabet[rng() % 36];
    auto candidate = base / name;
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = std::move(candidate);
      return;
    }
    error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) break;
  }
  throw std::filesystem::filesystem_error("cannot create temporary directory", base,
                                          std::error_code(static_cast<int>(error), std::system_category()));
}

TempDir::~TempDir() {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    clear_read_only(it->path());
  }
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace dwx::platform
