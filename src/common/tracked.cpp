// The tracked store: the seed repository, worktrees and payload commits.
#include "dwx/tracked.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/opened_store.h"
#include "dwx/error.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/recovery.h"
#include "dwx/stamp.h"
#include "dwx/store_files.h"
#include "dwx/sync.h"
#include "dwx/text.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPruneLimit = 5s;
constexpr auto kSetupLimit = 20s;
constexpr auto kHousekeepingLimit = 300s;

std::optional<std::string> small_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return std::nullopt;
  return text;
}

bool head_is_main(const fs::path& seed) {
  auto head = small_file(seed / "HEAD");
  return head && trim(*head) == "ref: refs/heads/main";
}

// The branch's commit as git keeps it in files: a loose ref, or a line of packed-refs. No git
// process on every commit; nothing when neither holds it (another ref store), and the caller
// then asks git.
std::optional<std::string> branch_head_from_files(const fs::path& seed, const std::string& branch) {
  const std::string ref = "refs/heads/" + branch;
  if (auto loose = small_file(seed / "refs" / "heads" / branch)) {
    std::string oid = trim(*loose);
    if (!oid.empty() && !oid.starts_with("ref:")) return oid;
  }
  auto packed = small_file(seed / "packed-refs");
  if (!packed) return std::nullopt;
  std::istringstream lines(*packed);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > ref.size() + 1 && line.ends_with(" " + ref)) return line.substr(0, line.size() - ref.size() - 1);
  }
  return std::nullopt;
}

// main as a loose ref, or among the packed ones (a gc packs them).
bool main_exists(const fs::path& seed) { return branch_head_from_files(seed, "main").has_value(); }

// The last step of setting up the seed points HEAD at main, and main is made just before: a
// seed with both is finished. Two file reads, no git: this runs on every store operation.
bool seed_finished(const fs::path& seed) { return head_is_main(seed) && main_exists(seed); }

// Runs the steps of setting up the seed that are still missing, in their order: a first
// use that was cut short (a step over its limit, a killed process) is finished by the next,
// and nothing the seed already holds (other refs, worktree records) is ever discarded.
Tracked<void> finish_seed(const fs::path& seed) {
  auto step = [&](const GitCommand& command, std::optional<std::string> input = std::nullopt) {
    return run_git(command, input, kSetupLimit);
  };
  auto in_seed = [&] { return GitCommand::in_seed(seed); };
  const bool fresh = !path_present(seed / "HEAD");
  if (fresh || !path_present(seed / "config") || !path_present(seed / "objects") || !path_present(seed / "refs")) {
    if (auto r = step(GitCommand::anywhere().run("init", {"--bare", path_text(seed)})); !r) return std::unexpected(map_git_error(r.error()));
  }
  std::string configured;  // "key=value" lines git lists, keys in lower case
  if (!fresh) {
    auto listed = step(in_seed().run("config", {"--local", "--list"}));
    if (!listed) return std::unexpected(map_git_error(listed.error()));
    configured = fmt::format("\n{}\n", *listed);
  }
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"gc.worktreePruneExpire", "never"}, {"core.autocrlf", "false"}, {"core.eol", "lf"}}) {
    if (configured.find(fmt::format("\n{}={}\n", to_lower(key), value)) != std::string::npos) continue;
    if (auto r = step(in_seed().run("config", {key, value})); !r) return std::unexpected(map_git_error(r.error()));
  }
  if (!main_exists(seed)) {
    // "-w": the empty tree is stored as an object. git would accept the commit without it,
    // but fsck of the seed (and a remote that checks what it receives) would report it missing.
    auto tree = step(in_seed().run("hash-object", {"-w", "-t", "tree", "--stdin"}), std::string());
    if (!tree) return std::unexpected(map_git_error(tree.error()));
    auto commit = step(in_seed().store_identity().run("commit-tree", {*tree, "-m", "init: tracked seed"}));
    if (!commit) return std::unexpected(map_git_error(commit.error()));
    if (auto r = step(in_seed().run("update-ref", {"refs/heads/main", *commit})); !r) {
      return std::unexpected(map_git_error(r.error()));
    }
  }
  if (!head_is_main(seed)) {
    if (auto r = step(in_seed().run("symbolic-ref", {"HEAD", "refs/heads/main"})); !r) {
      return std::unexpected(map_git_error(r.error()));
    }
  }
  return {};
}

// Housekeeping that changes the list of worktrees: skipped while a fetch reads that list, or
// while a worktree is being added (the next call prunes).
void prune_worktrees(const fs::path& seed) {
  auto lock = worktrees_lock(platform::FileLock::Mode::Exclusive, std::chrono::milliseconds(0));
  if (lock.busy()) return;
  (void)run_git(GitCommand::in_seed(seed).run("worktree", {"prune"}), std::nullopt, kPruneLimit);
}

}  // namespace

