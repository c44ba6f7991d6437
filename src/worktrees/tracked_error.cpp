// The tracked store's error type, and the one mapping of a git failure onto it.
#include "dwx/tracked_error.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "dwx/error.h"
#include "dwx/text.h"

namespace dwx {

namespace {

// The warning that git cannot be run is said once per process, however many calls find it so.
std::atomic<bool> git_unavailable_warned{false};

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

TrackedError::TrackedError(std::error_code io) : kind_(Kind::Io), io_(io) {}

std::string TrackedError::message() const {
  switch (kind_) {
    case Kind::GitUnavailable: return "git unavailable — tracked-dir not versioned";
    case Kind::GitFailed: return fmt::format("git failed: {}", text_);
    case Kind::Io: return fmt::format("io error: {}", io_error_text(io_));
    case Kind::InvalidId: return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", text_);
    case Kind::WorktreeFailed: return fmt::format("worktree add failed: {}", text_);
    case Kind::InvalidTrigger:
      return fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)", text_);
  }
  return "unknown error";
}

std::string TrackedError::diagnostic() const {
  switch (kind_) {
    case Kind::GitUnavailable: return kind_name(kind_);
    case Kind::Io: return fmt::format("Io(Os {{ code: {}, message: {} }})", io_.value(), quote_escaped(io_.message()));
    default: return fmt::format("{}({})", kind_name(kind_), quote_escaped(text_));
  }
}

TrackedError map_git_error(const GitRunError& error) {
  switch (error.kind) {
    case GitRunError::Kind::SpawnFailed:
      if (!git_unavailable_warned.exchange(true, std::memory_order_relaxed)) {
        std::fputs("WARNING: git unavailable — tracked-dir not versioned (commune/signoff still functional)\n", stderr);
      }
      return TrackedError::git_unavailable();
    case GitRunError::Kind::Timeout: return TrackedError::git_failed("git timed out");
    case GitRunError::Kind::NonZero:
      if (error.signal) return TrackedError::git_failed("git killed by signal " + signal_text(*error.signal));
      return TrackedError::git_failed(error.stderr_text);
    case GitRunError::Kind::Io: return TrackedError(error.io);
  }
  return TrackedError::git_unavailable();
}

Failure as_failure(const TrackedError& error, std::string step) {
  const bool io = error.kind() == TrackedError::Kind::Io;
  return Failure{io ? Failure::Kind::Io : Failure::Kind::Git, error.message(), std::move(step), error.io()};
}

}  // namespace dwx
