// UTF-8 <-> UTF-16 for the Windows implementation files only. Done by hand rather than through
// MultiByteToWideChar so that an unpaired surrogate is always detected, whatever the system's
// flags and version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dwx/platform/env.h"

namespace dwx::platform::win32 {

/// The UTF-16 form of well-formed UTF-8, or nothing when the bytes are not UTF-8.
inline std::optional<std::wstring> to_wide(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return std::nullopt;
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    char32_t cp = 0;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
  }
  return out;
}

/// UTF-16 to UTF-8. An unpaired surrogate gives nothing, or U+FFFD when `lossy`.
inline std::optional<std::string> from_wide(std::wstring_view wide, bool lossy = false) {
  std::string out;
  out.reserve(wide.size());
  const auto put = [&out](char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto u = static_cast<char32_t>(static_cast<std::uint16_t>(wide[i]));
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size()) {
      const auto v = static_cast<char32_t>(static_cast<std::uint16_t>(wide[i + 1]));
      if (v >= 0xDC00 && v <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (!lossy) return std::nullopt;
      put(0xFFFD);
      continue;
    }
    put(u);
  }
  return out;
}

/// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
inline std::string from_wide_lossy(std::wstring_view wide) { return *from_wide(wide, true); }

}  // namespace dwx::platform::win32
