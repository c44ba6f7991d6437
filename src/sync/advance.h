// Bringing an agent's branch and worktree up to origin's work without ever taking the agent's
// own files out: the new head is worked out away from the worktree, and the worktree moves to it
// only where nothing of the agent's is in the way. Private to the library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dwx/git.h"

namespace dwx::steps {

/// The program that merges an agent's info.json in a replay (`set_info_merge_command`); empty
/// when none was named.
std::vector<std::string>& info_merge_program();

/// Commits of the branch's head that origin's copy lacks (`ahead`), and the other way round.
struct Standing {
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
};
std::expected<Standing, GitRunError> standing(const std::string& head, const std::string& origin);

/// Origin's version of a file that both sides changed, kept beside this side's.
struct KeptCopy {
  std::string path;  ///< the file, which holds this side's version
  std::string copy;  ///< beside it, origin's whole version
};

/// What a replay made.
struct Replay {
  std::string head;  ///< the new head
  std::vector<KeptCopy> copies;
  /// Files origin deleted and this side changed: this side's version stays, and nothing of
  /// origin's is kept.
  std::vector<std::string> kept_over_deletion;
};

/// The branch's own commits since `upstream` (the commits of `head` that `upstream` lacks),
/// replayed from `head` onto `origin` in a scratch worktree of the seed (never the agent's),
/// committed under the store's identity; `upstream` is origin's copy itself unless origin was
/// rewritten since the branch last met it. Where
/// the sides' changes meet, this side wins as "rebase -X theirs" lets it: its hunks, its whole
/// file where no merge can be made, or its deletion; origin's version of each such file is then
/// kept beside it, named by `conflict_copy_name` (free in the replay's tree and in `worktree`),
/// in a commit of its own ("conflict: kept origin's <path> as <copy>"). The agent's info.json
/// merges through its driver and never gets a copy. A commit that becomes empty is dropped. The
/// caller holds the branch's remote lock, which is what keeps two replays of one branch apart.
std::expected<Replay, GitRunError> replay_onto(const std::string& branch, const std::string& head,
                                               const std::string& origin, const std::string& upstream,
                                               const std::optional<std::filesystem::path>& worktree = std::nullopt);

/// Removes the branch's scratch worktree and git's record of it, if a killed round left one.
/// The caller holds the branch's remote lock.
void remove_scratch_worktree(const std::string& branch);

/// What moving the worktree from its head to the new one did.
struct Move {
  enum class Result {
    Moved,        ///< the branch and the worktree are at the new head
    Clash,        ///< `paths` that origin changed hold work of the agent's: nothing was touched
    NotOnBranch,  ///< the worktree's HEAD is not the branch (a person's checkout, a rebase left)
    Conflicts,    ///< the index holds unresolved conflicts
    HeadMoved,    ///< the branch is no longer at the head the new one was worked out from
  };
  Result result = Result::Moved;
  std::vector<std::string> paths;
};

/// Moves the agent's branch and worktree from `head` to `next`, touching no file that holds the
/// agent's work: every path that differs between the two must be clean (no staged, unstaged,
/// untracked or ignored entry, no file where a folder is needed), or already hold `next`'s
/// version (a move killed half-way), before git moves the worktree. The caller holds the
/// agent's lock.
std::expected<Move, GitRunError> move_worktree(const std::string& branch, const std::filesystem::path& worktree,
                                               const std::string& head, const std::string& next);

}  // namespace dwx::steps
