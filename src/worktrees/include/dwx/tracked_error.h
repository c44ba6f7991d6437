// The error type of the tracked store's public entries, made from the failure record at their
// boundary, and how a git failure reads in the store's words.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "dwx/error.h"
#include "dwx/git.h"

namespace dwx {

/// The error of the tracked store's public entries: a kind and its payload.
class TrackedError {
 public:
  enum class Kind { GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger };

  static TrackedError git_unavailable() { return TrackedError(Kind::GitUnavailable, {}); }
  static TrackedError git_failed(std::string text) { return TrackedError(Kind::GitFailed, std::move(text)); }
  static TrackedError invalid_id(std::string id) { return TrackedError(Kind::InvalidId, std::move(id)); }
  static TrackedError worktree_failed(std::string text) { return TrackedError(Kind::WorktreeFailed, std::move(text)); }
  static TrackedError invalid_trigger(std::string word) { return TrackedError(Kind::InvalidTrigger, std::move(word)); }
  /// Any I/O error converts implicitly into the Io kind.
  TrackedError(std::error_code io);  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  /// The text payload (empty for GitUnavailable and Io).
  const std::string& text() const { return text_; }
  /// The I/O error (Io only).
  const std::error_code& io() const { return io_; }

  /// The display text, e.g. "git failed: git timed out".
  std::string message() const;
  /// The kind's name with the payload, e.g. `GitFailed("git timed out")`.
  std::string diagnostic() const;

  bool operator==(const TrackedError&) const = default;

 private:
  TrackedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::error_code io_;
};

template <class T>
using Tracked = std::expected<T, TrackedError>;

/// A git failure in the tracked store's words, as a record of `step`: SpawnFailed → GitMissing
/// (warning once per process), Timeout → Git "git timed out", NonZero → Git with git's standard
/// error, or "git killed by signal N" for a git a signal ended, Io → Io.
Failure store_git_failure(const GitRunError& error, std::string step = {});

/// `store_git_failure`'s rule at the entries: the same kinds and texts as a `TrackedError`.
TrackedError map_git_error(const GitRunError& error);

/// The one way a failure record becomes a `TrackedError`, at the tracked store's public entries:
/// Io → Io (its code), GitMissing → GitUnavailable, Worktree → WorktreeFailed, InvalidId and
/// InvalidTrigger → their kinds with the id or word in `about`; every other kind (a git
/// failure, a lock kept busy, a rule of the store) → GitFailed with the cause.
TrackedError tracked_error(const Failure& failure);

/// An outcome at a public entry: its value, or its failure as `tracked_error` gives it.
template <class T>
Tracked<T> tracked(Outcome<T> outcome) {
  if (!outcome) return std::unexpected(tracked_error(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

/// A failure of the tracked store as a person reads it: the text `TrackedError::message` gives
/// for it at the entries ("git failed: <cause>", "worktree add failed: <cause>", ...).
std::string store_failure_text(const Failure& failure);

/// A failure of the tracked store that no git command worded: kind Git unless said otherwise.
inline Failure store_failure(std::string cause, Failure::Kind kind = Failure::Kind::Git) {
  return Failure{kind, std::move(cause), {}, {}};
}

/// The failure of a checkpoint asked for with `word`, which is none of boot|pulse|commune|signoff.
Failure invalid_trigger_failure(std::string_view word);

}  // namespace dwx
