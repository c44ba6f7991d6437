// The seed repository: its set-up on first use, the prune of its worktree list, and its
// housekeeping.
#include "dwx/seed.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "seed_files.h"
#include "dwx/error.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/store_files.h"
#include "dwx/text.h"
#include "dwx/tracked_error.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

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

}  // namespace

// The branch's commit as git keeps it in files: a loose ref, or a line of packed-refs. No git
// process on every commit; nothing when neither holds it (another ref store), and the caller
// then asks git.
std::optional<std::string> branch_head_from_files(const fs::path& seed, const std::string& branch) {
  return ref_from_files(seed, "refs/heads/" + branch);
}

namespace {

// main as a loose ref, or among the packed ones (a gc packs them).
bool main_exists(const fs::path& seed) { return branch_head_from_files(seed, "main").has_value(); }

// The last step of setting up the seed points HEAD at main, and main is made just before: a
// seed with both is finished. Two file reads, no git: this runs on every store operation.
bool seed_finished(const fs::path& seed) { return head_is_main(seed) && main_exists(seed); }

// Runs the steps of setting up the seed that are still missing, in their order: a first
// use that was cut short (a step over its limit, a killed process) is finished by the next,
// and nothing the seed already holds (other refs, worktree records) is ever discarded.
Outcome<void> finish_seed(const fs::path& seed) {
  auto step = [&](const GitCommand& command, std::optional<std::string> input = std::nullopt) {
    return run_git(command, input, kSetupLimit);
  };
  auto in_seed = [&] { return GitCommand::in_seed(seed); };
  const bool fresh = !path_present(seed / "HEAD");
  if (fresh || !path_present(seed / "config") || !path_present(seed / "objects") || !path_present(seed / "refs")) {
    if (auto r = step(GitCommand::anywhere().run("init", {"--bare", path_text(seed)})); !r)
      return std::unexpected(store_git_failure(r.error()));
  }
  std::string configured;  // "key=value" lines git lists, keys in lower case
  if (!fresh) {
    auto listed = step(in_seed().run("config", {"--local", "--list"}));
    if (!listed) return std::unexpected(store_git_failure(listed.error()));
    configured = fmt::format("\n{}\n", *listed);
  }
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"gc.worktreePruneExpire", "never"}, {"core.autocrlf", "false"}, {"core.eol", "lf"}}) {
    if (configured.find(fmt::format("\n{}={}\n", to_lower(key), value)) != std::string::npos) continue;
    if (auto r = step(in_seed().run("config", {key, value})); !r) return std::unexpected(store_git_failure(r.error()));
  }
  if (!main_exists(seed)) {
    // "-w": the empty tree is stored as an object. git would accept the commit without it,
    // but fsck of the seed (and a remote that checks what it receives) would report it missing.
    auto tree = step(in_seed().run("hash-object", {"-w", "-t", "tree", "--stdin"}), std::string());
    if (!tree) return std::unexpected(store_git_failure(tree.error()));
    auto commit = step(in_seed().store_identity().run("commit-tree", {*tree, "-m", "init: tracked seed"}));
    if (!commit) return std::unexpected(store_git_failure(commit.error()));
    if (auto r = step(in_seed().run("update-ref", {"refs/heads/main", *commit})); !r) {
      return std::unexpected(store_git_failure(r.error()));
    }
  }
  if (!head_is_main(seed)) {
    if (auto r = step(in_seed().run("symbolic-ref", {"HEAD", "refs/heads/main"})); !r) {
      return std::unexpected(store_git_failure(r.error()));
    }
  }
  return {};
}

// What a worktree's record can go stale by, as the times its folders last changed: a worktree
// folder removed (the agents' or projects' folder), a record added or removed (the records'
// folder). A process that found no record to prune notes them, and the next ones look at
// nothing more while they stay so. What changes inside one worktree or record alone (its .git
// or gitdir file) is the mend's to find when that worktree is opened.
constexpr const char* kCleanListMark = "dwx-worktrees-clean";

std::string list_stamp(const fs::path& seed) {
  std::string stamp;
  for (const fs::path& dir : {seed.parent_path() / "agents", seed.parent_path() / "projects", seed / "worktrees"}) {
    std::error_code ec;
    const auto time = fs::last_write_time(dir, ec);
    stamp += ec ? std::string("-")
                : std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
    stamp += ' ';
  }
  return stamp;
}

