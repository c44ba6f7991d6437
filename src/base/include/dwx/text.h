// Small Unicode text helpers shared by the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dwx {

/// White space removed at both ends (Unicode White_Space; the text must be valid UTF-8).
std::string trim(std::string_view text);
/// White space removed at the end only.
std::string trim_end(std::string_view text);
/// Full Unicode lower-casing for the scripts git messages use (ASCII, Latin-1, Latin
/// Extended-A, Greek, Cyrillic); other characters unchanged.
std::string to_lower(std::string_view text);
/// Number of Unicode scalar values in valid UTF-8.
std::size_t count_chars(std::string_view text);
/// The first `n` scalar values of valid UTF-8.
std::string_view take_chars(std::string_view text, std::size_t n);
/// `text` as a JSON-style quoted string: quotes, backslashes and control characters escaped.
std::string quote_escaped(std::string_view text);
/// A file name as one line that git reads back as that name (`hash-object --stdin-paths`, which
/// has no -z): as it is, unless it holds a control character or a backslash, or starts with a
/// double quote; then C-quoted as git quotes names, every byte kept.
std::string git_line_name(std::string_view name);
/// Multi-line text (bytes, invalid UTF-8 replaced) as one line: lines trimmed, empty ones
/// dropped, joined by single spaces.
std::string one_line(std::string_view text);
/// The parts of `text` between the separators (git's -z and line output); no part after a
/// trailing separator.
std::vector<std::string_view> split(std::string_view text, char sep);
/// Each item followed by NUL: names for git's `--pathspec-from-file=- --pathspec-file-nul`.
std::string nul_joined(const std::vector<std::string>& items);

}  // namespace dwx
