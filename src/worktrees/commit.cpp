// Commits in a worktree: exactly the files named, under the store's identity and stamp, judged
// by the branch when git is cut off at its limit.
#include "dwx/commit.h"

#include <fmt/format.h>

#include <optional>

#include "opened_store.h"
#include "seed_files.h"
#include "dwx/error.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/recovery.h"
#include "dwx/stamp.h"
#include "dwx/text.h"
#include "dwx/tracked_error.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Tracked<std::string> branch_head(const fs::path& worktree, const std::string& branch) {
  if (auto oid = branch_head_from_files(seed_repo_dir(), branch)) return *oid;
  auto asked = run_git(GitCommand::in(worktree).run("rev-parse", {"-q", "--verify", "refs/heads/" + branch}),
                       std::nullopt, kLocalLimit);
  if (!asked) return std::unexpected(map_git_error(asked.error()));
  return *asked;
}

// A commit must land on the agent's branch. A rebase that could not be undone leaves HEAD
// detached on the rebase's commits, and a commit there would be reported made yet be on no
// branch: the next abort drops it.
Tracked<void> check_on_branch(const fs::path& worktree, const std::string& branch) {
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) {
    return std::unexpected(TrackedError::git_failed(fmt::format(
        "{} is not a worktree git can open (its .git file names no git directory)", display_path(worktree))));
  }
  if (auto state = rebase_state_via_gitdir(worktree)) {
    return std::unexpected(
        TrackedError::git_failed(fmt::format("{} holds a rebase that could not be undone ({}); nothing was committed",
                                             display_path(worktree), display_path(*state))));
  }
  const auto head = platform::read_regular_file(*git_dir / "HEAD", 4096);
  const std::string expected = "ref: refs/heads/" + branch;
  const std::string found = head ? trim(platform::utf8_lossy(*head)) : std::string();
  if (found != expected) {
    const std::string where = found.empty()                ? std::string("an unreadable HEAD")
                              : found.starts_with("ref: ") ? fmt::format("HEAD on {}", found.substr(5))
                                                           : fmt::format("a detached HEAD at {}", found.substr(0, 12));
    return std::unexpected(TrackedError::git_failed(fmt::format(
        "{} is not on its branch {} but has {}; nothing was committed", display_path(worktree), branch, where)));
  }
  return {};
}

// Removes the index lock that our own git, killed at its time limit, left (a kill leaves no
// chance to clean up): without it every later commit would fail for a minute.
void remove_own_index_lock(const fs::path& worktree, fs::file_time_type since) {
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return;
  std::error_code ec;
  const auto modified = fs::last_write_time(*git_dir / "index.lock", ec);
  if (!ec && modified >= since) fs::remove(*git_dir / "index.lock", ec);
}

}  // namespace

std::chrono::nanoseconds local_step_limit(std::chrono::nanoseconds base, std::size_t files) {
  return base + files * kLocalLimitPerFile;
}

Tracked<void> commit_in_worktree(const fs::path& worktree, const std::string& branch,
                                 const std::vector<std::string>& files, const std::string& message,
                                 std::chrono::nanoseconds limit) {
  const auto step_limit = local_step_limit(limit, files.size());
  // The names go to git on its standard input, never on the command line: no command-line
  // limit for many files, a name like "-A" is no option, and literal pathspecs keep ":x", "*"
  // or "[1]" from naming other files. One add for them all; a name that matches nothing adds
  // none of them.
  const std::string names = nul_joined(files);
  if (!files.empty()) {
    auto add =
        GitCommand::in(worktree).literal_pathspecs().run("add", {"--pathspec-from-file=-", "--pathspec-file-nul"});
    if (auto r = run_git(add, names, step_limit); !r) return std::unexpected(map_git_error(r.error()));
  }
  auto before = branch_head(worktree, branch);
  if (!before) return std::unexpected(before.error());
  const std::string full = fmt::format("{}\n\n{}", message, render_stamp(current_stamp_context(), false));
  auto commit = GitCommand::in(worktree).store_identity().run("commit", {"--allow-empty-message", "-m", full});
  std::optional<std::string> input;
  if (!files.empty()) {
    // Exactly the named files: whatever else is staged (by hand, or by an earlier commit that
    // failed after its add) stays out of this commit.
    commit.literal_pathspecs().args({"--only", "--pathspec-from-file=-", "--pathspec-file-nul"});
    input = names;
  }
  const auto started = fs::file_time_type::clock::now();
  auto r = run_git(commit, input, step_limit);
  if (r) return {};
  if (r.error().kind == GitRunError::Kind::Timeout) {
    // Killed at its limit, the commit may have been made or not: the branch says which.
    remove_own_index_lock(worktree, started - std::chrono::seconds(1));
    auto after = branch_head(worktree, branch);
    if (after && *after != *before) return {};
    return std::unexpected(TrackedError::git_failed(
        after ? fmt::format("git commit timed out after {} s; nothing was committed",
                            std::chrono::duration_cast<std::chrono::seconds>(step_limit).count())
              : "git commit timed out, and the branch could not be read to tell whether it was made"));
  }
  // With nothing staged git explains itself on standard output only; an error without any
  // text would not say what failed.
  if (r.error().kind == GitRunError::Kind::NonZero && trim(r.error().stderr_text).empty()) {
    return std::unexpected(TrackedError::git_failed("nothing to commit"));
  }
  return std::unexpected(map_git_error(r.error()));
}

Tracked<void> commit_agent_files_in(const fs::path& worktree, std::string_view id,
                                    const std::vector<std::string>& files, const std::string& message,
                                    std::chrono::nanoseconds limit) {
  const std::string branch = agent_branch(id);
  // git does not keep two commits of one worktree apart (both write COMMIT_EDITMSG and read it
  // back, so one can go out with the other's message), and a commit must never land on the
  // detached head of another process's rebase: commits and a pull's local steps take turns.
  auto lock = agent_lock(branch, kAgentLockWait);
  if (lock.busy()) {
    return std::unexpected(TrackedError::git_failed(
        fmt::format("another process is still working in agent {}'s worktree; try again", id)));
  }
  // A rebase that a killed pull left behind is undone first.
  recover_interrupted_rebase(worktree);
  if (auto on_branch = check_on_branch(worktree, branch); !on_branch) return on_branch;
  return commit_in_worktree(worktree, branch, files, message, limit);
}

}  // namespace dwx
