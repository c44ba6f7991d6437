// What a failed git command says: the reason the settings keep, and the one text a person reads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "dwx/error.h"
#include "dwx/git.h"

namespace dwx {

/// True when git's standard error names a missing remote repository: git over HTTP ("repository
/// '<url>' not found", "The requested URL returned error: 404"), or a host's "Repository not
/// found". A "404" elsewhere (an address, a port, a branch, a commit id) and a missing local path
/// are no sign.
bool is_remote_404(std::string_view stderr_text);

/// True when a fetch failed only because the remote has no such branch (yet): no failure.
bool remote_lacks_branch(const GitRunError& error);

/// True when a push of `branch` failed only because another machine pushed to it first: the
/// branch's status line (porcelain on standard output, "!\t<from>:refs/heads/<branch>\t
/// [rejected] (<why>)", or for people on standard error, " ! [rejected] <from> -> <branch> (<why>)")
/// says "(fetch first)" or "(non-fast-forward)", or "(stale info)" (a push on condition that
/// the branch is where it was last seen found it moved), or "[remote rejected] ... (failed to update
/// ref)" while the remote says another push moved or made the ref between its read and its
/// update ("cannot lock ref 'refs/heads/<branch>': is at <id> but expected <id>", or "...:
/// reference already exists"). A git that a signal ended, or any other refusal, is no lost race.
bool lost_push_race(const GitRunError& error, std::string_view branch);

/// Why the remote refused `branch` alone, when it did: the branch's status line in a push's
/// porcelain output (or git's lines for people) says "[remote rejected] (<why>)": a rule that
/// denies the ref, a hook that declined it, a protected branch. Nothing for a lost race
/// (`lost_push_race`), a remote that could not unpack what was sent ("unpacker error": it
/// refuses every ref alike), a git that a signal ended, or a push that failed before any ref
/// was looked at (no access, no such repository, no answer): those concern the whole remote.
std::optional<std::string> branch_refused(const GitRunError& error, std::string_view branch);

/// The reason the settings keep for a failure of a command that talked to the remote:
/// "spawn-failed", "timeout", "remote-404", "io: <text>", "nonzero: killed by signal N" (a git
/// that a signal ended, whatever it had written) or "nonzero: <git's words>", with what an
/// address carries of a credential taken out and carriage returns dropped.
std::string failure_reason(const GitRunError& error);

/// The reason kept for a failure of a local step (a replay): as `failure_reason`, but never
/// "remote-404".
std::string local_failure_reason(const GitRunError& error);

/// A kept reason (`failure_reason`) told for a person, as `git_failure_text` tells a failure.
std::string reason_text_for_people(std::string_view stored);

/// The one text of a git failure for a person: git's own words (credentials hidden), or what
/// happened to git ("git could not be started", "git gave no answer in time", "git killed by
/// signal 9"). Never the kept reason's kind word. With the `limit` that the command had, a
/// time-out reads "no answer within <n> s".
std::string git_failure_text(const GitRunError& error, std::optional<std::chrono::seconds> limit = {});

/// The failure of `step`: kind Git (Io for an I/O error), cause `git_failure_text`.
Failure git_failure(const GitRunError& error, std::string step);

}  // namespace dwx
