// Agents' and projects' worktrees of the seed: added on first use, and mended when git cannot
// open them, with every file in them kept.
#include "dwx/worktree.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "seed_files.h"
#include "dwx/error.h"
#include "dwx/ids.h"
#include "dwx/git_failure.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/text.h"
#include "dwx/tracked_error.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Removes git's index lock of the worktree when it is empty and older than a minute: the
// remains of an interrupted git run that would block every later commit.
void remove_stale_index_lock(const fs::path& lock) {
  std::error_code ec;
  const auto st = fs::status(lock, ec);
  if (ec || st.type() == fs::file_type::not_found) return;
  const auto size = fs::file_size(lock, ec);
  if (ec || size != 0) return;
  const auto modified = fs::last_write_time(lock, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  if (modified > now) return;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() <= 60) return;
  if (fs::remove(lock, ec); ec) {
    std::fputs(fmt::format("WARNING: failed to remove stale index.lock at {}: {} (continuing)\n", display_path(lock),
                           io_error_text(ec))
                   .c_str(),
               stderr);
  } else {
    std::fputs(fmt::format("tracked: removed stale index.lock at {} (>60s old, 0 bytes)\n", display_path(lock)).c_str(),
               stderr);
  }
}

constexpr const char* kNotAFile = ".git is not a file";

// The path text git reads in a `.git` or `gitdir` file, made a path; relative to `base`.
fs::path path_in_file(std::string_view text, const fs::path& base) {
  fs::path p = path_from_text(text);
  if (p.is_relative()) p = base / p;
  if (!p.has_filename()) p = p.parent_path();  // a trailing separator
  return p;
}

std::optional<std::string> fault_of(const fs::path& worktree, const fs::path& records) {
  const fs::path dot_git = worktree / ".git";
  auto text = platform::read_regular_file(dot_git, 64 * 1024);
  if (!text) {
    if (text.error() == std::errc::invalid_argument) return std::string(kNotAFile);
    return fmt::format("its .git file cannot be read ({})", io_error_text(text.error()));
  }
  // As git reads it: "gitdir: ", then the rest of the file less the line ends at its end.
  std::string_view named = *text;
  if (!named.starts_with("gitdir: ")) return std::string("its .git file names no git folder");
  named.remove_prefix(8);
  while (named.ends_with('\n') || named.ends_with('\r')) named.remove_suffix(1);
  if (named.empty() || named.find('\n') != std::string_view::npos)
    return std::string("its .git file names no git folder");
  const fs::path record = path_in_file(named, worktree);
  std::error_code ec;
  const auto type = fs::status(record, ec).type();
  if (type == fs::file_type::not_found)
    return fmt::format("its .git file names {}, which does not exist", display_path(record));
  if (type != fs::file_type::directory)
    return fmt::format("its .git file names {}, which is no folder", display_path(record));
  if (!fs::equivalent(record.parent_path(), records, ec)) {
    return fmt::format("its .git file names {}, which is no worktree record of the store", display_path(record));
  }
  for (const char* part : {"HEAD", "commondir"}) {
    if (!path_present(record / part))
      return fmt::format("git's record {} lacks its {} file", display_path(record), part);
  }
  auto back = platform::read_regular_file(record / "gitdir", 64 * 1024);
  if (!back) return fmt::format("git's record {} lacks its gitdir file", display_path(record));
  if (!fs::equivalent(path_in_file(trim(*back), record), dot_git, ec)) {
    return fmt::format("its .git file names {}, git's record of another worktree", display_path(record));
  }
  return std::nullopt;
}

// The record of the seed's whose `gitdir` names the worktree's `.git`, if one does.
std::optional<fs::path> record_naming(const fs::path& worktree, const fs::path& records) {
  std::error_code ec;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    auto back = platform::read_regular_file(it->path() / "gitdir", 64 * 1024);
    std::error_code same;
    if (back && fs::equivalent(path_in_file(trim(*back), it->path()), worktree / ".git", same)) return it->path();
  }
  return std::nullopt;
}

// What git said, on one line.
std::string git_says(const GitRunError& error) {
  if (!error.exited()) return git_failure_text(error);
  const std::string text = trim(error.stderr_text);
  return text.substr(0, text.find('\n'));
}

// The store's error for a `worktree add` that git did not refuse with words of its own (git
// missing, a time-out, a signal, an I/O error); nothing when it did, for the caller to read them.
std::optional<Failure> add_failure(const GitRunError& error, std::string_view what) {
  switch (error.kind) {
    case GitRunError::Kind::SpawnFailed: return store_git_failure(error);
    case GitRunError::Kind::Timeout: return store_failure(std::string(what) + " timed out");
    case GitRunError::Kind::Io: return io_failure({}, error.io);
    case GitRunError::Kind::NonZero:
      // A git that a signal ended said nothing that could be read.
      if (error.killed()) return store_git_failure(error);
      break;
  }
  return std::nullopt;
}

