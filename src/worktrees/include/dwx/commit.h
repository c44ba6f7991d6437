// A commit in a worktree: exactly the files named, stamped, under the store's identity.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/tracked_error.h"

namespace dwx {

/// The limit of one local step on `files` files: `base`, and `kLocalLimitPerFile` for each.
std::chrono::nanoseconds local_step_limit(std::chrono::nanoseconds base, std::size_t files);

/// The line that says a folder of a worktree is a git repository of its own, which the store
/// never commits (git would store a pointer to a commit no clone can fetch, and none of the
/// folder's files): "research/ is a git repository of its own: not stored". `folder` is relative
/// to the worktree, without a final '/'.
std::string not_stored_line(std::string_view folder);

/// The commit a commit step made, as git said it when it made it.
struct MadeCommit {
  std::string head;  ///< the full object name; empty when no commit was made or git did not say
  /// The name as `git commit` abbreviated it (the length `rev-parse --short` gives), when it said.
  std::optional<std::string> short_head;
  /// The branch's head the commit was made on, when it said its own name.
  std::string parent;
};

/// `made.short_head` while the seed's `branch` still names `made.head` (read from the ref's
/// files, no git); nothing when it was never said or the branch moved since (a pull replayed
/// the commit): the caller then asks git for the head.
std::optional<std::string> short_head_if_current(const MadeCommit& made, const std::string& branch);

/// How a commit of named files hands them to git. Both commit the same files with the same
/// message and leave the worktree's index the same; what they cost differs.
enum class NamedCommitRoute {
  /// `Plumbing` from `kNamesForPlumbing` names on, `Pathspecs` below.
  ByCount,
  /// `git add` of the names as literal pathspecs, then `git commit --only`: two or three git
  /// processes, but each matches every path it looks at against every name.
  Pathspecs,
  /// The names as plain lists: set in the worktree's index (`update-index`, the new blobs written
  /// as one pack), the index compared with the head (`diff-index`), the tree of the head with
  /// just the named paths' changes written (from the worktree's index, or a scratch index when
  /// that holds other changes too), committed (`commit-tree`) and the branch moved from that
  /// head (`update-ref`): five git processes or more, none matching pathspecs. A name whose
  /// handling git words itself (absolute, outside the worktree, a folder that the ignore rules
  /// hide or that holds nothing to commit) takes `Pathspecs` instead, before anything changed.
  Plumbing,
};

/// The number of names from which `NamedCommitRoute::ByCount` takes the plumbing: below it the
/// processes it starts cost more than git's matching of the names.
inline constexpr std::size_t kNamesForPlumbing = 500;

/// Adds the files (relative to the worktree; never read as options or patterns) and commits
/// exactly them, whatever else is staged, with the message and the stamp, under the bootstrap
/// identity. A named file goes in even when the worktree's ignore rules hide it (naming it asks
/// for it); inside a named folder they apply. Named files that the head already holds as they
/// are need no commit, and succeed without one. An empty list adds nothing and commits what is
/// staged. Fails with `not_stored_line` (GitFailed, nothing added or committed) when a named
/// path is, lies inside or holds a git repository of its own. Each git step gets
/// `local_step_limit(limit, files.size())`; a commit that git does not end cleanly (killed at its
/// limit or by a signal, or failing) is reported made only when `branch` moved, and the index
/// locks of a git cut off are removed. The branch moves only from the head the commit was built
/// on: one that something else moved meanwhile fails the commit. Takes no lock: an agent's
/// worktree is committed to under the agent's lock (`commit_agent_files`).
Tracked<void> commit_in_worktree(const std::filesystem::path& worktree, const std::string& branch,
                                 const std::vector<std::string>& files, const std::string& message,
                                 std::chrono::nanoseconds limit, NamedCommitRoute route = NamedCommitRoute::ByCount);

/// The moments of an agent's life that a checkpoint commits at.
enum class Trigger { Boot, Pulse, Commune, Signoff };
/// "boot", "pulse", "commune", "signoff": the words a checkpoint's message and stamp carry.
std::string_view trigger_word(Trigger trigger);

/// What a checkpoint did.
struct Checkpoint {
  enum class Result {
    Made,     ///< a commit of `files` files is on the branch
    Nothing,  ///< the worktree held nothing its branch lacks: no commit
    Busy,     ///< another process held the agent's lock for longer than the checkpoint waits
  };
  Result result = Result::Nothing;
  std::size_t files = 0;  ///< the files it found changed, new or deleted when it looked
  /// The folders it left out because each is a git repository of its own (`not_stored_line`),
  /// relative to the worktree, without a final '/'; told whatever the result but Busy.
  std::vector<std::string> not_stored;
  MadeCommit commit;  ///< Made only: the new head
  bool made() const { return result == Result::Made; }
};

/// Commits everything `git status` shows in the worktree: changed, new and deleted files, the
/// worktree's ignore rules respected, and no folder that is a git repository of its own (listed
/// in `not_stored`; one that the index holds as a gitlink leaves it); no file of the worktree is
/// written. The message is the
/// trigger's word, ": " and `message` (or "checkpoint of <n> file(s)"), then the stamp block and
/// one more line, "Trigger: <word>". Refuses (GitFailed, nothing committed) while the index holds
/// unresolved conflicts. Takes no lock, as `commit_in_worktree`; a commit that git does not end
/// cleanly is judged by the branch.
Outcome<Checkpoint> checkpoint_in_worktree(const std::filesystem::path& worktree, const std::string& branch,
                                           Trigger trigger, const std::string& message, std::chrono::nanoseconds limit);

/// A checkpoint of an agent's worktree (as `ensure_worktree` gave it) under the agent's lock,
/// waiting for it up to `lock_wait` (Busy after that): a rebase a killed pull left is undone,
/// the worktree must be on the agent's branch, then `checkpoint_in_worktree`.
Outcome<Checkpoint> checkpoint_agent_worktree(const std::filesystem::path& worktree, std::string_view id,
                                              Trigger trigger, const std::string& message,
                                              std::chrono::nanoseconds limit, std::chrono::milliseconds lock_wait);

/// Under the agent's lock: recovery of a rebase a killed pull left, the check that the worktree
/// is on the agent's branch, and `commit_in_worktree`; gives the commit made (none when the
/// named files were on the branch as they are).
Outcome<MadeCommit> commit_agent_files_in(const std::filesystem::path& worktree, std::string_view id,
                                          const std::vector<std::string>& files, const std::string& message,
                                          std::chrono::nanoseconds limit);

}  // namespace dwx
