// The library's errors: the failure that does not return, the one failure record every fallible
// operation returns, and how an I/O error reads in messages. (The tracked store's public entries
// give the record as a `TrackedError`, and the git runner its raw `GitRunError`: see
// tracked_error.h and git.h.)
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace dwx {

/// A failure that does not return to the caller: the fixed message, ": " and the cause.
/// The library never catches it; `zib` prints it as one line, a test fails with it. Thrown by
/// `home_dir` when no home can be resolved (so by every call that reaches the store), by the
/// paths that make their folder (`vardle_dir`, `tracked_root` and every path below it) when it
/// cannot be made, and by `run_git` and `git_probe` when no watchdog thread can be started. A
/// call documented as never failing never fails on what it reads; it may still throw this.
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string message, std::string cause);
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }

 private:
  std::string message_;
  std::string cause_;
};

/// Why an operation failed: the one failure record of the library above the OS layer. Kept
/// work, agents, sync, the host's files, the settings and the tracked store all say it this
/// way; the tracked store's public entries turn it into a `TrackedError` at their boundary
/// (`tracked_error`). `cause` is whole, in a person's words (for the tracked store's kinds, the
/// words that follow its fixed prefix), and never carries a credential.
struct Failure {
  enum class Kind {
    Io,              ///< the system refused to read or write a file; `io` holds its code
    GitMissing,      ///< git could not be started at all
    Git,             ///< a git command failed, or could not finish in time
    Worktree,        ///< git could not add a worktree
    Busy,            ///< another process held a lock longer than the step waits for it, or
                     ///< earlier failures ask to wait before the next try
    Invalid,         ///< what the caller gave breaks a rule (an address with a password)
    InvalidId,       ///< an agent or project id breaks the id rule; `about` holds it
    InvalidTrigger,  ///< a checkpoint's trigger is none of the four words; `about` holds it
    Refused,         ///< what was found breaks a rule of the store (a file it cannot read, a
                     ///< worktree git cannot open); `cause` says which
    Missing,         ///< what the call is about is not there (an agent's worktree, its kept work)
    Clash,           ///< origin changed files that hold uncommitted work here; `about` lists them
  };
  Kind kind = Kind::Io;
  std::string cause;                    ///< what went wrong: the system's or git's words, or the rule
  std::string step;                     ///< the step that failed, for a person: "list the kept work"
  std::error_code io;                   ///< Io and Busy: the system's code
  std::vector<std::string> about = {};  ///< what the failure names: the id, the word, the files

  /// The cause, for one line of a person's ("<step>: " is left to the caller, who knows
  /// whether the step says anything that the line does not).
  const std::string& message() const { return cause; }
  bool operator==(const Failure&) const = default;
};

/// The result of every fallible operation of the library above the OS layer.
template <class T>
using Outcome = std::expected<T, Failure>;

/// An I/O failure of `step`: the code, and its text as `io_error_text` gives it.
Failure io_failure(std::string step, std::error_code ec);

/// "<system text> (os error <code>)": how an I/O error reads in messages; an error of the store's
/// own (`StoreFileError`) reads as its text alone.
std::string io_error_text(const std::error_code& ec);

}  // namespace dwx
