// The context lines that stamp every payload commit: the machine, the project, its branch and head.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dwx {

/// The computer's name: COMPUTERNAME when set, Unicode and not empty; else the system's host
/// name; else "unknown".
std::string machine_name();

struct StampContext {
  std::string machine;
  std::string project;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::optional<std::string> head_subject;
};

/// Gathers the stamp for `dir` with bounded git probes (two in a repository with commits, two
/// outside any or before the first commit), in the caller's environment (the stamp describes the
/// caller's project). Never fails; a git that cannot be run or runs out of time prints one
/// warning per process, a folder outside any repository or a repository without commits none.
StampContext collect_stamp_context(const std::filesystem::path& dir);
/// The machine, the project and its branch alone (no head, no subject), with one git where the
/// folder is a repository with commits: for what only needs to know where it is.
StampContext collect_project_context(const std::filesystem::path& dir);
/// `collect_stamp_context` for the current directory ("." when it cannot be read).
StampContext current_stamp_context();
/// The stamp block: Machine, Project (unless omitted), Branch, Head-SHA, Head-Subject lines,
/// each value cut to its first line, joined by line feeds with none after the last.
std::string render_stamp(const StampContext& ctx, bool omit_project);
/// The first line of `text` (a CR before the LF belongs to the break), trailing space removed.
std::string first_line(std::string_view text);
/// The first line, trimmed, cut to 72 Unicode scalar values followed by "…" when longer.
std::string truncate_subject(std::string_view text);

}  // namespace dwx
