// Bringing an agent's branch and worktree up to origin's work without taking the agent's files
// out: a replay in a scratch worktree, then a move of the worktree that git makes only where
// nothing of the agent's is in the way.
#include "advance.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "worktree_status.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/text.h"

namespace dwx::steps {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLookLimit = 5s;
constexpr auto kWorkLimit = 30s;  // a checkout, a rebase or a move of the whole worktree
// A replay stops after this many stops for conflicts, each resolved for this side: a history
// that keeps stopping is not worth holding the branch's turn with the remote for.
constexpr int kMostStops = 200;
// On the command line, paths as pathspecs up to this many bytes (Windows allows 32767
// characters in all); beyond it the whole worktree is looked at and the answer sorted here.
constexpr std::size_t kMostPathspecBytes = 8000;

GitCommand seed_command(std::initializer_list<std::string> args) {
  auto command = GitCommand::in_seed(seed_repo_dir());
  command.args(args);
  return command;
}

// Replays commit under the store's identity like every other commit of the store, and never
// with the user's ways of rebasing: no autostash, no remembered resolutions, no other branch
// moved along.
GitCommand replay_command(const fs::path& scratch) {
  auto command = GitCommand::in(scratch).store_identity();
  command.config("rebase.autoStash", "false").config("rebase.updateRefs", "false").config("rerere.enabled", "false");
  return command;
}

fs::path scratch_dir(const std::string& branch) { return tracked_root() / "scratch" / (branch + ".replay"); }

std::string scratch_relative(const std::string& branch) { return fmt::format("../scratch/{}.replay", branch); }

bool rebase_stopped(const fs::path& scratch) {
  const auto git_dir = worktree_git_dir(scratch);
  std::error_code ec;
  return git_dir && fs::symlink_status(*git_dir / "rebase-merge", ec).type() != fs::file_type::not_found;
}

// What resolving a stop of the replay came to.
enum class Resolved {
  Committed,  // the stopped commit is made, with this side's versions
  Empty,      // with this side's versions it changes nothing: it is dropped
  Nothing,    // nothing was unmerged: the rebase stopped for another reason
};

// The scratch worktree's rebase stopped: every unmerged path takes this side's version (stage
// 3, the commit being replayed), or this side's deletion, and the commit is made as the rebase
// would have made it: its own message and author, the store's identity.
std::expected<Resolved, GitRunError> resolve_for_this_side(const fs::path& scratch) {
  auto unmerged = run_git(GitCommand::in(scratch).run("ls-files", {"-u", "-z"}), std::nullopt, kLookLimit);
  if (!unmerged) return std::unexpected(unmerged.error());
  std::map<std::string, std::set<int>> stages;
  for (auto record : split(*unmerged, '\0')) {
    // "<mode> <object> <stage>\t<path>"
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos || tab < 2) continue;
    stages[std::string(record.substr(tab + 1))].insert(record[tab - 1] - '0');
  }
  if (stages.empty()) return Resolved::Nothing;
  std::vector<std::string> mine, deleted;
  for (const auto& [path, present] : stages) (present.contains(3) ? mine : deleted).push_back(path);
  if (!mine.empty()) {
    auto taken = run_git(GitCommand::in(scratch).literal_pathspecs().run("checkout", {"--theirs"}).operands(mine),
                         std::nullopt, kWorkLimit);
    if (!taken) return std::unexpected(taken.error());
    auto added =
        run_git(GitCommand::in(scratch).literal_pathspecs().run("add").operands(mine), std::nullopt, kWorkLimit);
    if (!added) return std::unexpected(added.error());
  }
  if (!deleted.empty()) {
    auto removed =
        run_git(GitCommand::in(scratch).literal_pathspecs().run("rm", {"-q", "-f", "--cached"}).operands(deleted),
                std::nullopt, kWorkLimit);
    if (!removed) return std::unexpected(removed.error());
    for (const auto& p : deleted) {
      std::error_code ignored;
      fs::remove(scratch / path_from_text(p), ignored);
    }
  }
  auto staged = run_git(GitCommand::in(scratch).run("diff", {"--cached", "--quiet"}), std::nullopt, kLookLimit);
  if (staged) return Resolved::Empty;
  if (!staged.error().exited()) return std::unexpected(staged.error());
  auto committed =
      run_git(replay_command(scratch).run("commit", {"-q", "--no-edit", "--allow-empty-message", "-C", "REBASE_HEAD"}),
              std::nullopt, kWorkLimit);
  if (!committed) return std::unexpected(committed.error());
  return Resolved::Committed;
}

