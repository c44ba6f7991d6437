// Commits in a worktree: exactly the files named, under the store's identity and stamp, judged
// by the branch whenever git does not end cleanly.
#include "dwx/commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "seed_files.h"
#include "worktree_status.h"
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

Outcome<std::string> branch_head(const fs::path& worktree, const std::string& branch) {
  if (auto oid = branch_head_from_files(seed_repo_dir(), branch)) return *oid;
  auto asked = run_git(GitCommand::in(worktree).run("rev-parse", {"-q", "--verify", "refs/heads/" + branch}),
                       std::nullopt, kLocalLimit);
  if (!asked) return std::unexpected(store_git_failure(asked.error()));
  return *asked;
}

// A commit must land on the agent's branch. A rebase that could not be undone leaves HEAD
// detached on the rebase's commits, and a commit there would be reported made yet be on no
// branch: the next abort drops it.
Outcome<void> check_on_branch(const fs::path& worktree, const std::string& branch) {
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) {
    return std::unexpected(store_failure(fmt::format(
        "{} is not a worktree git can open (its .git file names no git directory)", display_path(worktree))));
  }
  if (auto state = rebase_state_via_gitdir(worktree)) {
    return std::unexpected(
        store_failure(fmt::format("{} holds a rebase that could not be undone ({}); nothing was committed",
                                  display_path(worktree), display_path(*state))));
  }
  const auto head = platform::read_regular_file(*git_dir / "HEAD", 4096);
  const std::string expected = "ref: refs/heads/" + branch;
  const std::string found = head ? trim(platform::utf8_lossy(*head)) : std::string();
  if (found != expected) {
    const std::string where = found.empty()                ? std::string("an unreadable HEAD")
                              : found.starts_with("ref: ") ? fmt::format("HEAD on {}", found.substr(5))
                                                           : fmt::format("a detached HEAD at {}", found.substr(0, 12));
    return std::unexpected(store_failure(fmt::format("{} is not on its branch {} but has {}; nothing was committed",
                                                     display_path(worktree), branch, where)));
  }
  return {};
}

constexpr int kAddAttempts = 5;

// git's words for a file that was gone by the time it looked at it.
bool vanished_while_added(const GitRunError& error) {
  return error.kind == GitRunError::Kind::NonZero && error.stderr_text.find("unable to stat") != std::string::npos &&
         error.stderr_text.find("No such file or directory") != std::string::npos;
}

// The message, the stamp block, and what follows it.
std::string stamped(const std::string& message, const std::string& after_stamp) {
  return fmt::format("{}\n\n{}{}", message, render_stamp(current_stamp_context(), false), after_stamp);
}

// What `run_commit` found: a commit on the branch, or nothing staged that git could commit.
enum class Committed { Made, NothingStaged };
struct CommitRun {
  Committed committed = Committed::Made;
  MadeCommit commit;
};

// The commit's own first line, "[<branch> <abbreviated name>] <subject>" ("(root-commit)" may
// come between): the name, when the branch's full name starts with it.
MadeCommit commit_said(std::string_view out, const std::optional<std::string>& head) {
  MadeCommit made;
  if (!head || !out.starts_with('[')) return made;
  const auto words = split(out.substr(0, out.find('\n')), ' ');
  // A branch name holds no space: the first word is the branch, and the name ends a later one.
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (!word.ends_with(']')) continue;
    word.remove_suffix(1);
    if (word.size() >= 4 && word.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
        head->starts_with(word)) {
      made.head = *head;
      made.short_head = std::string(word);
    }
    break;
  }
  return made;
}

