// What `git status --porcelain=v2 -z` says of a worktree, read by the pull's move and by the
// look at an agent's uncommitted work. Private to the library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/text.h"

namespace dwx {

/// One entry of `status --porcelain=v2 -z`, asked for with `--no-renames` (an entry of a rename,
/// '2', is not read).
struct StatusEntry {
  char kind = 0;             ///< '1' tracked and changed, 'u' unmerged, '?' untracked, '!' ignored
  std::string index_object;  ///< '1' only: the index's object ("0000…" when not in the index)
  std::string index_mode;
  std::string worktree_mode;  ///< '1' only: the mode of what the worktree holds ("160000": a repository)
  std::string path;
};

/// The folder (no final '/') when the entry is a git repository of its own inside the worktree,
/// which git would store as a gitlink: git lists an untracked or ignored one as the folder itself
/// ("research/"), never its files (with --untracked-files=all no other entry ends in '/'), and a
/// tracked one by its mode in the worktree.
inline std::optional<std::string> nested_repository(const StatusEntry& e) {
  if ((e.kind == '?' || e.kind == '!') && e.path.size() > 1 && e.path.ends_with('/')) {
    return e.path.substr(0, e.path.size() - 1);
  }
  if (e.kind == '1' && e.worktree_mode == "160000") return e.path;
  return std::nullopt;
}

struct WorktreeStatus {
  std::string branch_head;  ///< "# branch.head": the branch's name, or "(detached)"
  std::string branch_oid;   ///< "# branch.oid"
  std::vector<StatusEntry> entries;
};

inline WorktreeStatus parse_status(std::string_view text) {
  WorktreeStatus status;
  for (auto record : split(text, '\0')) {
    if (record.starts_with("# branch.head ")) {
      status.branch_head = std::string(record.substr(14));
      continue;
    }
    if (record.starts_with("# branch.oid ")) {
      status.branch_oid = std::string(record.substr(13));
      continue;
    }
    if (record.size() < 3) continue;
    StatusEntry e;
    e.kind = record[0];
    int fields = 0;  // fields before the path
    switch (e.kind) {
      case '1': fields = 8; break;
      case 'u': fields = 10; break;
      case '?':
      case '!': fields = 1; break;
      default: continue;
    }
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (int i = 0; i < fields && pos != std::string_view::npos; ++i) {
      const auto space = record.find(' ', pos);
      parts.push_back(record.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos));
      pos = space == std::string_view::npos ? space : space + 1;
    }
    if (pos == std::string_view::npos) continue;
    e.path = std::string(record.substr(pos));
    if (e.kind == '1' && parts.size() == 8) {
      e.index_mode = std::string(parts[4]);
      e.worktree_mode = std::string(parts[5]);
      e.index_object = std::string(parts[7]);
    }
    status.entries.push_back(std::move(e));
  }
  return status;
}

}  // namespace dwx
