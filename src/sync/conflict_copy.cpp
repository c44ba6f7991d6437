// Naming origin's copies of files both sides changed, and finding them again in a worktree.
#include "dwx/conflict_copy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "dwx/paths.h"
#include "dwx/text.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMachinePrefix = "Machine: ";
// A stamp's machine can be long; a file name has to stay one a file system takes.
constexpr std::size_t kMostMachineChars = 40;
// Written by conflict_copy_name and searched for by is_conflict_copy_name, so changing it would
// leave copies already on disk unrecognised.
constexpr std::string_view kFrom = " (from ";

bool forbidden_in_names(char c) {
  // Without the cast, bytes of UTF-8 letters would be negative where char is signed, and would
  // count as control characters.
  return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
}

bool all_digits(std::string_view s) {
  // The empty case needs its own test, since all_of holds for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD"
bool is_date(std::string_view s) {
  // The size test comes first because the indexing relies on it. Only the shape is checked:
  // "2024-99-99" passes.
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && all_digits(s.substr(0, 4)) && all_digits(s.substr(5, 2)) &&
         all_digits(s.substr(8, 2));
}

}  // namespace

// When several lines carry the prefix, the last one wins; with none, or nothing usable after it,
// the word is "origin".
std::string copy_machine_word(std::string_view message) {
  std::string machine;
  for (auto line : split(message, '\n')) {
    if (line.starts_with(kMachinePrefix)) machine = trim(line.substr(kMachinePrefix.size()));
  }
  // Cut before the trailing dots and spaces are stripped, since the cut itself can leave one at
  // the end.
  machine = std::string(take_chars(machine, kMostMachineChars));
  for (char& c : machine) {
    if (forbidden_in_names(c)) c = '-';
  }
  while (!machine.empty() && (machine.back() == '.' || machine.back() == ' ')) machine.pop_back();
  return machine.empty() ? "origin" : machine;
}

// For "docs/a.tar.gz", machine "pc", a day of 2024-05-01 and n = 2 this gives "docs/a.tar (from pc
// 2024-05-01 2).gz"; an n of 1 or less adds no number.
std::string conflict_copy_name(std::string_view path, std::string_view machine, std::int64_t epoch, int n) {
  const auto slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // As the file system reads it: ".env" has no extension, "a.tar.gz" has ".gz".
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
  const std::string date = utc_timestamp(epoch).substr(0, 10);
  const std::string number = n > 1 ? fmt::format(" {}", n) : std::string();
  return fmt::format("{}{}{}{} {}{}){}", folder, stem, kFrom, machine, date, number, ext);
}

bool is_conflict_copy_name(std::string_view name) {
  // The last marker counts, so a copy made of a copy is judged by its outermost suffix.
  const auto from = name.rfind(kFrom);
  if (from == std::string_view::npos || from == 0) return false;
  std::string_view rest = name.substr(from + kFrom.size());  // "<machine> <date>[ <n>])<ext>"
  const auto close = rest.find(')');
  if (close == std::string_view::npos) return false;
  const std::string_view ext = rest.substr(close + 1);
  if (!ext.empty() && (ext[0] != '.' || ext.find_first_of(" ()") != std::string_view::npos)) return false;
  std::string_view inside = rest.substr(0, close);
  // Takes the last word off `inside`. With no space left it gives an empty word and leaves
  // `inside` alone, which then fails the date test.
  auto last_word = [&] {
    const auto space = inside.rfind(' ');
    if (space == std::string_view::npos) return std::string_view();
    const std::string_view word = inside.substr(space + 1);
    inside = inside.substr(0, space);
    return word;
  };
  std::string_view word = last_word();
  // A date holds dashes, so it is never mistaken for the number: "my pc 2024-05-01 2" drops "2",
  // then yields the date and leaves "my pc".
  if (all_digits(word)) word = last_word();
  return is_date(word) && !inside.empty();
}

// A walk that fails part-way returns what it had found; a missing worktree gives an empty list.
std::vector<std::string> conflict_copies(const fs::path& worktree) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(worktree, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = path_text(p.filename());
    // Kept apart from `ec`, so one unreadable entry doesn't end the walk.
    std::error_code type_ec;
    // The link itself is looked at, so a link to a folder is tested by its name like a file.
    const auto type = it->symlink_status(type_ec).type();
    if (type == fs::file_type::directory) {
      // git's folder, and a repository of its own that no commit of the store holds.
      if (name == ".git" || fs::exists(p / ".git", type_ec)) it.disable_recursion_pending();
      continue;
    }
    if (is_conflict_copy_name(name)) found.push_back(display_path(p.lexically_relative(worktree)));
  }
  // Directory iteration has no defined order.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace dwx
