// The git runner: every git command of the library goes through here.
#include "common/git.h"

#include "common/text.h"
#include "common/vardle.h"
#include "platform/process.h"

namespace dwx {

// Git takes `-c` settings only ahead of the subcommand, and they hold for that one command: the
// user's configuration stays untouched.
std::vector<std::string> bootstrap_identity_options() {
  return {"-c", std::string("user.name=") + kBootstrapName, "-c", std::string("user.email=") + kBootstrapEmail};
}

std::vector<std::string> no_hooks_options() {
  // Below the null device there is nothing, so no hook is ever found.
#ifdef _WIN32
  return {"-c", "core.hooksPath=NUL"};
#else
  return {"-c", "core.hooksPath=/dev/null"};
#endif
}

std::vector<std::string> store_commit_options() {
  auto options = bootstrap_identity_options();
  // A configured signing key could ask for a passphrase or fail the commit.
  options.insert(options.end(), {"-c", "commit.gpgSign=false"});
  const auto hooks = no_hooks_options();
  options.insert(options.end(), hooks.begin(), hooks.end());
  return options;
}

// Adds no directory of its own: a caller that means a worktree puts `-C <path>` into `args`.
// Success gives the trimmed standard output, which may be empty.
GitOutcome run_git(const std::vector<std::string>& args, const std::optional<std::string>& input,
                   std::chrono::nanoseconds limit) {
  platform::Command cmd;
  cmd.program = "git";
  cmd.args = args;
  cmd.input = input;
  cmd.stdin_mode = platform::StreamMode::Null;
  std::expected<platform::Captured, platform::RunError> ran;
  try {
    ran = platform::run(cmd, limit);
  } catch (const std::system_error& e) {
    // Thrown rather than returned, so it also reaches callers that discard the outcome.
    throw FatalError("failed to spawn thread", io_error_text(e.code()));
  }
  if (!ran) {
    if (ran.error().kind == platform::RunError::Kind::Spawn) return std::unexpected(GitRunError::spawn_failed());
    return std::unexpected(GitRunError::io_error(ran.error().error));
  }
  // Tested before the exit status, so that a command cut off by `limit` is reported as a timeout
  // and not as git's own failure.
  if (ran->timed_out) return std::unexpected(GitRunError::timeout());
  if (ran->status.success()) return trim(platform::utf8_lossy(ran->out));
  // Standard error travels with the failure because `is_remote_404` searches it.
  return std::unexpected(GitRunError::non_zero(platform::utf8_lossy(ran->err)));
}

// Folds spawn failure, timeout, non-zero exit and undecodable output into nothing, so callers
// cannot tell them apart.
std::optional<std::string> git_probe(const std::filesystem::path& dir,
                                     const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", path_text(dir)};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stderr_mode = platform::StreamMode::Null;
  std::expected<platform::Captured, platform::RunError> ran;
  try {
    ran = platform::run(cmd, std::chrono::milliseconds(500));
  } catch (const std::system_error& e) {
    throw FatalError("failed to spawn thread", io_error_text(e.code()));
  }
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  // Stricter than `run_git`: replacement characters would turn a path or name into a different
  // one.
  if (!platform::is_valid_utf8(ran->out)) return std::nullopt;
  return trim(ran->out);
}

}  // namespace dwx
