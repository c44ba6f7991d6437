// Temporary directories with unique names, removed with their contents at scope end.
#pragma once

#include <filesystem>

namespace dwx::platform {

/// A fresh directory inside the system's temporary directory. Removed recursively when the
/// object is destroyed (also while an exception propagates); a failed removal is ignored.
class TempDir {
 public:
  /// Creates the directory; throws std::filesystem::filesystem_error when it cannot.
  explicit TempDir(const std::string& prefix = "dwx-");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dwx::platform