// Adds the worktree again on its branch when no record of git's names it any more, keeping
// every file in it: an add that checks nothing out makes a new record and `.git` file in a
// scratch folder, that file takes the broken one's place, git points the record back at it,
// and the index is read from the head, so that what the head holds is no change and every
// other file shows as the agent's work. Gives why not.
std::expected<void, std::string> add_again(const fs::path& seed, const fs::path& worktree, const std::string& folder,
                                           std::string_view id, const std::string& branch) {
  // Named as the worktree is, so that git names the record after it.
  const fs::path scratch = tracked_root() / "scratch" / folder / fs::path(std::string(id));
  const std::string relative = fmt::format("../scratch/{}/{}", folder, id);
  std::error_code ec;
  fs::remove_all(scratch, ec);  // a killed mend's, whose record the prune takes
  (void)run_git(GitCommand::in_seed(seed).run("worktree", {"prune"}), std::nullopt, kPruneLimit);
  fs::create_directories(scratch.parent_path(), ec);
  if (ec)
    return std::unexpected(fmt::format("cannot make {}: {}", display_path(scratch.parent_path()), io_error_text(ec)));
  const bool has_branch =
      run_git(GitCommand::in_seed(seed).run("rev-parse", {"-q", "--verify", "refs/heads/" + branch}), std::nullopt,
              kSetupLimit)
          .has_value();
  auto add = GitCommand::in_seed(seed).run("worktree", {"add", "--no-checkout", relative});
  if (has_branch) {
    add.arg(branch);
  } else {
    add.args({"-b", branch, "main"});
  }
  auto added = run_git(add, std::nullopt, kSetupLimit);
  if (!added) {
    fs::remove_all(scratch, ec);
    return std::unexpected(fmt::format("adding it again on its branch {} failed: {}", branch, git_says(added.error())));
  }
  fs::rename(scratch / ".git", worktree / ".git", ec);
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  if (ec) return std::unexpected(fmt::format("cannot replace its .git file: {}", io_error_text(ec)));
  // Its exit code says little: git 2.39 fails after it has pointed the record back.
  (void)run_git(GitCommand::in_seed(seed).run("worktree", {"repair", path_text(worktree)}), std::nullopt, kSetupLimit);
  auto read = run_git(GitCommand::in(worktree).run("read-tree", {"HEAD"}), std::nullopt, kSetupLimit);
  if (!read) return std::unexpected(fmt::format("reading its head into the index failed: {}", git_says(read.error())));
  return {};
}

// Mends a worktree that git cannot open, keeping every file in it, or says why it stays so.
Outcome<void> mend_worktree(const fs::path& seed, const fs::path& worktree, const std::string& folder,
                            std::string_view id, const std::string& branch, const std::string& fault) {
  auto failed = [&](const std::string& why) {
    return std::unexpected(
        store_failure(fmt::format("cannot open the worktree {}: {}; {}", display_path(worktree), fault, why)));
  };
  if (fault == kNotAFile) return failed("left as it is");
  // Mending changes the list of worktrees, as an add does.
  auto lock = worktrees_lock(platform::FileLock::Mode::Exclusive, kWorktreeAddWait);
  if (lock.busy()) return failed("other processes kept the store's worktree list busy");
  const fs::path records = seed / "worktrees";
  if (!fault_of(worktree, records)) return {};  // mended by another process meanwhile
  // Every record's worktree gets a .git file that names the record. Not "repair <path>": that
  // takes over whichever record a damaged file names, another agent's too. Its exit code says
  // little (git 2.39 fails after it has rewritten the file): the worktree is looked at again.
  (void)run_git(GitCommand::in_seed(seed).run("worktree", {"repair"}), std::nullopt, kSetupLimit);
  std::string how = "from git's record of it";
  if (fault_of(worktree, records)) {
    if (auto named = record_naming(worktree, records)) {
      return failed(fmt::format("git's record {} of it did not mend it", display_path(*named)));
    }
    if (auto again = add_again(seed, worktree, folder, id, branch); !again) return failed(again.error());
    how = fmt::format("git's record of it was gone: added again on its branch {}, its files kept", branch);
  }
  if (auto left = fault_of(worktree, records)) return failed(fmt::format("after repairing it, {}", *left));
  // The files say git's record and the worktree name each other; git has the last word.
  auto top = run_git(GitCommand::in(worktree).run("rev-parse", {"--show-toplevel"}), std::nullopt, kSetupLimit);
  std::error_code ec;
  if (!top) return failed(fmt::format("after repairing it, git says: {}", git_says(top.error())));
  if (!fs::equivalent(path_from_text(*top), worktree, ec)) {
    return failed(fmt::format("after repairing it, git opens {} instead", *top));
  }
  std::fputs(fmt::format("tracked: repaired the worktree {} ({}; {})\n", display_path(worktree), fault, how).c_str(),
             stderr);
  return {};
}