std::expected<std::string, GitRunError> replay_in(const fs::path& scratch, const std::string& origin) {
  auto rebased = run_git(replay_command(scratch).run("rebase", {"-X", "theirs", origin}), std::nullopt, kWorkLimit);
  for (int stops = 1; !rebased; ++stops) {
    if (!rebased.error().exited() || !rebase_stopped(scratch) || stops > kMostStops) {
      return std::unexpected(rebased.error());
    }
    auto resolved = resolve_for_this_side(scratch);
    if (!resolved) return std::unexpected(resolved.error());
    if (*resolved == Resolved::Nothing) return std::unexpected(rebased.error());
    // The commit is made already: the rebase only goes on, and asks for no message.
    rebased = run_git(replay_command(scratch).run("rebase", {*resolved == Resolved::Empty ? "--skip" : "--continue"}),
                      std::nullopt, kWorkLimit);
  }
  return run_git(GitCommand::in(scratch).run("rev-parse", {"--verify", "HEAD"}), std::nullopt, kLookLimit);
}

// ---- The move ---------------------------------------------------------------------------------

// A path's version in a tree or the index: absent, or a mode and an object.
struct Version {
  std::string mode;
  std::string object;
  bool present() const { return !object.empty() && object.find_first_not_of('0') != std::string::npos; }
  bool operator==(const Version& o) const {
    if (!present() || !o.present()) return present() == o.present();
    return mode == o.mode && object == o.object;
  }
};

// The versions of `paths` in a tree ("<mode> <type> <object>\t<path>").
std::expected<std::map<std::string, Version>, GitRunError> tree_versions(const fs::path& worktree,
                                                                         const std::string& tree,
                                                                         const std::vector<std::string>& paths) {
  std::map<std::string, Version> found;
  if (paths.empty()) return found;
  auto listed = run_git(
      GitCommand::in(worktree).literal_pathspecs().run("ls-tree", {"-r", "-z", "--full-tree", tree}).operands(paths),
      std::nullopt, kLookLimit);
  if (!listed) return std::unexpected(listed.error());
  for (auto record : split(*listed, '\0')) {
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto fields = split(record.substr(0, tab), ' ');
    if (fields.size() != 3) continue;
    found[std::string(record.substr(tab + 1))] = {std::string(fields[0]), std::string(fields[2])};
  }
  return found;
}

// What the worktree holds at each path, as git would store it: absent, a regular file and its
// object, or something else (which never equals a version of git's).
std::expected<std::map<std::string, Version>, GitRunError> worktree_versions(const fs::path& worktree,
                                                                             const std::vector<std::string>& paths) {
  std::map<std::string, Version> found;
  std::vector<std::string> files;
  for (const auto& p : paths) {
    std::error_code ec;
    const auto st = fs::symlink_status(worktree / path_from_text(p), ec);
    if (st.type() == fs::file_type::not_found) {
      found[p] = {};
    } else if (st.type() == fs::file_type::regular) {
      files.push_back(p);
    } else {
      found[p] = {"other", "other"};
    }
  }
  if (files.empty()) return found;
  // Through the path's attributes, as `git add` would store it.
  std::string input;
  for (const auto& p : files) input += p + '\n';
  auto hashed = run_git(GitCommand::in(worktree).run("hash-object", {"--stdin-paths"}), input, kWorkLimit);
  if (!hashed) return std::unexpected(hashed.error());
  const auto objects = split(*hashed, '\n');
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A file's mode is the index's business; only its content is compared.
    found[files[i]] = {"file", i < objects.size() ? std::string(objects[i]) : "other"};
  }
  return found;
}

bool same_content(const Version& on_disk, const Version& in_tree) {
  if (!on_disk.present() || !in_tree.present()) return on_disk.present() == in_tree.present();
  return on_disk.mode == "file" && (in_tree.mode == "100644" || in_tree.mode == "100755") &&
         on_disk.object == in_tree.object;
}

