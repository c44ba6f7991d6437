// Opt-in sync of agent worktrees with a remote: wiring, pull, push, failure recording and
// the retry back-off. Nothing here ever fails its caller; lasting outcomes go to the settings.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/git.h"
#include "common/vardle.h"

namespace dwx {

// ---- Timestamps and back-off -----------------------------------------------------------

/// The current UTC instant as "YYYY-MM-DDTHH:MM:SSZ" (20 characters, fraction dropped).
std::string now_text();
/// An instant (seconds since the epoch) in the form of `now_text`.
std::string utc_timestamp(std::int64_t epoch_seconds);
/// `text` parsed as RFC 3339 (any offset, optional fraction), moved by `seconds` and written in
/// the form of `now_text`; unparseable text comes back unchanged.
std::string add_seconds(std::string_view text, std::int64_t seconds);
/// 60, 300, 900, 3600, 21600 seconds for index 0..4; 86400 beyond.
std::uint32_t backoff_delay(std::uint32_t index);
/// True when git's standard error names a missing remote repository.
bool is_remote_404(std::string_view stderr_text);
/// The reason text stored for a failed outcome ("timeout", "nonzero: …", …).
std::string failure_reason(const GitRunError& error);
/// Loads the settings, records one outcome of a rebase or push, and saves them.
void record_sync_outcome(const GitOutcome& outcome);
/// True while `next_retry_after_ts` is present and `now` sorts before it.
bool in_backoff(const SyncSettings& settings, std::string_view now);

// ---- Remote wiring, pull and push -------------------------------------------------------

/// With sync enabled and a remote address set, adds the remote "origin" unless it is there.
void wire_origin(const std::filesystem::path& worktree);

/// With sync enabled and not backing off: pull, then push, under the agent's sync lock (a
/// round that finds the lock held by another process is skipped).
void post_commit_sync(const std::string& branch, const std::filesystem::path& worktree);

/// What a pull or push round did.
enum class SyncRound { Done, Skipped };

/// Recovers an interrupted rebase, stashes, fetches and rebases onto origin's branch; a rebase
/// that fails is recorded (never as a missing remote: a rebase does not contact it) and aborted
/// at once. Skipped when another process holds the agent's
/// sync lock. Errors: the fetch's (unrecorded) or the rebase's (recorded).
std::expected<SyncRound, GitRunError> sync_pull(const std::string& branch,
                                                const std::filesystem::path& worktree);
/// Pushes the branch to origin and records the outcome; skipped when the lock is held.
std::expected<SyncRound, GitRunError> sync_push(const std::string& branch,
                                                const std::filesystem::path& worktree);

/// Aborts a rebase left in the worktree and counts it. True when one was found. The worktree's
/// files keep the content they had before the abort (changed ones become uncommitted changes).
bool recover_interrupted_rebase(const std::filesystem::path& worktree);
/// True when the git directory named by the worktree's ".git" file holds rebase state.
bool rebase_pending_via_gitdir(const std::filesystem::path& worktree);
/// That rebase state entry ("rebase-merge" or "rebase-apply"), if any.
std::optional<std::filesystem::path> rebase_state_via_gitdir(const std::filesystem::path& worktree);
/// Adds one to `recovered_aborts` (saturating) and saves the settings.
void count_aborted_rebase();

/// Prepares a payload commit of an agent while sync is enabled: waits (bounded) for the
/// agent's sync lock so that no rebase of another process is running, then recovers any
/// rebase a crashed process left behind, so the commit never lands on a rebase's detached
/// head. The lock is held until the returned guard is destroyed. Without sync: no-op.
class SyncCommitGuard {
 public:
  SyncCommitGuard(SyncCommitGuard&&) noexcept;
  ~SyncCommitGuard();
  /// False when sync is enabled but the lock could not be had in time.
  bool ok() const { return ok_; }
  /// Runs the post-commit pull and push while still holding the lock.
  void post_commit_sync(const std::string& branch, const std::filesystem::path& worktree);

  static SyncCommitGuard prepare(const std::string& branch, const std::filesystem::path& worktree);

 private:
  SyncCommitGuard() = default;
  struct State;
  std::unique_ptr<State> state_;
  bool ok_ = true;
};

}  // namespace dwx
