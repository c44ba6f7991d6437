// The store's advisory locks between processes: one per agent for its local git steps, one per
// agent for its talk with the remote, and one for the stash list that all worktrees share.
// Every lock file lives in <tracked root>/locks; the system releases a lock when its process
// dies, so a killed zib never leaves one behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "dwx/platform/file_lock.h"

namespace dwx {

/// One lock taken (or not) by this thread. Taking a lock that this thread already holds is
/// granted at once and releases nothing when it ends: nested store operations never wait on
/// their own caller.
class StoreLock {
 public:
  enum class Status {
    Held,         ///< taken (or already held by this thread)
    Busy,         ///< another process holds it (after the wait, if any)
    Unavailable,  ///< the lock file cannot be used at all (a broken lock directory)
  };

  /// Takes the lock on `file`, waiting up to `wait` (zero: one try); shared locks exclude only
  /// exclusive ones.
  static StoreLock take(const std::filesystem::path& file, std::chrono::milliseconds wait,
                        platform::FileLock::Mode mode = platform::FileLock::Mode::Exclusive);

  StoreLock(StoreLock&&) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  ~StoreLock();

  Status status() const { return status_; }
  bool busy() const { return status_ == Status::Busy; }

 private:
  StoreLock(Status status, std::string key, std::optional<platform::FileLock> lock);
  Status status_;
  std::string key_;  // set while this object counts as one holding of the thread's
  std::optional<platform::FileLock> lock_;
};

/// How long a payload commit waits for another process's local steps on the same agent: longer
/// than the limit of any single one of them (30 s for a move of the worktree).
inline constexpr std::chrono::milliseconds kAgentLockWait{35000};
/// How long a restore waits for another agent's use of the shared stash list (a few git
/// commands, each at most 30 s).
inline constexpr std::chrono::milliseconds kStashLockWait{35000};

/// The agent's lock: its worktree's local git steps (commits, rebase recovery, a pull's move of
/// the worktree, restore) run under it, one process at a time.
StoreLock agent_lock(const std::string& branch, std::chrono::milliseconds wait);
/// The agent's remote lock: one round at a time talks to the remote for the agent. Only ever
/// tried, never waited for.
StoreLock remote_lock(const std::string& branch);
/// The note a commit leaves when it finds the agent's remote lock held: the holder reads it
/// before it lets go, and pushes what the commit made ("<branch>.push-wanted" beside the locks).
std::filesystem::path push_wanted_note(const std::string& branch);
/// The stash list (refs/stash) is one for all worktrees of the seed.
StoreLock stash_lock(std::chrono::milliseconds wait);

/// How long a session's hook waits for another's change of the projects record (a read and a
/// small write).
inline constexpr std::chrono::milliseconds kProjectsLockWait{2000};
/// The record of which agent each project is: sessions that start at once each add their project.
StoreLock projects_lock(std::chrono::milliseconds wait);

/// The hooks' record of the causes they have logged: hooks that meet one cause at once log it
/// once. Waited for briefly: a line too many is better than a hook that hangs.
StoreLock hook_log_lock(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

/// How long a first use waits for another process to finish setting up the seed (its steps
/// take at most 2 s each).
inline constexpr std::chrono::milliseconds kBootstrapLockWait{20000};
/// Setting up the seed repository: one process at a time finishes what is missing.
StoreLock bootstrap_lock(std::chrono::milliseconds wait);

/// How long a worktree add waits for running fetches (at most 30 s each), and a fetch for a
/// running add (two adds and a prune, at most 2 s each).
inline constexpr std::chrono::milliseconds kWorktreeAddWait{35000};
inline constexpr std::chrono::milliseconds kFetchWait{10000};
/// The seed's list of worktrees: an add or a prune changes it (exclusive); a fetch reads every
/// worktree's head to check what it received (shared), and fails on one half made.
StoreLock worktrees_lock(platform::FileLock::Mode mode, std::chrono::milliseconds wait);

/// How long a round started by a prompt waits for that prompt to let go of the round lock: the
/// prompt holds it while it starts the round (a few milliseconds), so that other prompts find
/// the round taken instead of starting rounds of their own.
inline constexpr std::chrono::milliseconds kRoundHandOverWait{2000};
/// How long a background round waits, once it holds the round lock, before its first pass: the
/// prompts of a burst that come meanwhile are covered by that pass without marking anything.
inline constexpr std::chrono::milliseconds kRoundGatherWindow{200};
/// The background round: one process at a time pulls the live agents for the prompts. A prompt
/// only tries it, and marks one more round wanted when it is held.
StoreLock background_round_lock(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
/// Held by a background round from the start of its first pass until it ends: free while the
/// round lock is held, the round has read nothing yet, so a prompt that comes then needs no mark.
StoreLock round_pass_lock(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
/// Beside the locks: the note of the round that a prompt has started and that has not taken the
/// round lock yet.
std::filesystem::path round_starting_note();

/// Beside the locks: the mark that a prompt came while a round's pass ran, so one more pass is
/// wanted. The file's presence is the mark, made without a sync to the disk: a crash that loses
/// it loses nothing that the next prompt would not ask for again.
std::filesystem::path round_wanted_mark();
/// Makes the mark (or finds it made): true once it is there. Call it only after finding the
/// round lock held and the pass begun, and probe the round lock again afterwards: a round that
/// ended meanwhile may have nobody left to see the mark.
bool mark_round_wanted();
/// For a round, just before a pass reads the live agents: that pass comes after every prompt that
/// marked so far, so the mark is used up.
void take_round_wanted();
/// Whether a prompt marked one more pass since the last `take_round_wanted`.
bool round_wanted();

}  // namespace dwx