// As long as a fetch of the sync rounds may take: the add that waits for it allows as much.
constexpr auto kFetchLimit = 30s;

// Origin's copy of the agent's branch, fetched into the seed: the ref a new worktree starts
// from, or nothing when origin lacks the branch, does not answer, or another sync of the agent
// is talking to it (whose replay later brings the worktree to origin's work). Under the remote
// lock, as every fetch of the agent's branch is, and reading the worktree list as a fetch does.
std::optional<std::string> fetch_origin_branch(const fs::path& seed, const std::string& branch) {
  auto talking = remote_lock(branch);
  if (talking.busy()) return std::nullopt;
  auto reading = worktrees_lock(platform::FileLock::Mode::Shared, kFetchWait);
  if (reading.busy()) return std::nullopt;
  const std::string tracking = "refs/remotes/origin/" + branch;
  auto fetched = run_git(
      GitCommand::in_seed(seed).run("fetch", {"-q", "origin", fmt::format("+refs/heads/{}:{}", branch, tracking)}),
      std::nullopt, kFetchLimit);
  if (!fetched) return std::nullopt;
  return tracking;
}

}  // namespace

std::optional<std::string> worktree_fault(const fs::path& worktree) {
  return fault_of(worktree, seed_repo_path() / "worktrees");
}

Outcome<fs::path> worktree_in(const fs::path& seed, WorktreeKind kind, std::string_view id, WorktreeStart start) {
  if (!is_valid_id(id)) return std::unexpected(invalid_id_failure(id));
  const bool agent = kind == WorktreeKind::Agent;
  const fs::path worktree = agent ? agent_dir(id) : project_dir(id);
  const std::string branch = agent ? agent_branch(id) : project_branch(id);
  const std::string relative = fmt::format("../{}/{}", agent ? "agents" : "projects", id);

  prune_worktrees(seed);
  if (path_present(worktree / ".git")) {
    // A few file reads on every call; git runs only for a worktree it could not open.
    if (auto fault = fault_of(worktree, seed / "worktrees")) {
      if (auto mended = mend_worktree(seed, worktree, agent ? "agents" : "projects", id, branch, *fault); !mended) {
        return std::unexpected(mended.error());
      }
    }
    remove_stale_index_lock(seed / "worktrees" / std::string(id) / "index.lock");
    return worktree;
  }
  // Fetched before the add's lock is taken: the fetch itself reads the list of worktrees.
  std::optional<std::string> origin;
  if (agent && start != WorktreeStart::Main && !branch_head_from_files(seed, branch)) {
    if (start == WorktreeStart::Origin) {
      origin = fetch_origin_branch(seed, branch);
    } else if (const std::string tracking = "refs/remotes/origin/" + branch; ref_from_files(seed, tracking)) {
      origin = tracking;
    }
  }
  // A fetch meanwhile would find the new worktree's head half made, and fail.
  auto adding = worktrees_lock(platform::FileLock::Mode::Exclusive, kWorktreeAddWait);
  if (adding.busy()) {
    return std::unexpected(
        store_failure("other processes kept the store's worktree list busy", Failure::Kind::Worktree));
  }
  if (path_present(worktree / ".git")) return worktree;  // added by another process meanwhile
  // "--no-track": an upstream would be written to the seed's configuration, which every
  // worktree shares, and adds at once would fail on its lock. The rounds name origin's branch.
  auto added = run_git(
      GitCommand::in_seed(seed).run("worktree", {"add", "--no-track", relative, "-b", branch, origin.value_or("main")}),
      std::nullopt, kSetupLimit);
  if (added) return worktree;
  if (auto failed = add_failure(added.error(), "worktree add")) return std::unexpected(*failed);
  const std::string lowered = to_lower(added.error().stderr_text);
  if (lowered.find("already exists") == std::string::npos &&
      lowered.find("already used by worktree") == std::string::npos) {
    return std::unexpected(store_failure(added.error().stderr_text, Failure::Kind::Worktree));
  }
  (void)run_git(GitCommand::in_seed(seed).run("worktree", {"prune"}), std::nullopt,
                kPruneLimit);  // under the add's lock
  auto fallback =
      run_git(GitCommand::in_seed(seed).run("worktree", {"add", relative, branch}), std::nullopt, kSetupLimit);
  if (fallback) return worktree;
  if (auto failed = add_failure(fallback.error(), "worktree add (fallback)")) return std::unexpected(*failed);
  return std::unexpected(store_failure(fallback.error().stderr_text, Failure::Kind::Worktree));
}

}  // namespace dwx
