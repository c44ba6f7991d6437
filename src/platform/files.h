// Files the store reads from outside, and who else may change its own.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace dwx::platform {

/// The whole of a regular file (a symbolic link to one counts), read without ever blocking on
/// what is not one (a FIFO, a device). Errors: std::errc::invalid_argument for anything but a
/// regular file, std::errc::file_too_large past `max_bytes`, or the system's error.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& file,
                                                              std::size_t max_bytes);

/// True when users other than the owner may write the file or directory (POSIX: the group or
/// others write bit). Windows access lists are not looked at: false there.
bool writable_by_others(const std::filesystem::path& path);

/// Lets only the owner read and write (and enter, for a directory) `path` (POSIX: 0600 or
/// 0700). Nothing to do on Windows, where a user's profile is private already.
std::error_code make_private(const std::filesystem::path& path);

}  // namespace dwx::platform
