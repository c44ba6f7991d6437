// Bringing an agent's branch and worktree up to origin's work without taking the agent's files
// out: a replay in a scratch worktree, then a move of the worktree that git makes only where
// nothing of the agent's is in the way.
#include "advance.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "worktree_status.h"
#include "dwx/conflict_copy.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/store_files.h"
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

constexpr const char* kInfoDriver = "dwx-info";

// A word for the shell that runs git's merge drivers: in single quotes, each quote ended,
// escaped and begun again.
std::string shell_word(std::string_view word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The replay's attributes: the info.json at the worktree's top merges with the store's driver.
// The file lives in the scratch worktree's own git folder and goes with it; nothing of the
// user's or the seed's is written. Nothing when no driver was named or the file cannot be had.
std::optional<fs::path> replay_attributes(const fs::path& scratch) {
  if (info_merge_program().empty()) return std::nullopt;
  const auto git_dir = worktree_git_dir(scratch);
  if (!git_dir) return std::nullopt;
  const fs::path file = *git_dir / "dwx-replay-attributes";
  if (!write_atomic(file, fmt::format("/info.json merge={}\n", kInfoDriver))) return std::nullopt;
  return file;
}

// Replays commit under the store's identity like every other commit of the store, and never
// with the user's ways of rebasing: no autostash, no remembered resolutions, no other branch
// moved along. With the store's attributes, info.json merges through the named program; they
// replace the user's attributes file (whose merge drivers would be the user's programs), and
// the driver's name given here wins over any the user's configuration defines.
GitCommand replay_command(const fs::path& scratch, const std::optional<fs::path>& attributes) {
  auto command = GitCommand::in(scratch).store_identity();
  command.config("rebase.autoStash", "false").config("rebase.updateRefs", "false").config("rerere.enabled", "false");
  if (attributes) {
    std::string driver;
    for (const auto& word : info_merge_program()) driver += shell_word(word) + " ";
    driver += "%O %A %B";
    const std::string key = fmt::format("merge.{}.", kInfoDriver);
    command.config("core.attributesFile", path_text(*attributes))
        .config(key + "name", "the union of two agent info records")
        .config(key + "driver", driver)
        .config(key + "recursive", "binary");
  }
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
  Committed,  // a commit is made: the stopped one with this side's versions, or origin's copies
  Empty,      // with this side's versions it changes nothing, and nothing of origin's was kept: dropped
  Nothing,    // nothing was unmerged: the rebase stopped for another reason
};

// One unmerged path of a stop, with its entry at each stage: 1 the common version, 2 origin's
// side (the rebase's HEAD), 3 this side's commit being replayed; absent where a side has none.
struct Stage {
  std::string mode;
  std::string object;
};
struct Unmerged {
  std::string path;
  std::optional<Stage> base, origin, mine;
};

bool regular_file_mode(const std::string& mode) { return mode == "100644" || mode == "100755"; }

// The agent's record at the worktree's top merges through its own driver, field by field; where
// that cannot be had, this side's record is the one, and no copy of it is ever made.
bool is_info_record(const std::string& path) { return path == "info.json"; }

std::expected<std::vector<Unmerged>, GitRunError> unmerged_paths(const fs::path& scratch) {
  auto listed = run_git(GitCommand::in(scratch).exact_output().run("ls-files", {"-u", "-z"}), std::nullopt, kLookLimit);
  if (!listed) return std::unexpected(listed.error());
  std::map<std::string, Unmerged> by_path;
  for (auto record : split(*listed, '\0')) {
    // "<mode> <object> <stage>\t<path>"
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos || tab < 2) continue;
    const auto meta = split(record.substr(0, tab), ' ');
    if (meta.size() != 3) continue;
    const std::string path(record.substr(tab + 1));
    Unmerged& u = by_path[path];
    u.path = path;
    Stage stage{std::string(meta[0]), std::string(meta[1])};
    if (meta[2] == "1") u.base = stage;
    if (meta[2] == "2") u.origin = stage;
    if (meta[2] == "3") u.mine = stage;
  }
  std::vector<Unmerged> out;
  for (auto& [path, u] : by_path) out.push_back(std::move(u));
  return out;
}