// Runs `commit`, judging every outcome but a clean exit by the branch: a commit cut off at its
// limit or by a signal may have been made or not, and one that failed after it moved the branch
// (writing the index afterwards, say) was made all the same. Only a git that answered may say
// that nothing was staged: one that a signal ended has an empty standard error too.
// A clean commit says its head, which the branch's files confirm: no git asks for it again.
Outcome<CommitRun> run_commit(const fs::path& worktree, const std::string& branch, const GitCommand& commit,
                              const std::optional<std::string>& input, std::chrono::nanoseconds step_limit) {
  auto before = branch_head(worktree, branch);
  if (!before) return std::unexpected(before.error());
  auto r = run_index_git(worktree, commit, input, step_limit);
  if (r) {
    CommitRun run{Committed::Made, commit_said(*r, branch_head_from_files(seed_repo_dir(), branch))};
    if (!run.commit.head.empty()) run.commit.parent = *before;
    return run;
  }
  const GitRunError& error = r.error();
  auto after = branch_head(worktree, branch);
  if (after && *after != *before) return CommitRun{Committed::Made, {}};
  if (error.kind == GitRunError::Kind::Timeout) {
    return std::unexpected(
        store_failure(after ? fmt::format("git commit timed out after {} s; nothing was committed",
                                          std::chrono::duration_cast<std::chrono::seconds>(step_limit).count())
                            : "git commit timed out, and the branch could not be read to tell whether it was made"));
  }
  if (error.killed()) {
    const std::string signal = signal_text(*error.signal);
    return std::unexpected(store_failure(
        after ? fmt::format("git commit killed by signal {}; the commit was not made", signal)
              : fmt::format("git commit killed by signal {}, and the branch could not be read to tell whether "
                            "the commit was made",
                            signal)));
  }
  // With nothing staged git explains itself on standard output only.
  if (error.exited() && trim(error.stderr_text).empty()) return CommitRun{Committed::NothingStaged, {}};
  return std::unexpected(store_git_failure(error));
}

// A folder holding a `.git` entry is a repository of its own: git adds it as a gitlink. The
// worktree's own `.git`, at its root, is never asked about.
bool holds_git_entry(const fs::path& dir) {
  std::error_code ec;
  const auto type = fs::symlink_status(dir / ".git", ec).type();
  return !ec && type != fs::file_type::not_found;
}

bool real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// The repositories of their own that adding the named paths would store as gitlinks: a named
// path that is one or lies inside one (its outermost), and every one a named folder holds. A look
// at the file system only: a commit must not cost a git process more. So a repository in an
// ignored folder of a named folder is found too, though git would not add it: telling the two
// apart would take git.
std::vector<std::string> repositories_named(const fs::path& worktree, const std::vector<std::string>& files) {
  std::vector<std::string> found;
  auto note = [&](const fs::path& relative) {
    const std::string text = display_path(relative);
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
  };
  for (const auto& name : files) {
    const fs::path relative = path_from_text(name).lexically_normal();
    // A name outside the worktree is git's to refuse.
    if (!relative.empty() && *relative.begin() == "..") continue;
    fs::path prefix;
    bool inside = false;
    for (const auto& part : relative) {
      if (part.empty() || part == ".") continue;
      prefix /= part;
      if (!real_directory(worktree / prefix)) break;
      if (holds_git_entry(worktree / prefix)) {
        note(prefix);
        inside = true;
        break;
      }
    }
    if (inside || !real_directory(worktree / relative)) continue;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(worktree / relative, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
      if (holds_git_entry(it->path())) {
        note(it->path().lexically_relative(worktree));
        it.disable_recursion_pending();
      }
    }
  }
  return found;
}

std::string not_stored_lines(const std::vector<std::string>& folders) {
  std::string text;
  for (const auto& f : folders) text += (text.empty() ? "" : "; ") + not_stored_line(f);
  return text;
}

}  // namespace

std::string not_stored_line(std::string_view folder) {
  return fmt::format("{}/ is a git repository of its own: not stored", folder);
}

std::chrono::nanoseconds local_step_limit(std::chrono::nanoseconds base, std::size_t files) {
  return base + files * kLocalLimitPerFile;
}

