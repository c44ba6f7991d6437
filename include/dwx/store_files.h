// How the store writes its files (whole, through a temporary sibling) and how much of a file
// from outside it reads.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace dwx {

/// How `write_atomic` names its temporary sibling.
enum class TempName {
  Fixed,   ///< "<name>.tmp": one writer per target at a time
  Unique,  ///< "<name>.<random>.tmp": writers in several processes each replace the target whole
};

/// Who may read a file `write_atomic` writes.
enum class FileAccess {
  Default,    ///< as the umask says
  OwnerOnly,  ///< the owner only (POSIX 0600), from before the first byte is written
  AsBefore,   ///< as the target's were (as the umask says when there is none): a user's file
              ///< keeps who may read it
};

/// Writes `contents` to a temporary sibling of the target, then renames it onto the target.
/// Returns the error of the step that failed; nothing is created when the directory is missing.
/// A Unique temporary file is removed again when the write or the rename fails.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::string_view contents, TempName temp = TempName::Fixed,
                                                  FileAccess access = FileAccess::Default);

/// Where a write of `path` lands: through symbolic links (a dotfile manager's) to the file they
/// name, so that replacing it keeps the link.
std::filesystem::path write_target(std::filesystem::path path);

/// The most the store reads of a file that comes from outside (settings, the host's files).
inline constexpr std::size_t kMaxOutsideFileBytes = 1 << 20;

}  // namespace dwx