Tracked<PreparedSeed> prepare_seed() {
  const fs::path seed = seed_repo_dir();
  if (seed_finished(seed)) {
    prune_worktrees(path_text(seed));
    return PreparedSeed{seed, true};
  }
  // First uses at once: one sets the seed up, the others wait and find it finished.
  auto lock = bootstrap_lock(kBootstrapLockWait);
  if (lock.busy()) {
    return std::unexpected(TrackedError::git_failed(
        fmt::format("another process is still setting up {}; try again", display_path(seed))));
  }
  if (!seed_finished(seed)) {
    std::error_code ec;
    fs::create_directories(seed, ec);
    if (ec) return std::unexpected(TrackedError(ec));
    if (auto finished = finish_seed(seed); !finished) return std::unexpected(finished.error());
  }
  return PreparedSeed{seed, false};
}

Tracked<fs::path> bootstrap_tracked_repo() {
  // Set-up first, then the migration, which works on the seed it is given and never opens
  // the store again.
  auto seed = prepare_seed();
  if (!seed) return std::unexpected(seed.error());
  (void)run_migration([&]() -> Tracked<fs::path> { return seed->path; }, seed->existed, {});
  return seed->path;
}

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
  if (named.empty() || named.find('\n') != std::string_view::npos) return std::string("its .git file names no git folder");
  const fs::path record = path_in_file(named, worktree);
  std::error_code ec;
  const auto type = fs::status(record, ec).type();
  if (type == fs::file_type::not_found) return fmt::format("its .git file names {}, which does not exist", display_path(record));
  if (type != fs::file_type::directory) return fmt::format("its .git file names {}, which is no folder", display_path(record));
  if (!fs::equivalent(record.parent_path(), records, ec)) {
    return fmt::format("its .git file names {}, which is no worktree record of the store", display_path(record));
  }
  for (const char* part : {"HEAD", "commondir"}) {
    if (!path_present(record / part)) return fmt::format("git's record {} lacks its {} file", display_path(record), part);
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
  if (error.kind != GitRunError::Kind::NonZero) return map_git_error(error).message();
  const std::string text = trim(error.stderr_text);
  return text.substr(0, text.find('\n'));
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
  if (ec) return std::unexpected(fmt::format("cannot make {}: {}", display_path(scratch.parent_path()), io_error_text(ec)));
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
    return std::unexpected(fmt::format("adding it again on its branch {} failed: {}", branch,
                                       git_says(added.error())));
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
Tracked<void> mend_worktree(const fs::path& seed, const fs::path& worktree, const std::string& folder,
                            std::string_view id, const std::string& branch, const std::string& fault) {
  auto failed = [&](const std::string& why) {
    return std::unexpected(TrackedError::git_failed(
        fmt::format("cannot open the worktree {}: {}; {}", display_path(worktree), fault, why)));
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
  std::fputs(fmt::format("tracked: repaired the worktree {} ({}; {})\n", display_path(worktree), fault, how).c_str(), stderr);
  return {};
}

}  // namespace

std::optional<std::string> worktree_fault(const fs::path& worktree) {
  return fault_of(worktree, tracked_root_path() / "seed" / "worktrees");
}

Tracked<fs::path> ensure_worktree(WorktreeKind kind, std::string_view id) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  auto seed = bootstrap_tracked_repo();
  if (!seed) return std::unexpected(seed.error());
  return worktree_in(*seed, kind, id);
}

Tracked<fs::path> worktree_in(const fs::path& seed, WorktreeKind kind, std::string_view id) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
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
  // A fetch meanwhile would find the new worktree's head half made, and fail.
  auto adding = worktrees_lock(platform::FileLock::Mode::Exclusive, kWorktreeAddWait);
  if (adding.busy()) {
    return std::unexpected(TrackedError::worktree_failed("other processes kept the store's worktree list busy"));
  }
  if (path_present(worktree / ".git")) return worktree;  // added by another process meanwhile
  auto added = run_git(GitCommand::in_seed(seed).run("worktree", {"add", relative, "-b", branch, "main"}),
                       std::nullopt, kSetupLimit);
  if (added) return worktree;
  switch (added.error().kind) {
    case GitRunError::Kind::SpawnFailed: return std::unexpected(map_git_error(added.error()));
    case GitRunError::Kind::Timeout: return std::unexpected(TrackedError::git_failed("worktree add timed out"));
    case GitRunError::Kind::Io: return std::unexpected(TrackedError(added.error().io));
    case GitRunError::Kind::NonZero: break;
  }
  const std::string lowered = to_lower(added.error().stderr_text);
  if (lowered.find("already exists") == std::string::npos &&
      lowered.find("already used by worktree") == std::string::npos) {
    return std::unexpected(TrackedError::worktree_failed(added.error().stderr_text));
  }
  (void)run_git(GitCommand::in_seed(seed).run("worktree", {"prune"}), std::nullopt, kPruneLimit);  // under the add's lock
  auto fallback =
      run_git(GitCommand::in_seed(seed).run("worktree", {"add", relative, branch}), std::nullopt, kSetupLimit);
  if (fallback) return worktree;
  switch (fallback.error().kind) {
    case GitRunError::Kind::SpawnFailed: return std::unexpected(map_git_error(fallback.error()));
    case GitRunError::Kind::Timeout:
      return std::unexpected(TrackedError::git_failed("worktree add (fallback) timed out"));
    case GitRunError::Kind::Io: return std::unexpected(TrackedError(fallback.error().io));
    case GitRunError::Kind::NonZero: break;
  }
  return std::unexpected(TrackedError::worktree_failed(fallback.error().stderr_text));
}