namespace {

Outcome<MadeCommit> commit_named_files(const fs::path& worktree, const std::string& branch,
                                       const std::vector<std::string>& files, const std::string& message,
                                       std::chrono::nanoseconds limit) {
  const auto step_limit = local_step_limit(limit, files.size());
  // git would store a repository of its own as a pointer to its commit, none of its files.
  if (auto repositories = repositories_named(worktree, files); !repositories.empty()) {
    return std::unexpected(store_failure(not_stored_lines(repositories)));
  }
  // The names go to git on its standard input, never on the command line: no command-line
  // limit for many files, a name like "-A" is no option, and literal pathspecs keep ":x", "*"
  // or "[1]" from naming other files. A named file goes in though ignored (naming it asks for
  // it); a named folder's ignored files stay out, so folders get an add of their own, without
  // --force. One add for each kind; a name that matches nothing adds none of its kind.
  std::vector<std::string> named_files, named_folders;
  for (const auto& name : files) {
    (real_directory(worktree / path_from_text(name)) ? named_folders : named_files).push_back(name);
  }
  for (const auto* names : {&named_files, &named_folders}) {
    if (names->empty()) continue;
    auto add = GitCommand::in(worktree).literal_pathspecs().run("add");
    if (names == &named_files) add.arg("--force");
    add.args({"--pathspec-from-file=-", "--pathspec-file-nul"});
    if (auto r = run_index_git(worktree, add, nul_joined(*names), step_limit); !r) {
      return std::unexpected(store_git_failure(r.error()));
    }
  }
  const std::string names = nul_joined(files);
  GitCommand commit = GitCommand::in(worktree);
  std::optional<std::string> input;
  if (!files.empty()) {
    // Exactly the named files: whatever else is staged (by hand, or by an earlier commit that
    // failed after its add) stays out of this commit.
    commit.literal_pathspecs();
    input = names;
  }
  commit.store_identity().run("commit", {"--allow-empty-message", "-m", stamped(message, "")});
  if (!files.empty()) commit.args({"--only", "--pathspec-from-file=-", "--pathspec-file-nul"});
  auto made = run_commit(worktree, branch, commit, input, step_limit);
  if (!made) return std::unexpected(made.error());
  // Named files that the add found as the head holds them are committed already (a checkpoint
  // that ran first took them, say): they are on the branch, which is what was asked. With no
  // names and nothing staged there is nothing to say that was committed; an error without any
  // text would not say what failed.
  if (made->committed == Committed::NothingStaged && files.empty()) {
    return std::unexpected(store_failure("nothing to commit"));
  }
  return std::move(made->commit);
}

}  // namespace

Tracked<void> commit_in_worktree(const fs::path& worktree, const std::string& branch,
                                 const std::vector<std::string>& files, const std::string& message,
                                 std::chrono::nanoseconds limit) {
  auto made = commit_named_files(worktree, branch, files, message, limit);
  if (!made) return tracked(Outcome<void>(std::unexpected(std::move(made.error()))));
  return {};
}

std::optional<std::string> short_head_if_current(const MadeCommit& made, const std::string& branch) {
  if (!made.short_head || branch_head_from_files(seed_repo_dir(), branch) != made.head) return std::nullopt;
  return made.short_head;
}

std::string_view trigger_word(Trigger trigger) {
  switch (trigger) {
    case Trigger::Boot: return "boot";
    case Trigger::Pulse: return "pulse";
    case Trigger::Commune: return "commune";
    case Trigger::Signoff: return "signoff";
  }
  return "pulse";
}