// One replay's bookkeeping across its stops.
struct ReplayRun {
  fs::path scratch;
  std::optional<fs::path> attributes;
  std::optional<fs::path> worktree;  // the agent's: a copy's name must be free there too
  std::string origin;
  std::string upstream;          // the replayed commits are those of the head since it
  std::set<std::string> copied;  // paths whose version of origin's is kept already
  std::set<std::string> named;   // the copies' names given so far
  Replay result;
};

// Writes, at each text path both sides changed, the three-way merge in which this side's hunks
// win where the sides' hunks meet (what "rebase -X theirs" leaves): git writes the three stages
// as files, and merges them into origin's one, which then takes the path's place. Gives the paths
// that could not be merged so (binary files): their stage is left to the caller.
std::expected<std::vector<std::string>, GitRunError> merge_texts(const fs::path& scratch,
                                                                 const std::vector<const Unmerged*>& texts) {
  std::vector<std::string> paths, unmergeable;
  for (const auto* u : texts) paths.push_back(u->path);
  auto written =
      run_git(GitCommand::in(scratch).exact_output().run("checkout-index", {"--stage=all", "--temp", "-z", "--stdin"}),
              nul_joined(paths), kWorkLimit);
  if (!written) return std::unexpected(written.error());
  // "<stage 1 file> <stage 2 file> <stage 3 file>\t<path>", "." for a stage not there.
  std::map<std::string, std::array<std::string, 3>> temps;
  for (auto record : split(*written, '\0')) {
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto files = split(record.substr(0, tab), ' ');
    if (files.size() != 3) continue;
    temps[std::string(record.substr(tab + 1))] = {std::string(files[0]), std::string(files[1]), std::string(files[2])};
  }
  const fs::path empty_base = scratch / ".dwx-merge-empty-base";
  std::error_code ec;
  for (const auto& path : paths) {
    const auto found = temps.find(path);
    if (found == temps.end() || found->second[1] == "." || found->second[2] == ".") {
      unmergeable.push_back(path);
      continue;
    }
    const auto& [base, ours, theirs] = found->second;
    std::string base_file = base;
    if (base == ".") {  // both sides added the file: merged against nothing, as git does
      if (!write_atomic(empty_base, "")) {
        unmergeable.push_back(path);
        continue;
      }
      base_file = path_text(empty_base);
    }
    auto merged = run_git(GitCommand::in(scratch).run("merge-file", {"--theirs", "-q", ours, base_file, theirs}),
                          std::nullopt, kWorkLimit);
    if (merged) fs::rename(scratch / path_from_text(ours), scratch / path_from_text(path), ec);
    if (!merged || ec) unmergeable.push_back(path);
    ec.clear();
  }
  for (const auto& [path, files] : temps) {
    for (const auto& f : files) {
      if (f != ".") fs::remove(scratch / path_from_text(f), ec);
    }
  }
  fs::remove(empty_base, ec);
  return unmergeable;
}

// The machine and the date that name origin's copy of `path`: from origin's commit that last
// changed it.
std::pair<std::string, std::int64_t> copy_origin(const ReplayRun& run, const std::string& path) {
  auto logged = run_git(GitCommand::in(run.scratch)
                            .exact_output()
                            .literal_pathspecs()
                            .run("log", {"-1", "--format=%ct%n%B", run.origin})
                            .operands({path}),
                        std::nullopt, kLookLimit);
  std::int64_t epoch = 0;
  if (logged) {
    const auto newline = logged->find('\n');
    const std::string_view when = std::string_view(*logged).substr(0, newline);
    if (std::from_chars(when.data(), when.data() + when.size(), epoch).ec == std::errc{} &&
        newline != std::string::npos) {
      return {copy_machine_word(std::string_view(*logged).substr(newline + 1)), epoch};
    }
  }
  return {
      "origin",
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()};
}

