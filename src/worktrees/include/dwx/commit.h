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

/// Adds the files (relative to the worktree; never read as options or patterns) in one git
/// call, and commits exactly them, whatever else is staged, with the message and the stamp,
/// under the bootstrap identity; named files that the head already holds as they are need no
/// commit, and succeed without one. An empty list adds nothing and commits what is staged. Each
/// of the two steps gets `local_step_limit(limit, files.size())`; a commit that git does not end
/// cleanly (killed at its limit or by a signal, or failing) is reported made only when `branch`
/// moved, and the index locks of a git cut off are removed. Takes no lock: an agent's worktree is
/// committed to under the agent's lock (`commit_agent_files`).
Tracked<void> commit_in_worktree(const std::filesystem::path& worktree, const std::string& branch,
                                 const std::vector<std::string>& files, const std::string& message,
                                 std::chrono::nanoseconds limit);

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
  bool made() const { return result == Result::Made; }
};

/// Commits everything `git status` shows in the worktree: changed, new and deleted files, the
/// worktree's ignore rules respected; no file of the worktree is written. The message is the
/// trigger's word, ": " and `message` (or "checkpoint of <n> file(s)"), then the stamp block and
/// one more line, "Trigger: <word>". Refuses (GitFailed, nothing committed) while the index holds
/// unresolved conflicts. Takes no lock, as `commit_in_worktree`; a commit that git does not end
/// cleanly is judged by the branch.
Tracked<Checkpoint> checkpoint_in_worktree(const std::filesystem::path& worktree, const std::string& branch,
                                           Trigger trigger, const std::string& message, std::chrono::nanoseconds limit);

/// A checkpoint of an agent's worktree (as `ensure_worktree` gave it) under the agent's lock,
/// waiting for it up to `lock_wait` (Busy after that): a rebase a killed pull left is undone,
/// the worktree must be on the agent's branch, then `checkpoint_in_worktree`.
Tracked<Checkpoint> checkpoint_agent_worktree(const std::filesystem::path& worktree, std::string_view id,
                                              Trigger trigger, const std::string& message,
                                              std::chrono::nanoseconds limit, std::chrono::milliseconds lock_wait);

}  // namespace dwx