Outcome<Checkpoint> checkpoint_in_worktree(const fs::path& worktree, const std::string& branch, Trigger trigger,
                                           const std::string& message, std::chrono::nanoseconds limit) {
  // One look: what there is to commit, and whether a merge left files unresolved (a sweep
  // would commit conflict markers, or settle a binary clash on the other side's bytes).
  auto looked = run_git(GitCommand::in(worktree).no_optional_locks().exact_output().run(
                            "status", {"--porcelain=v2", "-z", "--no-renames", "--untracked-files=all"}),
                        std::nullopt, limit);
  if (!looked) return std::unexpected(store_git_failure(looked.error()));
  std::size_t changed = 0, unmerged = 0;
  // A repository of its own would be stored as a pointer to its commit, none of its files: it
  // stays out, and one that the index holds (an earlier version's commit, a person's add) leaves
  // the index, so that the branch stops pointing at what no clone can fetch.
  std::vector<std::string> repositories, gitlinks;
  for (const auto& e : parse_status(*looked).entries) {
    if (e.kind == 'u') {
      ++unmerged;
    } else if (auto folder = nested_repository(e)) {
      if (e.kind == '1' && e.index_mode == "160000") gitlinks.push_back(*folder);
      repositories.push_back(std::move(*folder));
    } else {
      ++changed;
    }
  }
  if (unmerged > 0) {
    return std::unexpected(store_failure(
        fmt::format("{} holds unresolved conflicts in {} file(s); resolve and commit them first; nothing was committed",
                    display_path(worktree), unmerged)));
  }
  Checkpoint done{Checkpoint::Result::Nothing, 0, repositories, {}};
  changed += gitlinks.size();  // each leaves the branch
  if (changed == 0) return done;
  const auto step_limit = local_step_limit(limit, changed);
  // git reads the files and writes only its index: the agent may go on writing meanwhile, and
  // the commit takes what each file held when git read it.
  // A file that the agent removes between git's listing of the folder and its look at the file
  // (a temporary file renamed into place, say) fails the whole add: the next add no longer
  // lists it.
  GitCommand add = GitCommand::in(worktree);
  add.run("add", {"--all"});
  std::optional<std::string> pathspecs;
  if (!repositories.empty()) {
    // Everything but the repositories, named on standard input as the commit's names are.
    add.args({"--pathspec-from-file=-", "--pathspec-file-nul"});
    std::vector<std::string> specs = {"."};
    for (const auto& r : repositories) specs.push_back(":(exclude,literal)" + r);
    pathspecs = nul_joined(specs);
  }
  GitOutcome added;
  for (int attempt = 1; attempt <= kAddAttempts; ++attempt) {
    added = run_index_git(worktree, add, pathspecs, step_limit);
    if (added || !vanished_while_added(added.error())) break;
  }
  if (!added) return std::unexpected(store_git_failure(added.error()));
  if (!gitlinks.empty()) {
    auto dropped =
        run_index_git(worktree, GitCommand::in(worktree).run("update-index", {"--force-remove", "-z", "--stdin"}),
                      nul_joined(gitlinks), step_limit);
    if (!dropped) return std::unexpected(store_git_failure(dropped.error()));
  }
  const std::string word(trigger_word(trigger));
  const std::string subject = message.empty() ? fmt::format("{}: checkpoint of {} file(s)", word, changed)
                                              : fmt::format("{}: {}", word, message);
  GitCommand commit = GitCommand::in(worktree);
  commit.store_identity().run("commit", {"-m", stamped(subject, "\nTrigger: " + word)});
  auto made = run_commit(worktree, branch, commit, std::nullopt, step_limit);
  if (!made) return std::unexpected(made.error());
  // Whatever the look found was undone before the add read it: nothing to keep.
  if (made->committed == Committed::NothingStaged) return done;
  done.result = Checkpoint::Result::Made;
  done.files = changed;
  done.commit = std::move(made->commit);
  return done;
}

namespace {

// Under the agent's lock, on its branch: git does not keep two commits of one worktree apart
// (both write COMMIT_EDITMSG and read it back, so one can go out with the other's message), and
// a commit must never land on the detached head of another process's rebase: commits and a
// pull's local steps take turns. `busy` is what a lock held for longer than `wait` gives.
template <class Step, class Busy>
auto in_agent_worktree(const fs::path& worktree, std::string_view id, std::chrono::milliseconds wait, Step step,
                       Busy busy) -> decltype(step(std::string())) {
  const std::string branch = agent_branch(id);
  auto lock = agent_lock(branch, wait);
  if (lock.busy()) return busy();
  // A rebase that a killed pull left behind is undone first.
  recover_interrupted_rebase(worktree);
  if (auto on_branch = check_on_branch(worktree, branch); !on_branch) return std::unexpected(on_branch.error());
  return step(branch);
}

Failure worktree_busy(std::string_view id) {
  return store_failure(fmt::format("another process is still working in agent {}'s worktree; try again", id));
}

}  // namespace

Outcome<MadeCommit> commit_agent_files_in(const fs::path& worktree, std::string_view id,
                                          const std::vector<std::string>& files, const std::string& message,
                                          std::chrono::nanoseconds limit) {
  return in_agent_worktree(
      worktree, id, kAgentLockWait,
      [&](const std::string& branch) { return commit_named_files(worktree, branch, files, message, limit); },
      [&]() -> Outcome<MadeCommit> { return std::unexpected(worktree_busy(id)); });
}

Outcome<Checkpoint> checkpoint_agent_worktree(const fs::path& worktree, std::string_view id, Trigger trigger,
                                              const std::string& message, std::chrono::nanoseconds limit,
                                              std::chrono::milliseconds lock_wait) {
  return in_agent_worktree(
      worktree, id, lock_wait,
      [&](const std::string& branch) { return checkpoint_in_worktree(worktree, branch, trigger, message, limit); },
      []() -> Outcome<Checkpoint> {
        return Checkpoint{Checkpoint::Result::Busy, 0, {}, {}};
      });
}

}  // namespace dwx