bool matches(const std::string& entry, const std::set<std::string>& paths) {
  if (paths.contains(entry)) return true;
  // A folder that origin changes takes in what lies below it.
  for (std::size_t slash = entry.find('/'); slash != std::string::npos; slash = entry.find('/', slash + 1)) {
    if (paths.contains(entry.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

std::expected<Standing, GitRunError> standing(const std::string& head, const std::string& origin) {
  auto counted =
      run_git(seed_command({"rev-list", "--left-right", "--count", head + "..." + origin}), std::nullopt, kLookLimit);
  if (!counted) return std::unexpected(counted.error());
  const auto fields = split(*counted, '\t');
  Standing s;
  if (fields.size() != 2 ||
      std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), s.ahead).ec != std::errc{} ||
      std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), s.behind).ec != std::errc{}) {
    return std::unexpected(GitRunError::non_zero("unexpected output of rev-list: " + *counted));
  }
  return s;
}

void remove_scratch_worktree(const std::string& branch) {
  const fs::path dir = tracked_root_path() / "scratch" / (branch + ".replay");
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) return;
  auto listing = worktrees_lock(platform::FileLock::Mode::Exclusive, kWorktreeAddWait);
  if (listing.busy()) return;  // the next round tries again
  auto removed = run_git(seed_command({"worktree", "remove", "--force", "--force", scratch_relative(branch)}),
                         std::nullopt, kWorkLimit);
  if (removed) return;
  // Killed before git had made it a worktree, or git cannot say: the folder goes, and so does
  // git's record of it, which now points nowhere.
  fs::remove_all(dir, ec);
  (void)run_git(seed_command({"worktree", "prune"}), std::nullopt, kLookLimit);
}

std::expected<std::string, GitRunError> replay_onto(const std::string& branch, const std::string& head,
                                                    const std::string& origin) {
  remove_scratch_worktree(branch);  // a killed round's
  const fs::path scratch = scratch_dir(branch);
  {
    // A fetch meanwhile would find the new worktree's head half made, and fail.
    auto adding = worktrees_lock(platform::FileLock::Mode::Exclusive, kWorktreeAddWait);
    if (adding.busy())
      return std::unexpected(GitRunError::non_zero("other processes kept the store's worktree list busy"));
    auto added = run_git(seed_command({"worktree", "add", "--detach", "-q", scratch_relative(branch), head}),
                         std::nullopt, kWorkLimit);
    if (!added) {
      std::error_code ignored;
      fs::remove_all(scratch, ignored);
      return std::unexpected(added.error());
    }
  }
  auto next = replay_in(scratch, origin);
  remove_scratch_worktree(branch);
  return next;
}

