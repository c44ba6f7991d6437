// Opt-in sync of agent worktrees with a remote: wiring, pull and push, behind the gate
// (sync_gate.h). What a round did lasts in the settings; the rounds a caller asks for
// (`sync_pull`, `sync_push`) also give their failure back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/error.h"
#include "dwx/git.h"
#include "dwx/git_failure.h"
#include "dwx/settings.h"
#include "dwx/sync_gate.h"

namespace dwx {

// ---- Remote wiring, pull and push -------------------------------------------------------

/// With sync enabled and a remote address set, adds the remote "origin" unless it is there.
void wire_origin(const std::filesystem::path& worktree);
/// Points the store's origin at `remote` (the seed's "origin", added when missing). Every agent
/// worktree reads the seed's configuration, so this one change reaches them all, also those made
/// later. A store not made yet has nothing to change: it gets its origin from `wire_origin`.
Outcome<void> set_store_remote(const std::string& remote);
/// Whether `remote` answers within `limit` (it lists its refs); no repository is needed here.
/// The failure's cause is git's words, or "no answer within <limit> s".
Outcome<void> remote_answers(const std::string& remote, std::chrono::seconds limit);
/// Whether `remote` takes pushes, within `limit`: a dry run of a push that would write nothing,
/// which a remote serving no pushes (a read-only git daemon, a web server without push, a host
/// that grants this user no write anywhere) refuses. A remote that refuses only some branches
/// passes. The failure's cause is git's words, or "no answer within <limit> s".
Outcome<void> remote_takes_pushes(const std::string& remote, std::chrono::seconds limit);

/// Why a commit's round left the commit unpushed, in a person's words, and when it is tried
/// again: a time ("2027-01-01T08:15:00Z") or when in words ("with the next round").
struct NotPushed {
  std::string why;
  std::string next_try;
};

/// The round after a payload commit, when the gate is open: a push, and when another machine
/// pushed first, a fetch, the pull's replay onto origin's work and a push again. While a clash
/// stands on record, or origin's fetched copy shows a rewrite not yet honoured, a pull comes
/// first, then the push (also when the pull failed). Left to another round of the agent that is
/// talking to the remote: the commit's note (`push_wanted_note`) has that round push it. Gives why the commit was not
/// pushed, when it was not: a shut gate (sync failing or backing off), the agent's own back-off after the remote
/// refused its branch, a failure of the round (also written to the sync log), a clash, or another machine that kept
/// pushing first. Nothing with sync switched off, or when the push was made or left to the round at work.
/// `made_on`, when the caller knows it, is the commit just made and the head it was made on:
/// a branch still at that commit, made on its fork point, descends from it without a git to ask.
struct CommitOnTop {
  std::string head;
  std::string parent;
};
std::optional<NotPushed> post_commit_sync(const std::string& branch, const std::filesystem::path& worktree,
                                          const std::optional<CommitOnTop>& made_on = std::nullopt);

/// What a pull or push round did.
enum class SyncRound {
  Done,
  Skipped,   ///< another round of the agent was talking to the remote
  PushLeft,  ///< another machine kept pushing first: origin's work is here, the push is the next round's
};

/// The step of a round that found the worktree off its branch or holding unresolved
/// conflicts: nothing moved. A clash (origin changed files that hold uncommitted work here) is
/// kind Clash, with the agent's files in the way in `about`; a round the gate kept from
/// starting has step `kGateStep`.
inline constexpr std::string_view kLookAtWorktreeStep = "look at the worktree";

/// One pull round: fetch; then work out the branch's new head (origin's copy, or the branch's
/// own commits replayed onto it as "rebase -X theirs" does, in a scratch worktree) and, under the
/// agent's lock, move the branch and its worktree there without touching the agent's uncommitted
/// work; then push when the branch is ahead of origin. A branch the remote does not have yet is
/// pushed instead. Success is recorded, and so is a replay that fails (never as a missing
/// remote). Origin's changes to files that hold uncommitted work here are a clash: nothing
/// moves, nothing is pushed, nothing is recorded but the clash itself (`read_pull_clash`).
/// Skipped when another round of the agent is talking to the remote or another process holds
/// the agent's lock. Errors: the fetch's (unrecorded), the replay's or the push's (recorded), a
/// clash, or a worktree off its branch. What the pull did to either side's work that a person
/// must know of (a file of origin's kept beside this side's, commits origin dropped) goes to the
/// sync log, and to `said` when given, one line each.
Outcome<SyncRound> sync_pull(const std::string& branch, const std::filesystem::path& worktree,
                             std::vector<std::string>* said = nullptr);
/// The program (and its first arguments) that a pull's replay runs, as git's merge driver, on
/// the info.json at a worktree's top that both sides changed: it is given three more arguments,
/// the files of the common version (empty when there was none), of origin's side and of this
/// side, must write the merge into origin's side's file and exit 0, or exit non-zero to leave
/// the conflict to the replay's rule (this side's file). Without one (the default, or an empty
/// command) the replay treats info.json as any other file. Set it before any pull starts.
void set_info_merge_command(std::vector<std::string> command);
/// Pushes the branch to origin and records the outcome; skipped while another round of the
/// agent talks to the remote.
Outcome<SyncRound> sync_push(const std::string& branch, const std::filesystem::path& worktree);

}  // namespace dwx