// Whether `git worktree prune` may find anything to remove: an entry that is no folder, or a
// record not locked whose `gitdir` is missing, empty, or names a `.git` that is gone or that
// names another record. A look at files, a few system calls a record where the prune reads
// them all in a process of its own: a commit of one file does not pay for every other agent's
// record. A record named as zib names them, with its gitdir and the worktree's `.git` in place,
// costs two looks and nothing is read; a worktree whose record then does not name it back is
// the mend's to find when it is opened. Unsure is yes: git decides.
bool records_to_prune(const fs::path& seed) {
  const fs::path tracked = seed.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(seed / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) return true;
    const fs::path record = it->path();
    const fs::path name = record.filename();
    if (!path_present(record / "gitdir")) return true;
    if (path_present(tracked / "agents" / name / ".git") || path_present(tracked / "projects" / name / ".git")) {
      continue;
    }
    // Named otherwise (two worktrees of one name get a number): read as git reads it.
    auto gitdir = platform::read_regular_file(record / "gitdir", 64 * 1024);
    if (!gitdir) return true;
    const std::string text = trim(*gitdir);
    if (text.empty()) return true;
    fs::path dot_git = path_from_text(text);
    if (dot_git.is_relative()) dot_git = record / dot_git;
    if (!path_present(dot_git)) {
      if (path_present(record / "locked")) continue;
      return true;
    }
    auto names = platform::read_regular_file(dot_git, 64 * 1024);
    if (!names) return true;
    const auto back = gitdir_of_file_text(*names);
    if (!back) return true;
    fs::path named = path_from_text(*back);
    if (named.is_relative()) named = dot_git.parent_path() / named;
    std::error_code same_ec;
    if (!fs::equivalent(named, record, same_ec)) return true;
  }
  return static_cast<bool>(ec) && ec != std::errc::no_such_file_or_directory;
}

}  // namespace

// Housekeeping that changes the list of worktrees: skipped while a fetch reads that list, or
// while a worktree is being added (the next call prunes). Once per seed in a process: one command
// opens the store and then a worktree (a round, many), and a prune costs more the more agents
// there are. The steps that need a record gone (an add over a stale one, a mend, a removal)
// prune for themselves.
void prune_worktrees(const fs::path& seed) {
  static std::mutex guard;
  static std::set<std::string> pruned;
  const std::string key = path_text(seed.lexically_normal());
  {
    std::lock_guard held(guard);
    if (pruned.contains(key)) return;
  }
  // Unchanged since a process found no record to prune: nothing to look at.
  const fs::path mark = seed / kCleanListMark;
  const std::string before = list_stamp(seed);
  auto marked = platform::read_regular_file(mark, 4096);
  if (!marked || *marked != before) {
    if (records_to_prune(seed)) {
      auto lock = worktrees_lock(platform::FileLock::Mode::Exclusive, std::chrono::milliseconds(0));
      if (lock.busy()) return;
      (void)run_git(GitCommand::in_seed(seed).run("worktree", {"prune"}), std::nullopt, kPruneLimit);
    } else if (list_stamp(seed) == before) {
      // Only when nothing changed while it looked: a folder removed meanwhile was not seen.
      (void)write_atomic(mark, before, TempName::Unique, FileAccess::Default, Flush::No);
    }
  }
  std::lock_guard held(guard);
  pruned.insert(key);
}

Outcome<PreparedSeed> prepare_seed() {
  const fs::path seed = seed_repo_dir();
  if (seed_finished(seed)) {
    prune_worktrees(seed);
    return PreparedSeed{seed, true};
  }
  // First uses at once: one sets the seed up, the others wait and find it finished.
  auto lock = bootstrap_lock(kBootstrapLockWait);
  if (lock.busy()) {
    return std::unexpected(
        store_failure(fmt::format("another process is still setting up {}; try again", display_path(seed))));
  }
  if (!seed_finished(seed)) {
    std::error_code ec;
    fs::create_directories(seed, ec);
    if (ec) return std::unexpected(io_failure({}, ec));
    if (auto finished = finish_seed(seed); !finished) return std::unexpected(finished.error());
  }
  return PreparedSeed{seed, false};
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

}  // namespace dwx