// A name for origin's copy of `path` that nothing holds: not the replay's tree, not the agent's
// worktree (an untracked file there would stop the move), not another copy of this replay.
std::string free_copy_name(ReplayRun& run, const std::string& path) {
  const auto [machine, epoch] = copy_origin(run, path);
  std::string name;
  for (int n = 1;; ++n) {
    name = conflict_copy_name(path, machine, epoch, n);
    std::error_code ec;
    const auto at = [&](const fs::path& root) {
      return fs::symlink_status(root / path_from_text(name), ec).type() != fs::file_type::not_found;
    };
    if (!run.named.contains(name) && !at(run.scratch) && !(run.worktree && at(*run.worktree))) break;
  }
  run.named.insert(name);
  return name;
}

// The scratch worktree's rebase stopped on conflicts. Each unmerged path gets this side's
// version: the merge in which this side's hunks win, this side's whole file where no such merge
// can be made (a binary file, a link), or this side's deletion. The stopped commit is made as
// the rebase would have made it (its own message and author, the store's identity). Origin's
// version of each such path is then kept beside it, once, in a commit of its own, so that
// nothing of origin's is lost and every machine gets the copy.
std::expected<Resolved, GitRunError> resolve_for_this_side(ReplayRun& run) {
  const fs::path& scratch = run.scratch;
  auto unmerged = unmerged_paths(scratch);
  if (!unmerged) return std::unexpected(unmerged.error());
  if (unmerged->empty()) return Resolved::Nothing;

  std::vector<const Unmerged*> texts;
  std::vector<std::string> whole, deleted;
  for (const auto& u : *unmerged) {
    if (!u.mine) {
      deleted.push_back(u.path);
    } else if (u.origin && !is_info_record(u.path) && regular_file_mode(u.origin->mode) &&
               regular_file_mode(u.mine->mode)) {
      texts.push_back(&u);
    } else {
      whole.push_back(u.path);
    }
  }
  auto unmergeable = merge_texts(scratch, texts);
  if (!unmergeable) return std::unexpected(unmergeable.error());
  whole.insert(whole.end(), unmergeable->begin(), unmergeable->end());
  if (!whole.empty()) {
    auto taken = run_git(GitCommand::in(scratch).literal_pathspecs().run("checkout", {"--theirs"}).operands(whole),
                         std::nullopt, kWorkLimit);
    if (!taken) return std::unexpected(taken.error());
  }
  std::vector<std::string> kept;
  for (const auto& u : *unmerged) {
    if (u.mine) kept.push_back(u.path);
  }
  if (!kept.empty()) {
    auto added =
        run_git(GitCommand::in(scratch).literal_pathspecs().run("add").operands(kept), std::nullopt, kWorkLimit);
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

  Resolved resolved = Resolved::Empty;
  auto staged = run_git(GitCommand::in(scratch).run("diff", {"--cached", "--quiet"}), std::nullopt, kLookLimit);
  if (!staged) {
    if (!staged.error().exited()) return std::unexpected(staged.error());
    auto committed = run_git(replay_command(scratch, run.attributes)
                                 .run("commit", {"-q", "--no-edit", "--allow-empty-message", "-C", "REBASE_HEAD"}),
                             std::nullopt, kWorkLimit);
    if (!committed) return std::unexpected(committed.error());
    resolved = Resolved::Committed;
  }

  for (const auto& u : *unmerged) {
    if (!u.origin) {
      // Origin deleted what this side changed: this side's file stays, and there is nothing of
      // origin's to keep.
      if (u.mine && u.base) run.result.kept_over_deletion.push_back(u.path);
      continue;
    }
    if (is_info_record(u.path) || run.copied.contains(u.path)) continue;
    if (u.mine && u.mine->object == u.origin->object && u.mine->mode == u.origin->mode) continue;
    run.copied.insert(u.path);
    const std::string copy = free_copy_name(run, u.path);
    auto indexed = run_git(
        GitCommand::in(scratch).run(
            "update-index", {"--add", "--cacheinfo", fmt::format("{},{},{}", u.origin->mode, u.origin->object, copy)}),
        std::nullopt, kLookLimit);
    if (!indexed) return std::unexpected(indexed.error());
    auto written =
        run_git(GitCommand::in(scratch).run("checkout-index", {"-f", "-q"}).operands({copy}), std::nullopt, kWorkLimit);
    if (!written) return std::unexpected(written.error());
    auto committed =
        run_git(replay_command(scratch, run.attributes)
                    .run("commit", {"-q", "-m", fmt::format("conflict: kept origin's {} as {}", u.path, copy)}),
                std::nullopt, kWorkLimit);
    if (!committed) return std::unexpected(committed.error());
    run.result.copies.push_back({u.path, copy});
    resolved = Resolved::Committed;
  }
  return resolved;
}

std::expected<Replay, GitRunError> replay_in(ReplayRun& run) {
  run.attributes = replay_attributes(run.scratch);
  // No "-X theirs": with it, git settles hunks that meet without a word, and origin's side of
  // them would be gone. Every stop is resolved here instead, for this side, with origin's kept.
  // "--no-keep-empty": the store commits nothing empty but the seed's first commit, which a
  // branch begun on another machine has a copy of its own of; replayed, it would reach origin.
  auto rebased = run_git(replay_command(run.scratch, run.attributes)
                             .run("rebase", {"--no-keep-empty", "--onto", run.origin, run.upstream}),
                         std::nullopt, kWorkLimit);
  for (int stops = 1; !rebased; ++stops) {
    if (!rebased.error().exited() || !rebase_stopped(run.scratch) || stops > kMostStops) {
      return std::unexpected(rebased.error());
    }
    auto resolved = resolve_for_this_side(run);
    if (!resolved) return std::unexpected(resolved.error());
    if (*resolved == Resolved::Nothing) return std::unexpected(rebased.error());
    // The commits are made already: the rebase only goes on, and asks for no message.
    rebased = run_git(replay_command(run.scratch, run.attributes)
                          .run("rebase", {*resolved == Resolved::Empty ? "--skip" : "--continue"}),
                      std::nullopt, kWorkLimit);
  }
  auto head = run_git(GitCommand::in(run.scratch).run("rev-parse", {"--verify", "HEAD"}), std::nullopt, kLookLimit);
  if (!head) return std::unexpected(head.error());
  run.result.head = *head;
  return std::move(run.result);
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

constexpr const char* kGitlinkMode = "160000";

// One path that differs between the two heads, with its version in each.
struct Change {
  std::string path;
  Version before;  // the head's
  Version after;   // the new head's
};

// `diff-tree -r -z --raw` between the heads: ":<mode> <mode> <object> <object> <status>\0<path>\0".
std::vector<Change> parse_raw_diff(std::string_view raw) {
  std::vector<Change> changes;
  const auto fields = split(raw, '\0');
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const auto meta = split(fields[i], ' ');
    if (meta.size() != 5 || !meta[0].starts_with(':')) continue;
    changes.push_back({std::string(fields[i + 1]),
                       {std::string(meta[0].substr(1)), std::string(meta[2])},
                       {std::string(meta[1]), std::string(meta[3])}});
  }
  return changes;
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
  // Through the path's attributes, as `git add` would store it. git reads the names a line each,
  // and unquotes a quoted one.
  std::string input;
  for (const auto& p : files) input += git_line_name(p) + '\n';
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

// Whether a file at the new head's content also has its mode: only a change of the executable
// bit alone leaves the content as it was. (Where git keeps no file modes, the bit says nothing.)
bool mode_fits(const fs::path& file, const Version& before, const Version& after) {
  if (before.mode == after.mode || !before.present() || !after.present()) return true;
  std::error_code ec;
  const auto perms = fs::symlink_status(file, ec).permissions();
  if (ec) return false;
  const bool executable = (perms & fs::perms::owner_exec) != fs::perms::none;
  return executable == (after.mode == "100755");
}

// Whether a look's entry stands in the way of a changed path: the path itself, a path below it
// when the entry is a folder ("cache/", as git reports a whole ignored or untracked folder), or
// a folder above it that origin changes.
bool matches(std::string_view entry, const std::set<std::string>& paths) {
  if (entry.ends_with('/')) {
    const std::string folder(entry);
    const auto below = paths.lower_bound(folder);
    if (below != paths.end() && below->starts_with(folder)) return true;
    entry.remove_suffix(1);
  }
  if (paths.contains(std::string(entry))) return true;
  // A folder that origin changes takes in what lies below it.
  for (std::size_t slash = entry.find('/'); slash != std::string_view::npos; slash = entry.find('/', slash + 1)) {
    if (paths.contains(std::string(entry.substr(0, slash)))) return true;
  }
  return false;
}

// The index entries that say `changes` are at their new versions: "<mode> <object>\t<path>\0",
// and mode 0 for a path the new head lacks.
std::string index_info(const std::vector<Change>& changes) {
  std::string info;
  for (const auto& c : changes) {
    info += c.after.present() ? fmt::format("{} {}\t", c.after.mode, c.after.object)
                              : fmt::format("0 {}\t", std::string(40, '0'));
    info += c.path;
    info += '\0';
  }
  return info;
}

// Where a move builds the new files before they go into the worktree: in the worktree's own git
// folder, so nothing half-written is ever in the worktree (where a commit could take it), and on
// the worktree's file system (a rename is then whole or nothing).
struct Staging {
  fs::path files;
  fs::path index;
  void clear() const {
    std::error_code ignored;
    fs::remove_all(files, ignored);
    fs::remove(index, ignored);
    fs::path lock = index;
    fs::remove(lock += ".lock", ignored);
  }
};

std::optional<Staging> staging_of(const fs::path& worktree) {
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return std::nullopt;
  return Staging{*git_dir / "dwx-move", *git_dir / "dwx-move.index"};
}

// How rewriting the worktree's files went.
struct Rewrite {
  std::vector<std::string> in_the_way;  // paths the agent wrote since the look: nothing was renamed
  std::vector<std::string> not_moved;   // a rename failed (a file held open): these stay as they were
};

// Brings every changed path of the worktree from its `before` version to its `after` version,
// each path whole: the new files are written by git (its filters, line ends and modes) into the
// staging folder, and each is renamed over its path once the path is seen to still hold
// `before`. A reader of the worktree never finds a changed file missing or half-written; a
// process killed at any point leaves each path at `before` or at `after`. A path already at
// `after` (a move killed half-way) is left as it is. The index is set last, in one step.
std::expected<Rewrite, GitRunError> rewrite_worktree(const fs::path& worktree, const std::string& target,
                                                     const std::vector<Change>& changes) {
  Rewrite done;
  const auto staging = staging_of(worktree);
  if (!staging) return std::unexpected(GitRunError::non_zero("the worktree's .git file names no git folder"));
  staging->clear();  // a killed move's
  struct Cleared {
    const Staging& s;
    ~Cleared() { s.clear(); }
  } cleared{*staging};

  std::vector<std::string> paths;
  for (const auto& c : changes) paths.push_back(c.path);

  // Everything the target has, in an index of the move's own, so that git writes each file as a
  // checkout of the target would (attributes, filters and line ends included).
  std::vector<std::string> to_write;
  for (const auto& c : changes) {
    if (c.after.present() && c.after.mode != kGitlinkMode) to_write.push_back(c.path);
  }
  if (!to_write.empty()) {
    std::error_code ec;
    fs::create_directories(staging->files, ec);
    if (ec) return std::unexpected(GitRunError::io_error(ec));
    auto indexed =
        run_index_git(worktree, GitCommand::in(worktree).index_file(staging->index).run("read-tree", {target}),
                      std::nullopt, kWorkLimit);
    if (!indexed) return std::unexpected(indexed.error());
    auto written =
        run_index_git(worktree,
                      GitCommand::in(worktree)
                          .index_file(staging->index)
                          .run("checkout-index", {"-z", "--stdin", "--prefix=" + path_text(staging->files) + "/"}),
                      nul_joined(to_write), kWorkLimit);
    if (!written) return std::unexpected(written.error());
  }

  // What each path holds now, as late as can be: the agent may have written since the look.
  auto on_disk = worktree_versions(worktree, paths);
  if (!on_disk) return std::unexpected(on_disk.error());
  std::vector<const Change*> deletions, writes;
  for (const auto& c : changes) {
    const Version& now = (*on_disk)[c.path];
    const fs::path file = worktree / path_from_text(c.path);
    if (same_content(now, c.after) && mode_fits(file, c.before, c.after)) continue;  // there already
    const bool links = c.before.mode == kGitlinkMode || c.before.mode == "120000";
    // A link, or a nested repository's folder: the look found it clean. An empty folder where
    // the new head puts a file holds nothing (git reports none).
    std::error_code ec;
    const bool empty_folder =
        !c.before.present() && fs::is_directory(fs::symlink_status(file, ec)) && fs::is_empty(file, ec);
    if (!same_content(now, c.before) && !(links && now.mode == "other") && !empty_folder) {
      done.in_the_way.push_back(c.path);
      continue;
    }
    (c.after.present() ? writes : deletions).push_back(&c);
  }
  if (!done.in_the_way.empty()) return done;

  // Deepest first, with each folder left empty going too, so that a file the target puts where a
  // folder stood finds the place free.
  std::sort(deletions.begin(), deletions.end(), [](const Change* a, const Change* b) { return a->path > b->path; });
  for (const Change* c : deletions) {
    const fs::path file = worktree / path_from_text(c->path);
    std::error_code ec;
    if (c->before.mode == kGitlinkMode) {
      fs::remove(file, ec);  // only when empty: a nested repository's files are not the store's to delete
    } else if (!fs::remove(file, ec) && ec) {
      done.not_moved.push_back(c->path);
      continue;
    }
    for (fs::path folder = file.parent_path(); folder != worktree && folder.native().size() > worktree.native().size();
         folder = folder.parent_path()) {
      if (!fs::remove(folder, ec)) break;  // not empty: the agent's, or the target's
    }
  }
  for (const Change* c : writes) {
    const fs::path file = worktree / path_from_text(c->path);
    std::error_code ec;
    if (c->after.mode == kGitlinkMode) {
      fs::create_directories(file, ec);  // as a checkout leaves a repository it does not hold
      continue;
    }
    // An empty folder where the file goes (removed only while empty).
    if (!c->before.present() && fs::is_directory(fs::symlink_status(file, ec))) fs::remove(file, ec);
    ec.clear();
    fs::create_directories(file.parent_path(), ec);
    if (!ec) fs::rename(staging->files / path_from_text(c->path), file, ec);
    if (ec) done.not_moved.push_back(c->path);
  }
  if (!done.not_moved.empty()) return done;

  // Last, the index: what a killed move leaves is files at the target under the old entries,
  // which the next pull recognises and finishes.
  auto set = run_index_git(worktree, GitCommand::in(worktree).run("update-index", {"-z", "--index-info"}),
                           index_info(changes), kWorkLimit);
  if (!set) return std::unexpected(set.error());
  (void)run_index_git(worktree, GitCommand::in(worktree).run("update-index", {"-q", "--refresh"}), std::nullopt,
                      kWorkLimit);
  return done;
}

}  // namespace

// The program that merges an agent's info.json, as the caller named it; none by default.
std::vector<std::string>& info_merge_program() {
  static std::vector<std::string> program;
  return program;
}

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

std::expected<Replay, GitRunError> replay_onto(const std::string& branch, const std::string& head,
                                               const std::string& origin, const std::string& upstream,
                                               const std::optional<fs::path>& worktree) {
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
  ReplayRun run{scratch, std::nullopt, worktree, origin, upstream, {}, {}, {}};
  auto next = replay_in(run);
  remove_scratch_worktree(branch);
  return next;
}

std::expected<Move, GitRunError> move_worktree(const std::string& branch, const fs::path& worktree,
                                               const std::string& head, const std::string& next) {
  Move move;
  // A file rewritten with the same content is no change of the agent's.
  (void)run_index_git(worktree, GitCommand::in(worktree).run("update-index", {"-q", "--refresh"}), std::nullopt,
                      kWorkLimit);

  // What the move changes: every path that differs between the heads, with both versions.
  auto changed = run_git(
      GitCommand::in(worktree).exact_output().run("diff-tree", {"-r", "-z", "--no-renames", "--raw", head, next}),
      std::nullopt, kWorkLimit);
  if (!changed) return std::unexpected(changed.error());
  const std::vector<Change> changes = parse_raw_diff(*changed);
  std::vector<std::string> paths;
  std::set<std::string> changed_set;
  std::map<std::string, const Change*> change_of;
  for (const auto& c : changes) {
    paths.push_back(c.path);
    changed_set.insert(c.path);
    change_of[c.path] = &c;
  }

  // One look at the branch and at every entry that the move could take away.
  std::size_t bytes = 0;
  for (const auto& p : paths) bytes += p.size() + 1;
  auto look = GitCommand::in(worktree).exact_output().literal_pathspecs().run(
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
    // By pathspec, git answers only for the changed paths and what lies under them; an ignored
    // or untracked folder it reports whole ("cache/") then holds one of them.
    if (paths.empty() || (!by_pathspec && !matches(e.path, changed_set))) continue;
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
  // branch still say the old one (or the index says the new one already): such a path is no work
  // of the agent's, and the move finishes it.
  if (!candidates.empty()) {
    auto on_disk = worktree_versions(worktree, candidates);
    if (!on_disk) return std::unexpected(on_disk.error());
    for (const auto& p : candidates) {
      const Change& c = *change_of[p];
      const Version index = index_of[p];
      const bool index_ours = index == c.before || index == c.after;
      if (!index_ours || !same_content((*on_disk)[p], c.after)) clash.insert(p);
    }
  }

  // git would replace a file (or a link) that stands where the new head needs a folder.
  for (const auto& c : changes) {
    if (!c.after.present()) continue;
    const std::string& p = c.path;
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

  auto rewritten = changes.empty() ? Rewrite{} : rewrite_worktree(worktree, next, changes);
  if (!rewritten) return std::unexpected(rewritten.error());
  if (!rewritten->in_the_way.empty() || !rewritten->not_moved.empty()) {
    // Written since the look, or held open: the agent's, and in the way. Paths already moved stay
    // at the new head's content, which the next pull finishes.
    move.result = Move::Result::Clash;
    move.paths = rewritten->in_the_way.empty() ? rewritten->not_moved : rewritten->in_the_way;
    return move;
  }
  auto updated = run_git(GitCommand::in(worktree).run("update-ref", {"-m", "pull", "refs/heads/" + branch, next, head}),
                         std::nullopt, kLookLimit);
  if (!updated) {
    // The branch moved under the move (not by a process of the store's: they take the agent's
    // lock): the worktree goes back to what the branch was, each path as whole as on the way.
    std::vector<Change> back;
    for (const auto& c : changes) back.push_back({c.path, c.after, c.before});
    if (!back.empty()) (void)rewrite_worktree(worktree, head, back);
    move.result = Move::Result::HeadMoved;
    return move;
  }
  return move;
}

}  // namespace dwx::steps
