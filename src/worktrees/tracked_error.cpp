// The tracked store's error type, and the one mapping of a git failure onto it.
#include "dwx/tracked_error.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "dwx/error.h"
#include "dwx/ids.h"
#include "dwx/text.h"

namespace dwx {

namespace {

// The warning that git cannot be run is said once per process, however many calls find it so.
std::atomic<bool> git_unavailable_warned{false};

// Spells the enumerator for `diagnostic()`. The switch has no default, so a compiler that checks
// enum switches can point out a new kind; the return after it covers a value outside the enum.
std::string kind_name(TrackedError::Kind k) {
  switch (k) {
    case TrackedError::Kind::GitUnavailable: return "GitUnavailable";
    case TrackedError::Kind::GitFailed: return "GitFailed";
    case TrackedError::Kind::Io: return "Io";
    case TrackedError::Kind::InvalidId: return "InvalidId";
    case TrackedError::Kind::WorktreeFailed: return "WorktreeFailed";
    case TrackedError::Kind::InvalidTrigger: return "InvalidTrigger";
  }
  return "Unknown";
}

}  // namespace

// An I/O error carries its code rather than text: `message()` and `diagnostic()` both word it from
// `io_` and leave `text_` alone for this kind.
TrackedError::TrackedError(std::error_code io) : kind_(Kind::Io), io_(io) {}

std::string TrackedError::message() const {
  switch (kind_) {
    case Kind::GitUnavailable: return "git unavailable — tracked-dir not versioned";
    case Kind::GitFailed: return fmt::format("git failed: {}", text_);
    case Kind::Io: return fmt::format("io error: {}", io_error_text(io_));
    case Kind::InvalidId: return invalid_id_text(text_);
    case Kind::WorktreeFailed: return fmt::format("worktree add failed: {}", text_);
    case Kind::InvalidTrigger:
      return fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)", text_);
  }
  return "unknown error";
}

// The form with the kind's name in front, where `message()` gives a sentence. The doubled braces
// are fmt's escape for literal ones, so code 2 gives `Io(Os { code: 2, message: ... })`.
std::string TrackedError::diagnostic() const {
  switch (kind_) {
    case Kind::GitUnavailable: return kind_name(kind_);
    case Kind::Io: return fmt::format("Io(Os {{ code: {}, message: {} }})", io_.value(), quote_escaped(io_.message()));
    default: return fmt::format("{}({})", kind_name(kind_), quote_escaped(text_));
  }
}

// Only a git that did not start becomes GitMissing; a time-out, a signal or a non-zero exit stays
// Git, and an I/O error keeps its code. `step` is moved in whichever single branch returns.
Failure store_git_failure(const GitRunError& error, std::string step) {
  switch (error.kind) {
    case GitRunError::Kind::SpawnFailed:
      // `exchange` hands false to one caller only, even when threads fail at once. Relaxed order
      // is enough, as the flag guards no other data.
      if (!git_unavailable_warned.exchange(true, std::memory_order_relaxed)) {
        std::fputs("WARNING: git unavailable — tracked-dir not versioned (commune/signoff still functional)\n", stderr);
      }
      return Failure{Failure::Kind::GitMissing, "git could not be started", std::move(step), {}};
    case GitRunError::Kind::Timeout: return Failure{Failure::Kind::Git, "git timed out", std::move(step), {}};
    case GitRunError::Kind::NonZero:
      // Tested before stderr is used, so a killed git is reported by its signal and not by
      // whatever it had written.
      if (error.signal) {
        return Failure{Failure::Kind::Git, "git killed by signal " + signal_text(*error.signal), std::move(step), {}};
      }
      return Failure{Failure::Kind::Git, error.stderr_text, std::move(step), {}};
    case GitRunError::Kind::Io: return io_failure(std::move(step), error.io);
  }
  return Failure{Failure::Kind::GitMissing, "git could not be started", std::move(step), {}};
}

TrackedError map_git_error(const GitRunError& error) { return tracked_error(store_git_failure(error)); }

// Narrows a Failure to the public error. The step is dropped, and kinds without a case of their
// own end as git_failed with the cause as text.
TrackedError tracked_error(const Failure& failure) {
  // For a bad id or trigger the bare word is wanted, since `message()` puts the sentence round it.
  // With the word "x", passing the cause instead would give "invalid trigger: invalid trigger: x
  // (must be ...".
  const std::string& about = failure.about.empty() ? failure.cause : failure.about.front();
  switch (failure.kind) {
    case Failure::Kind::Io: return TrackedError(failure.io);
    case Failure::Kind::GitMissing: return TrackedError::git_unavailable();
    case Failure::Kind::Worktree: return TrackedError::worktree_failed(failure.cause);
    case Failure::Kind::InvalidId: return TrackedError::invalid_id(about);
    case Failure::Kind::InvalidTrigger: return TrackedError::invalid_trigger(about);
    default: return TrackedError::git_failed(failure.cause);
  }
}

std::string store_failure_text(const Failure& failure) { return tracked_error(failure).message(); }

// The cause is already the full sentence, and the last field holds the word alone, which
// `tracked_error` reads as `about`. The sentence matches the one in `TrackedError::message()`;
// change both together.
Failure invalid_trigger_failure(std::string_view word) {
  return Failure{Failure::Kind::InvalidTrigger,
                 fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)", word),
                 "check the trigger",
                 {},
                 {std::string(word)}};
}

}  // namespace dwx