std::expected<Move, GitRunError> move_worktree(const std::string& branch, const fs::path& worktree,
                                               const std::string& head, const std::string& next) {
  Move move;
  // A file rewritten with the same content is no change of the agent's.
  (void)run_git(GitCommand::in(worktree).run("update-index", {"-q", "--refresh"}), std::nullopt, kWorkLimit);

  // What the move changes: every path that differs between the heads, and whether the new head
  // has it.
  auto changed =
      run_git(GitCommand::in(worktree).run("diff-tree", {"-r", "-z", "--no-renames", "--name-status", head, next}),
              std::nullopt, kWorkLimit);
  if (!changed) return std::unexpected(changed.error());
  std::vector<std::string> paths;
  std::set<std::string> changed_set, in_next;
  {
    const auto fields = split(*changed, '\0');
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      std::string path(fields[i + 1]);
      if (fields[i] != "D") in_next.insert(path);
      changed_set.insert(path);
      paths.push_back(std::move(path));
    }
  }

  // One look at the branch and at every entry that the move could take away.
  std::size_t bytes = 0;
  for (const auto& p : paths) bytes += p.size() + 1;
  auto look = GitCommand::in(worktree).literal_pathspecs().run(
      "status", {"--porcelain=v2", "-z", "--branch", "--no-ahead-behind", "--no-renames", "--untracked-files=all",
                 "--ignored=matching"});
  const bool by_pathspec = !paths.empty() && bytes <= kMostPathspecBytes;
  if (by_pathspec) look.operands(paths);
  auto looked = run_git(look, std::nullopt, kWorkLimit);
  if (!looked) return std::unexpected(looked.error());
  const WorktreeStatus status = parse_status(*looked);
  if (status.branch_head != branch) {
    move.result = Move::Result::NotOnBranch;
    return move;
  }
  if (status.branch_oid != head) {
    move.result = Move::Result::HeadMoved;
    return move;
  }

  std::vector<std::string> candidates;  // exactly a changed path: perhaps a killed move's
  std::map<std::string, Version> index_of;
  std::set<std::string> clash;
  for (const auto& e : status.entries) {
    if (!paths.empty() && !by_pathspec && !matches(e.path, changed_set)) continue;
    if (paths.empty()) continue;
    if (e.kind == 'u') {
      move.result = Move::Result::Conflicts;
      move.paths = {e.path};
      return move;
    }
    if (changed_set.contains(e.path)) {
      candidates.push_back(e.path);
      index_of[e.path] = e.kind == '1' ? Version{e.index_mode, e.index_object} : Version{};
    } else {
      clash.insert(e.path);
    }
  }

  // A move killed half-way left some files at the new head's content while the index and the
  // branch still say the old one: such a path is no work of the agent's, and the move finishes.
  std::vector<std::string> finish;
  if (!candidates.empty()) {
    auto old_versions = tree_versions(worktree, head, candidates);
    auto new_versions = tree_versions(worktree, next, candidates);
    auto on_disk = worktree_versions(worktree, candidates);
    if (!old_versions) return std::unexpected(old_versions.error());
    if (!new_versions) return std::unexpected(new_versions.error());
    if (!on_disk) return std::unexpected(on_disk.error());
    for (const auto& p : candidates) {
      const Version before = (*old_versions)[p], after = (*new_versions)[p], index = index_of[p];
      const bool index_ours = index == before || index == after;
      if (index_ours && same_content((*on_disk)[p], after)) {
        if (!(index == after)) finish.push_back(p);
      } else {
        clash.insert(p);
      }
    }
    if (clash.empty() && !finish.empty()) {
      std::string info;
      for (const auto& p : finish) {
        const Version after = (*new_versions)[p];
        info += after.present() ? fmt::format("{} {}\t{}", after.mode, after.object, p)
                                : fmt::format("0 {}\t{}", std::string(40, '0'), p);
        info += '\0';
      }
      auto set = run_git(GitCommand::in(worktree).run("update-index", {"-z", "--index-info"}), info, kWorkLimit);
      if (!set) return std::unexpected(set.error());
      (void)run_git(GitCommand::in(worktree).run("update-index", {"-q", "--refresh"}), std::nullopt, kWorkLimit);
    }
  }

  // git would replace a file (or a link) that stands where the new head needs a folder.
  for (const auto& p : in_next) {
    for (std::size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      const std::string folder = p.substr(0, slash);
      if (changed_set.contains(folder)) continue;  // the move itself takes it away, if clean
      std::error_code ec;
      const auto type = fs::symlink_status(worktree / path_from_text(folder), ec).type();
      if (type != fs::file_type::not_found && type != fs::file_type::directory) {
        clash.insert(folder);
        break;
      }
    }
  }
  if (!clash.empty()) {
    move.result = Move::Result::Clash;
    move.paths.assign(clash.begin(), clash.end());
    return move;
  }

  // git checks every path once more as it moves, and refuses rather than overwrite.
  auto moved = run_git(GitCommand::in(worktree).run("read-tree", {"-m", "-u", head, next}), std::nullopt, kWorkLimit);
  if (!moved) {
    if (!moved.error().exited()) return std::unexpected(moved.error());
    auto unmerged = run_git(GitCommand::in(worktree).run("ls-files", {"-u", "-z"}), std::nullopt, kLookLimit);
    if (unmerged && !unmerged->empty()) {
      move.result = Move::Result::Conflicts;
      return move;
    }
    // A file written since the look: git names the files it would not overwrite, one to a line
    // ("Entry 'x' not uptodate", "error: ... would be overwritten" with the names indented).
    for (const auto& line : split(moved.error().stderr_text, '\n')) {
      std::string name = trim(line);
      if (const auto open = name.find('\''), close = name.rfind('\''); open != std::string::npos && close > open) {
        name = name.substr(open + 1, close - open - 1);
      }
      if (changed_set.contains(name)) move.paths.push_back(name);
    }
    // Anything else (the index locked by another git, a full disk) is git's failure to say.
    if (move.paths.empty()) return std::unexpected(moved.error());
    move.result = Move::Result::Clash;
    return move;
  }
  auto updated = run_git(GitCommand::in(worktree).run("update-ref", {"-m", "pull", "refs/heads/" + branch, next, head}),
                         std::nullopt, kLookLimit);
  if (!updated) {
    // The branch moved under the move (not by a process of the store's: they take the agent's
    // lock): the worktree goes back to what the branch was.
    (void)run_git(GitCommand::in(worktree).run("read-tree", {"-m", "-u", next, head}), std::nullopt, kWorkLimit);
    move.result = Move::Result::HeadMoved;
    return move;
  }
  return move;
}

}  // namespace dwx::steps
