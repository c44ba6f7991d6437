// A pull that could not move an agent's worktree: origin changed files that hold the agent's
// uncommitted work here. Nothing was touched; the record says what stands in the way until a
// pull moves the worktree. It lives in <tracked root>/clashes/<branch>.json, one per branch.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dwx {

struct PullClash {
  std::string head;                ///< the branch's head when the pull looked
  std::string origin;              ///< origin's copy it could not be brought to
  std::vector<std::string> paths;  ///< the agent's files in the way
  std::string since;               ///< when the pull found it, as timestamp text
  bool logged = false;             ///< a background round has said it in the sync log
  bool operator==(const PullClash&) const = default;
};

/// The branch's clash, if a pull left one; nothing for an unreadable record.
std::optional<PullClash> read_pull_clash(const std::string& branch);

/// Records the clash of the branch. True when it is new: no record of the same head and origin
/// was there. A record that would be larger than the store reads keeps only the first paths.
bool note_pull_clash(const std::string& branch, const PullClash& clash);

/// The clash, once for each head and origin's copy of it: the background round that gets it
/// says it in the sync log, and later rounds, which find the same, get nothing and stay quiet.
std::optional<PullClash> claim_pull_clash_log(const std::string& branch);

/// A pull moved the worktree (or found nothing to move): the record goes.
void clear_pull_clash(const std::string& branch);

/// Every branch's record goes: sync switched on (again) starts from what the next pulls find.
void clear_all_pull_clashes();

/// The one line that tells a person what to do about a clash of agent `id`.
std::string pull_clash_text(const std::string& id, const PullClash& clash);

}  // namespace dwx
