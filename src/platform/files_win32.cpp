// Files from outside, read without blocking (Windows).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "dwx/platform/files.h"

namespace dwx::platform {

const char* null_device() { return "NUL"; }

// Validates the pairing of surrogates first, then converts. The units D83D DE00 pass as one pair
// and the extra increment skips the second; a D83D at the very end, or a DE00 with no lead before
// it, gives nullopt. An empty path gives empty text, not nullopt.
std::optional<std::string> path_unicode(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  for (std::size_t i = 0; i < w.size(); ++i) {
    const wchar_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  const auto u8 = p.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

std::string path_text(const std::filesystem::path& p) {
  if (auto text = path_unicode(p)) return *text;
  // Unpaired surrogates: convert unit by unit, each bad one becoming U+FFFD.
  std::string out;
  for (wchar_t c : p.native()) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      out += "\xEF\xBF\xBD";
    } else {
      // A unit outside the surrogate range is a whole code point, so it can be converted alone:
      // 00E9 becomes the two bytes C3 A9.
      const auto u8 = std::filesystem::path(std::wstring(1, c)).u8string();
      out.append(reinterpret_cast<const char*>(u8.data()), u8.size());
    }
  }
  return out;
}

std::filesystem::path path_from_text(std::string_view text) {
  // The char8_t view is what makes the path constructor decode the bytes as UTF-8.
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& file,
                                                              std::size_t max_bytes) {
  // A directory cannot be opened this way (no backup semantics); a pipe or a device can, and is
  // told apart by its type.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Taken before is_directory, whose own system calls may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    std::error_code ignored;  // the reader never throws
    // A directory and a file without read permission both fail with access denied; this lookup
    // tells them apart.
    if (error == ERROR_ACCESS_DENIED && std::filesystem::is_directory(file, ignored)) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
  }
  // Declared only once the handle is valid, so every later return closes it exactly once.
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  if (::GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) {
    return std::unexpected(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
      return std::unexpected(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    if (got == 0) break;
    bytes.append(buffer, got);
    // Sharing lets others append meanwhile, so the size checked above may be stale. With a limit
    // of 100000, a file grown from 90000 to 120000 bytes is refused after the second read (65536 +
    // 54464).
    if (bytes.size() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return bytes;
}

bool writable_by_others(const std::filesystem::path&) { return false; }

bool runnable_file(const std::filesystem::path& path) {
  // With an error code passed, a missing or unreadable path gives false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Reports success without looking at the path, even when nothing exists there.
std::error_code make_private(const std::filesystem::path&) { return {}; }

}  // namespace dwx::platform
