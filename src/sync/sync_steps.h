// The steps that pull rounds are made of, shared by the one-agent rounds and the background
// round of many agents. Private to the library.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dwx/clash.h"
#include "dwx/locks.h"
#include "dwx/sync.h"

namespace dwx::steps {

/// The remote a round works against, as the settings named it when the round began: an outcome
/// is recorded only while the settings still name it. A user who switched to another remote
/// meanwhile must not find the new one failing, or backing off, for what the old one did.
using RoundRemote = std::optional<std::string>;

/// The step of a round that failed.
enum class SyncStep {
  Open,  ///< the agent's worktree could not be made or opened: nothing was tried
  Fetch,
  Rebase,  ///< working out the new head, or moving the worktree to it
  Push,
  Clash,     ///< origin changed files that hold uncommitted work here: nothing moved
  Worktree,  ///< the worktree is not on its branch or holds unresolved conflicts: nothing moved
};

/// The failure of `step`, from git's outcome.
Failure step_error(SyncStep step, const GitRunError& error);
/// The failure of `step` that no git command gave: what was found (`kind`), in words.
Failure found_error(SyncStep step, Failure::Kind kind, std::string why);

/// A fetch checks what it received against the head of every worktree of the seed, and fails on
/// one that another process is adding: `fetch` runs with the worktree list read under the
/// shared lock (waited for up to `kFetchWait`).
GitOutcome fetch_reading_worktrees(const GitCommand& fetch, std::chrono::nanoseconds limit,
                                   const std::optional<std::string>& input = std::nullopt);

/// The error of a pull that found the agent's uncommitted work in the way of origin's changes.
Failure clash_error(const PullClash& clash);

/// The refs a pull reads of a branch, when the caller has read them already: its head, origin's
/// fetched copy, the fork point (`refs/dwx/synced/<branch>`: origin's commit the branch was last
/// reconciled with) and the refs that keep commits origin dropped, with their commits.
struct KnownHeads {
  std::optional<std::string> head;
  std::optional<std::string> origin;
  std::optional<std::string> synced;
  std::vector<std::pair<std::string, std::string>> dropped;
};

/// The patterns of `for-each-ref` that read a branch's `KnownHeads` in one git, with those of
/// other branches.
std::vector<std::string> branch_ref_patterns(const std::string& branch);
/// The branch's `KnownHeads` out of such a listing ("<refname>" to "<object>").
KnownHeads branch_refs_of(const std::map<std::string, std::string>& listed, const std::string& branch);

/// What a pull's local steps came to.
struct LocalPull {
  enum class Result {
    UpToDate,  ///< origin's copy holds nothing the branch lacks: nothing ran in the worktree
    Moved,     ///< the branch and its worktree are at origin's work, with the branch's own on top
    Clash,     ///< origin changed `paths`, which hold the agent's work: nothing moved (recorded)
    Blocked,   ///< the worktree is not on its branch, or holds unresolved conflicts: `why`
    Skipped,   ///< another process held the agent's lock, or kept moving the branch
  };
  Result result = Result::UpToDate;
  bool ahead = false;              ///< the branch holds commits origin's copy lacks: a push is due
  std::vector<std::string> paths;  ///< Clash
  std::string why;                 ///< Blocked
  /// What a person is told of what the pull did to origin's or this side's work (a file of
  /// origin's kept beside this side's, commits origin dropped): already in the sync log.
  std::vector<std::string> said;
};

/// Tells a person what a pull did: the line goes to the sync log at once, and with the pull.
void say(LocalPull& pull, std::string line);

/// The local steps of a pull, after the fetch: works out the branch's new head from origin's
/// copy (a replay of the branch's own commits when both sides have some), then, under the
/// agent's lock (waiting up to `lock_wait`), moves the branch and its worktree there without
/// touching the agent's work. A success is recorded (a failure of the replay too); a clash is
/// kept in the branch's clash record until a pull moves the worktree.
Outcome<LocalPull> pull_locally(const std::string& branch, const std::filesystem::path& worktree,
                                const RoundRemote& remote, std::chrono::milliseconds lock_wait, KnownHeads heads = {});

/// Origin has no such branch (deleted there, or never pushed): the branch's clash record, which
/// names a copy of origin's that is gone, goes with it, so that the push that recreates the
/// branch is not held back. The caller holds the branch's remote lock.
void origin_branch_gone(const std::string& branch);

/// What a push came to.
enum class Pushed {
  Done,
  Left,  ///< another machine kept pushing first, also after origin's work was pulled each time
};

/// How many times in all a round pushes when another machine pushed first: in between, it
/// fetches and replays the branch onto origin's new work.
inline constexpr int kPushRaceTries = 3;

/// Pushes the branch to origin and records the outcome. A push that another machine's push
/// beat is no failure: the branch is fetched, brought onto origin's work (waiting up to
/// `lock_wait` for the agent's lock) and pushed again, `kPushRaceTries` times in all, and one
/// line goes to the sync log. Nothing of a lost race is recorded. The caller holds the
/// branch's remote lock.
Outcome<Pushed> push_now(const std::string& branch, const std::filesystem::path& worktree, const RoundRemote& remote,
                         std::chrono::milliseconds lock_wait = kAgentLockWait);

/// `push_now` without its look at the branch's clash record, from the branch's refs as the
/// caller read them. `head_on_synced`: the caller knows that the head descends from the fork
/// point (a commit made on it), and no git is asked.
Outcome<Pushed> push_from(const std::string& branch, const std::filesystem::path& worktree, const RoundRemote& remote,
                          std::chrono::milliseconds lock_wait, const KnownHeads& heads, bool head_on_synced = false);

/// Takes the branch's remote lock for a commit's push. Found held, the commit leaves its note
/// (`push_wanted_note`) for the holder and tries once more: a holder that let go in between has
/// read no note yet, or has read it and gone. Nothing when the holder is still at work: it pushes.
std::optional<StoreLock> remote_lock_for_commit(const std::string& branch);

/// Lets go of the branch's remote lock, after a push a commit asked for meanwhile (its note) is
/// made. The note is read after the lock is free, so a commit that left it while the lock was
/// held is never missed: either this holder finds it, or the commit took the lock itself.
void hand_over_remote(StoreLock held, const std::string& branch, const std::filesystem::path& worktree,
                      const RoundRemote& remote);

/// Whether the branch holds commits that origin's copy (as last fetched) lacks; a branch origin
/// has never had is ahead once it holds anything beyond main.
bool ahead_of_origin(const std::string& branch, const std::filesystem::path& worktree);

}  // namespace dwx::steps
