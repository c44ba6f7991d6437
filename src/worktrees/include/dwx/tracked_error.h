// The one error type of the tracked store's operations, and how a git failure becomes one.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "dwx/error.h"
#include "dwx/git.h"

namespace dwx {

/// The one error type of the tracked store: a kind and its payload.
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

/// SpawnFailed → GitUnavailable (warning once per process), Timeout → GitFailed("git timed
/// out"), NonZero → GitFailed(stderr), or GitFailed("git killed by signal N") for a git a signal
/// ended, Io → Io.
TrackedError map_git_error(const GitRunError& error);

/// The tracked store's error where a `Failure` is the answer (a step of a larger call): kind Io
/// for an I/O error, else Git; cause the error's message.
Failure as_failure(const TrackedError& error, std::string step);

}  // namespace dwx
