// Running git under a time limit, with the user's configuration kept from changing what the
// store does, and reading where a worktree keeps its git state.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dwx/git_command.h"

namespace dwx {

/// How long a local git step of the store (a look, an add, a commit, setting up a worktree) may
/// take before it counts as hung. On a loaded machine git is slow, not hung: a step that takes
/// seconds must still succeed, so this is far beyond what a slow step takes.
inline constexpr std::chrono::seconds kLocalLimit{20};
/// What each file adds to the limit of a step that works on a list of files.
inline constexpr std::chrono::milliseconds kLocalLimitPerFile{10};
/// The limit of a best-effort probe (`git_probe`).
inline constexpr std::chrono::seconds kProbeLimit{10};

/// Why one `run_git` call gave no output.
struct GitRunError {
  enum class Kind {
    SpawnFailed,  ///< git did not start (not on PATH, not executable)
    Timeout,      ///< the limit passed and git was terminated with everything it started
    NonZero,      ///< git failed; `stderr_text` is its whole standard error, untrimmed
    Io,           ///< reading git's output or waiting for it failed
  };
  Kind kind = Kind::SpawnFailed;
  std::string stderr_text;  ///< NonZero only
  std::error_code io;       ///< Io only
  /// NonZero only: how git ended. `exit_code` when it exited by itself; `signal` when something
  /// ended it (the OOM killer, a crash): a POSIX signal number, or on Windows the exception
  /// status (0xC0000000 or more, held as the int it converts to). Neither for a failure the
  /// store made up itself, with no git run.
  std::optional<int> exit_code;
  std::optional<int> signal;
  /// NonZero only: what git had written on its standard output (a push's porcelain status lines).
  std::string stdout_text;

  /// git ran to its end and answered with a failure: an exit code an answer may be read from
  /// ("nothing to commit", "no such ref"), never a git cut off by a signal.
  bool exited() const { return kind == Kind::NonZero && !signal; }
  /// git was ended by a signal (or, on Windows, crashed): what it said, and did not say, was cut
  /// off, and it had no chance to remove its lock files.
  bool killed() const { return kind == Kind::NonZero && signal.has_value(); }

  static GitRunError spawn_failed() { return {Kind::SpawnFailed, {}, {}, {}, {}, {}}; }
  static GitRunError timeout() { return {Kind::Timeout, {}, {}, {}, {}, {}}; }
  static GitRunError non_zero(std::string text, std::optional<int> code = std::nullopt) {
    return {Kind::NonZero, std::move(text), {}, code, {}, {}};
  }
  static GitRunError killed_by(int signal, std::string text = {}) {
    return {Kind::NonZero, std::move(text), {}, {}, signal, {}};
  }
  static GitRunError io_error(std::error_code ec) { return {Kind::Io, {}, ec, {}, {}, {}}; }
};

/// The NonZero error of a git that did not succeed, from how it ended: killed by the signal
/// `signal` when one ended it, and on Windows (`windows`) also when its exit status is
/// 0xC0000000 or more (an access violation, a stack overflow: the system ended it), which counts
/// as that signal; otherwise its exit code.
GitRunError git_ended(std::optional<int> exit_code, std::optional<int> signal, std::string stderr_text, bool windows);

/// The signal of a killed git as a person reads it: its number, or a Windows exception status
/// in hexadecimal ("0xC0000005").
std::string signal_text(int signal);

using GitOutcome = std::expected<std::string, GitRunError>;

/// What every store command runs with, ahead of its own arguments: the user's git
/// configuration must not change what the store does. No hooks (a global core.hooksPath, or a
/// template's, would run the user's hooks on agents' notes, and a failing one would fail the
/// store), no excludes file (a global "*.md" would hide agents' files from commits and from the
/// stash that keeps them safe during a pull), no fsmonitor (a slow one would time out every
/// commit), no signing of commits or pushes (the store has no key, and a signed push fails on
/// most servers), no housekeeping started by git itself (it would outlive the command). What
/// reaching a remote needs (credential helpers, url rewrites, the ssh
/// command, proxies, http settings) is left alone.
std::vector<std::string> store_config_options();

/// For a process that runs in the background (no one to answer): from now on every git command
/// runs with no terminal prompt, no askpass program (neither the variables nor a configured
/// core.askPass) and ssh told never to ask. A foreground command keeps the user's askpass, which
/// is how IDEs hand credentials to git.
void set_background_git(bool on);

/// Runs "git" (found through PATH) with `store_config_options()` and then `args`, in the
/// caller's environment less the
/// variables that would point git at another repository, index or object store (GIT_DIR,
/// GIT_INDEX_FILE and the like). `input` present, even empty: git's
/// standard input is a pipe that receives it and is closed; absent: the null device. When
/// `limit` passes, git and every process it started are terminated and the call returns
/// `Timeout` shortly afterwards. Success gives standard output decoded as UTF-8 (invalid
/// sequences replaced) and trimmed. Throws FatalError "failed to spawn thread" when the
/// watchdog thread cannot be created.
GitOutcome run_git(const std::vector<std::string>& args, const std::optional<std::string>& input,
                   std::chrono::nanoseconds limit);
/// `run_git` with the command's arguments: how the store runs every command of its own.
GitOutcome run_git(const GitCommand& command, const std::optional<std::string>& input, std::chrono::nanoseconds limit);

/// `run_git` for a git that writes `worktree`'s index (an add, a commit, an update-index, or a
/// checkout through a scratch index the command names): when its limit or a signal cuts it off,
/// the index locks it left are removed, so that the next git of the worktree is not refused. The
/// caller holds the agent's lock.
GitOutcome run_index_git(const std::filesystem::path& worktree, const GitCommand& command,
                         const std::optional<std::string>& input, std::chrono::nanoseconds limit);

/// Runs git with "-C", `dir` and `args` under `kProbeLimit`, in the caller's environment as it
/// is (a probe looks at the caller's own repository, which GIT_DIR may name), with its standard
/// error unread. Gives the trimmed standard output (possibly empty), or nothing on any failure or
/// when the output is not valid UTF-8.
std::optional<std::string> git_probe(const std::filesystem::path& dir, const std::vector<std::string>& args);
/// `git_probe` that says why it gave nothing: git could not be started (SpawnFailed), ran out
/// of time (Timeout), failed (NonZero, with no standard error text: "not a repository" and the
/// like), or its output could not be read or is no valid UTF-8 (Io). The output is trimmed.
GitOutcome git_probe_outcome(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// The git dir a worktree's `.git` file names ("gitdir: <path>", relative to the worktree when
/// relative): the text, from `gitdir_of_file_text`, of the first such line. Nothing when `.git`
/// is no regular file (a FIFO is never opened for reading), is over 64 KiB, or names none.
std::optional<std::filesystem::path> worktree_git_dir(const std::filesystem::path& worktree);
/// The path text of the first "gitdir:" line of a `.git` file, trimmed; nothing without one.
std::optional<std::string> gitdir_of_file_text(std::string_view text);

/// The object a ref of a git directory names ("refs/heads/a-x"), as git keeps it in files: a
/// loose ref, or a line of packed-refs. No git process; nothing when neither names an object
/// (a symbolic ref, another ref store), and the caller then asks git.
std::optional<std::string> ref_from_files(const std::filesystem::path& git_dir, const std::string& ref);

}  // namespace dwx
