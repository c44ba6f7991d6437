// Unicode text helpers: white space, lower case, counting, escaping.
#include "dwx/text.h"

#include "dwx/platform/env.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace dwx {
namespace {

// Decodes the scalar value at text[i] (valid UTF-8 assumed) and its length.
char32_t decode(std::string_view text, std::size_t i, std::size_t& len) {
  // Bytes are read as unsigned: where char is signed, 0xC3 would otherwise turn negative and break
  // the comparisons and shifts.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // For 0xC3 0xA9 this gives (3 << 6) | 0x29 = 0xE9. The size checks keep a sequence cut off at
  // the end from being read past the text.
  if (c < 0xE0 && i + 1 < text.size()) {
    len = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c < 0xF0 && i + 2 < text.size()) {
    len = 3;
    return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (i + 3 < text.size()) {
    len = 4;
    return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  // A cut-off sequence counts as one byte, so `len` is never 0 and the callers' loops always move
  // on.
  len = 1;
  return c;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_space(char32_t c) {
  // Zero-width space (0x200B) is left out, as it is not White_Space in Unicode.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // 0xD7 is the multiplication sign; adding 32 would make it the division sign.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    // In these two runs the capitals are odd (0x139 becomes 0x13A); in the rest of the block they
    // are even.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    // This and 0x178 must come before the parity rule, which would turn them into 0x131 and 0x179.
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    return (c % 2 == 0 && c != 0x138 && c != 0x149) ? c + 1 : c;
  }
  // 0x3A2 is unassigned; shifting it would give final sigma, 0x3C2.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_space(decode(text, begin, len))) break;
    begin += len;
  }
  return trim_end(text.substr(begin));
}

std::string trim_end(std::string_view text) {
  // Scans forward, since `decode` cannot step backwards; `end` stays just past the last character
  // that is not white space, so "a b  " gives 3 and all-blank text gives 0.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode(text, i, len);
    i += len;
    if (!is_space(c)) end = i;
  }
  return std::string(text.substr(0, end));
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    encode(lower(decode(text, i, len)), out);
    i += len;
  }
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx, so counting the others counts characters without
    // decoding.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < n; ++taken) {
    std::size_t len = 0;
    decode(text, i, len);
    i += len;
  }
  // The cut falls between characters, and the result points into the caller's text, which must
  // outlive it.
  return text.substr(0, i);
}

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string git_line_name(std::string_view name) {
  // A double quote matters only in first place, where git would take the line for a quoted name.
  const bool plain = !name.starts_with('"') && std::none_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F || c == '\\';
  });
  if (plain) return std::string(name);
  std::string out = "\"";
  for (unsigned char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Octal for every other control byte: git unquotes any \ooo, and bytes from 0x80 up go
        // through as they are.
        if (c < 0x20 || c == 0x7F) {
          // Always three digits, so a digit that follows is not read as part of the escape: byte 1
          // and then "7" gives \0017.
          out += fmt::format("\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto end = text.find(sep);
    parts.push_back(text.substr(0, end));
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

std::string one_line(std::string_view text) {
  std::string result;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    // Made valid UTF-8 before `trim`, which relies on it. The empty piece between "\r" and "\n" is
    // dropped below.
    const std::string line = trim(platform::utf8_lossy(text.substr(pos, end - pos)));
    if (!line.empty()) {
      if (!result.empty()) result += ' ';
      result += line;
    }
    pos = end + 1;
  }
  return result;
}

std::string nul_joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    out += item;
    // The last item gets its NUL too, so the output is a run of terminated names and an empty list
    // gives an empty string.
    out.push_back('\0');
  }
  return out;
}

}  // namespace dwx