Tracked<fs::path> ensure_agent_worktree(std::string_view id) {
  auto worktree = ensure_worktree(WorktreeKind::Agent, id);
  if (!worktree) return worktree;
  wire_origin(*worktree);
  return worktree;
}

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
    return std::unexpected(TrackedError::git_failed(
        fmt::format("{} is not a worktree git can open (its .git file names no git directory)", display_path(worktree))));
  }
  if (auto state = rebase_state_via_gitdir(worktree)) {
    return std::unexpected(TrackedError::git_failed(
        fmt::format("{} holds a rebase that could not be undone ({}); nothing was committed", display_path(worktree),
                    display_path(*state))));
  }
  const auto head = platform::read_regular_file(*git_dir / "HEAD", 4096);
  const std::string expected = "ref: refs/heads/" + branch;
  const std::string found = head ? trim(platform::utf8_lossy(*head)) : std::string();
  if (found != expected) {
    const std::string where = found.empty()                 ? std::string("an unreadable HEAD")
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
    auto add = GitCommand::in(worktree).literal_pathspecs().run("add", {"--pathspec-from-file=-", "--pathspec-file-nul"});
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

Tracked<void> commit_agent_files(std::string_view id, const std::vector<std::string>& files,
                                 const std::string& message, std::chrono::nanoseconds limit) {
  // The worktree first, without the lock: opening the store may migrate, and the migration
  // commits agents, each under its own lock. So no lock is ever taken while another agent's is
  // held.
  auto worktree = ensure_agent_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  return commit_agent_files_in(*worktree, id, files, message, limit);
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
    return std::unexpected(
        TrackedError::git_failed(fmt::format("another process is still working in agent {}'s worktree; try again", id)));
  }
  // A rebase that a killed pull left behind is undone first.
  recover_interrupted_rebase(worktree);
  if (auto on_branch = check_on_branch(worktree, branch); !on_branch) return on_branch;
  return commit_in_worktree(worktree, branch, files, message, limit);
}

bool seed_housekeeping_due(const fs::path& seed) {
  // git's own measure: loose objects in one of the 256 object folders stand for all of them
  // (over 27 there is about the default 6700 in all), or too many packs.
  constexpr std::size_t kLooseInSample = 27;
  constexpr std::size_t kPacks = 50;
  std::error_code ec;
  std::size_t loose = 0;
  for (fs::directory_iterator it(seed / "objects" / "17", ec), end; !ec && it != end; it.increment(ec)) {
    if (++loose > kLooseInSample) return true;
  }
  std::size_t packs = 0;
  for (fs::directory_iterator it(seed / "objects" / "pack", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".pack" && ++packs > kPacks) return true;
  }
  return false;
}

void maintain_seed() {
  const fs::path seed = seed_repo_dir();
  if (!seed_housekeeping_due(seed)) return;
  // Objects that nothing reaches stay loose for two weeks whatever gc does: when packing left
  // the seed as due as before, the next try waits a day rather than come with every commit.
  const fs::path tried = seed / "dwx-housekeeping-tried";
  std::error_code ec;
  if (const auto last = fs::last_write_time(tried, ec);
      !ec && fs::file_time_type::clock::now() - last < std::chrono::hours(24)) {
    return;
  }
  // In the foreground, so that it ends with the command; a gc that another process runs
  // already makes this one return at once.
  (void)run_git(GitCommand::in_seed(seed)
                    .config("gc.autoDetach", "false")
                    .config("gc.auto", "6700")
                    .config("gc.autoPackLimit", "50")
                    .run("gc", {"--auto", "--quiet"}),
                std::nullopt, kHousekeepingLimit);
  if (seed_housekeeping_due(seed)) {
    (void)write_atomic(tried, "", TempName::Unique);
  } else {
    fs::remove(tried, ec);
  }
}

Tracked<void> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                   const std::string& message) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)));
  if (auto committed = commit_agent_files(id, files, message, kLocalLimit); !committed) return committed;
  // After the agent's lock is released: the round takes it only for its local steps.
  post_commit_sync(agent_branch(id), agent_dir(id));
  maintain_seed();
  return {};
}

}  // namespace dwx
