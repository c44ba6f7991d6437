// How the store writes its files (whole, through a temporary sibling) and how much of a file
// from outside it reads.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "dwx/error.h"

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

/// Whether `write_atomic` flushes the new contents to storage before they take the name.
enum class Flush {
  ToStorage,  ///< after a crash the target holds the old contents or the new, never less
  No,         ///< for a record that a crash may lose without harm (it is written again)
};

/// Writes `contents` to a temporary sibling of the target, then renames it onto the target.
/// Fails with the I/O error of the step that failed (kind Io, its code in `io`); nothing is
/// created when the directory is missing. A Unique temporary file is removed again when the
/// write or the rename fails.
Outcome<void> write_atomic(const std::filesystem::path& target, std::string_view contents,
                           TempName temp = TempName::Fixed, FileAccess access = FileAccess::Default,
                           Flush flush = Flush::ToStorage);

/// Appends "<now> <line>" to the sync log, the line made one line, the log's folder made when
/// missing. One short append: lines of several processes never mix. Failure changes nothing.
void append_to_sync_log(std::string_view line);

/// Where a write of `path` lands: through symbolic links (a dotfile manager's) to the file they
/// name, so that replacing it keeps the link.
std::filesystem::path write_target(std::filesystem::path path);

/// The most the store reads of a file that comes from outside (settings, the host's files).
inline constexpr std::size_t kMaxOutsideFileBytes = 1 << 20;

/// The deepest nesting of arrays and objects the store reads in a JSON file: far beyond any real
/// file, and shallow enough that reading, comparing, copying and writing the document (which
/// recurse) never exhaust a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

/// How deeply arrays and objects nest in JSON text, counted on the brackets outside strings
/// without parsing (so before a parser recurses); malformed text counts as far as it goes. The
/// count stops once it passes `stop_after`.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after = kMaxJsonDepth);

/// Why the store refuses a file that it could read, or will not write one.
enum class StoreFileError {
  NestedTooDeep = 1,  ///< nested deeper than kMaxJsonDepth
  WouldBeTooLarge,    ///< written out, larger than its reader accepts
};
const std::error_category& store_file_category();
std::error_code make_error_code(StoreFileError e);

}  // namespace dwx

template <>
struct std::is_error_code_enum<dwx::StoreFileError> : std::true_type {};
