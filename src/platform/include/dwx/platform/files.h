// Files the store reads from outside, and who else may change its own.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace dwx::platform {

/// True on Windows: for rules that differ by system but are plain data (a help text, which
/// default-home rule applies), so that no code outside this layer asks the compiler.
#if defined(_WIN32)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

/// The null device: below it there is nothing ("NUL" on Windows, "/dev/null" elsewhere).
const char* null_device();

/// Paths and UTF-8 text, the one place where they are converted. A path's text when it is
/// valid Unicode (POSIX bytes that are UTF-8; Windows UTF-16 without unpaired surrogates).
std::optional<std::string> path_unicode(const std::filesystem::path& p);
/// The path as text: what is not Unicode becomes U+FFFD.
std::string path_text(const std::filesystem::path& p);
/// The path that UTF-8 text names: the bytes as they are on POSIX, converted to UTF-16 on
/// Windows (never through the ANSI code page, which would name a different file).
std::filesystem::path path_from_text(std::string_view text);

/// The whole of a regular file (a symbolic link to one counts), read without ever blocking on
/// what is not one (a FIFO, a device). Errors: std::errc::invalid_argument for anything but a
/// regular file, std::errc::file_too_large past `max_bytes`, or the system's error.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

/// True when users other than the owner may write the file or directory (POSIX: the group or
/// others write bit). Windows access lists are not looked at: false there.
bool writable_by_others(const std::filesystem::path& path);

/// True when `path` (through symbolic links) is a regular file that this user may run (POSIX:
/// execute permission as access(2) judges it); on Windows, a regular file.
bool runnable_file(const std::filesystem::path& path);

/// Lets only the owner read and write (and enter, for a directory) `path` (POSIX: 0600 or
/// 0700). Nothing to do on Windows, where a user's profile is private already.
std::error_code make_private(const std::filesystem::path& path);

}  // namespace dwx::platform
