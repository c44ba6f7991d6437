// Origin's version of a file that both sides changed, kept beside this side's: how such a copy is
// named, and which files of a worktree are copies, so that a person (and the agent) can merge
// them and remove them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dwx {

/// The machine word of a copy's name: the `Machine:` stamp line of origin's commit (its last one
/// in `message`), with what Windows forbids in file names (`<>:"/\|?*`, control characters) made
/// '-' and trailing dots and spaces cut; "origin" when the message has none.
std::string copy_machine_word(std::string_view message);

/// The name of the copy of `path` (relative, '/' separators), in the same folder:
/// "<stem> (from <machine> <YYYY-MM-DD>)<ext>", with ` <n>` before ")" for `n` > 1. `epoch` is the
/// commit's date, given in UTC.
std::string conflict_copy_name(std::string_view path, std::string_view machine, std::int64_t epoch, int n = 1);

/// Whether a file's name (its last part) is one that `conflict_copy_name` makes.
bool is_conflict_copy_name(std::string_view name);

/// The conflict copies in a worktree, relative with '/' separators, sorted; git's folder and
/// nested repositories are not looked into.
std::vector<std::string> conflict_copies(const std::filesystem::path& worktree);

}  // namespace dwx
