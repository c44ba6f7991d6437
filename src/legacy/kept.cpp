// Kept work: the agent's own record of uncommitted work that pulls of earlier versions took out
// for a rebase and could not put back.
#include "dwx/kept.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "dwx/git_failure.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/text.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kListStep = "list the kept work";
constexpr const char* kAdoptStep = "move the stash list's entries into the kept work";

constexpr auto kLookLimit = 5s;
constexpr auto kWorkLimit = 30s;  // a stash, an apply or a checkout of the whole worktree

GitOutcome git_in(const fs::path& worktree, std::vector<std::string> args, std::chrono::nanoseconds limit = kLookLimit,
                  const std::optional<std::string>& input = {}) {
  auto command = GitCommand::in(worktree);
  // A list of names, NUL-separated, is read byte for byte: a name may hold any byte but NUL.
  if (std::find(args.begin(), args.end(), "-z") != args.end()) command.exact_output();
  return run_git(command.args(args), input, limit);
}

bool name_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string ref_of(const std::string& branch, const std::string& name) {
  return fmt::format("{}{}/{}", kKeptRefPrefix, branch, name);
}

// One entry of git's stash list that a pull of ours made.
struct StashListed {
  std::string selector;  // "stash@{N}"
  KeptWork work;
};

// The stash list's entries made by pulls (of `branch`, or of every branch). The list is read as
// the reflog it is, which also works in the bare seed.
std::expected<std::vector<StashListed>, GitRunError> stash_list_entries(GitCommand where,
                                                                        const std::optional<std::string>& branch) {
  where.run("log", {"-g", "--ignore-missing", "--format=%gd%x09%H%x09%s", "refs/stash"}).operands({});
  auto listed = run_git(where, std::nullopt, kLookLimit);
  if (!listed) return std::unexpected(listed.error());
  std::vector<StashListed> found;
  for (auto line : split(*listed, '\n')) {
    const auto fields = split(line, '\t');
    if (fields.size() < 3) continue;
    // The subject reads "On <what was checked out>: dwx <branch> <name>".
    const std::string_view subject = line.substr(fields[0].size() + fields[1].size() + 2);
    const auto mark = subject.rfind(": dwx ");
    if (mark == std::string_view::npos) continue;
    const auto words = split(subject.substr(mark + 6), ' ');
    if (words.size() != 2 || !name_chars(words[0]) || !name_chars(words[1])) continue;
    if (branch && words[0] != *branch) continue;
    found.push_back(
        {std::string(fields[0]), {std::string(words[0]), std::string(words[1]), std::string(fields[1]), true}});
  }
  return found;
}

// Moves the listed entries into the record, then out of the shared list. The caller holds the
// stash lock, so the list's positions stay as read.
std::expected<void, GitRunError> adopt_locked(const std::string& branch, const fs::path& worktree,
                                              std::vector<StashListed>* adopted) {
  auto listed = stash_list_entries(GitCommand::in(worktree), branch);
  if (!listed) return std::unexpected(listed.error());
  if (listed->empty()) return {};
  std::string updates;
  for (const auto& e : *listed) updates += fmt::format("update {} {}\n", ref_of(branch, e.work.name), e.work.commit);
  if (auto r = git_in(worktree, {"update-ref", "--stdin"}, kLookLimit, updates); !r) return std::unexpected(r.error());
  // Newest first in the list: dropping from the end keeps the earlier positions valid.
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    (void)git_in(worktree, {"stash", "drop", "-q", it->selector});
  }
  if (adopted) *adopted = std::move(*listed);
  return {};
}

Failure lock_busy_error(std::string_view what, std::string step) {
  return Failure{Failure::Kind::Busy, fmt::format("{} stayed busy with another process", what), std::move(step),
                 std::make_error_code(std::errc::timed_out)};
}

// The stash list is shared by every agent: without its lock, one agent's pull could drop
// another's fresh entry before it reaches that agent's record. A lock that cannot be had at
// all stops the stash as surely as one held elsewhere.
std::optional<Failure> stash_lock_refused(const StoreLock& lock) {
  if (lock.busy()) return lock_busy_error("the shared stash list", kAdoptStep);
  if (lock.status() == StoreLock::Status::Unavailable) {
    return Failure{Failure::Kind::Refused,
                   "the lock of the shared stash list cannot be taken (see <tracked root>/locks)",
                   kAdoptStep,
                   {}};
  }
  return std::nullopt;
}

// Paths named by NUL-separated records of the form "<fields>\t<path>" (ls-tree, ls-files -u).
std::set<std::string> tab_paths(std::string_view text) {
  std::set<std::string> paths;
  for (auto record : split(text, '\0')) {
    const auto tab = record.find('\t');
    if (tab != std::string_view::npos) paths.emplace(record.substr(tab + 1));
  }
  return paths;
}

// Paths of `git status --porcelain=v2 -z --no-renames` with any change, staged or not, or untracked.
std::set<std::string> dirty_paths(std::string_view text) {
  std::set<std::string> paths;
  for (auto record : split(text, '\0')) {
    if (record.size() < 3) continue;
    int fields = 0;  // fields before the path
    switch (record[0]) {
      case '1': fields = 8; break;
      case 'u': fields = 10; break;
      case '?':
      case '!': fields = 1; break;
      default: continue;
    }
    std::size_t pos = 0;
    for (int i = 0; i < fields && pos != std::string_view::npos; ++i) {
      pos = record.find(' ', pos);
      if (pos != std::string_view::npos) ++pos;
    }
    if (pos != std::string_view::npos) paths.emplace(record.substr(pos));
  }
  return paths;
}

bool on_disk(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// The entries in the record (the refs), of one branch or all, in ref order (oldest first
// within a branch).
std::expected<std::vector<KeptWork>, GitRunError> recorded_work(const std::optional<std::string>& branch) {
  auto refs = run_git(
      GitCommand::on_git_dir(seed_repo_dir())
          .run("for-each-ref", {"--format=%(refname)%09%(objectname)",
                                branch ? fmt::format("{}{}/", kKeptRefPrefix, *branch) : std::string(kKeptRefPrefix)}),
      std::nullopt, kLookLimit);
  if (!refs) return std::unexpected(refs.error());
  std::vector<KeptWork> all;
  for (auto line : split(*refs, '\n')) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos || !line.starts_with(kKeptRefPrefix)) continue;
    const auto parts = split(line.substr(kKeptRefPrefix.size(), tab - kKeptRefPrefix.size()), '/');
    if (parts.size() != 2) continue;
    all.push_back({std::string(parts[0]), std::string(parts[1]), std::string(line.substr(tab + 1)), false});
  }
  return all;
}

using Entry = RestoreOutcome::Entry;

// A name beside `path` that nothing in the worktree uses: "<path>.mine", else "<path>.mine.2"...
std::string free_name_beside(const fs::path& worktree, const std::string& path) {
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? path + ".mine" : fmt::format("{}.mine.{}", path, n);
    if (!on_disk(worktree / name)) return name;
  }
}

// After an apply with conflicts, every conflicted file must still hold the agent's version
// (stage 3 of a stash apply): conflict markers hold it, but where git cannot merge (a binary
// file) it leaves the worktree's own version, and the agent's would live on only in the index,
// until the next commit resolves it away. Such a version is written beside the file. True when
// every conflicted file holds the agent's version, or has it beside.
bool keep_agents_versions(const fs::path& worktree, std::string_view unmerged, Entry& entry) {
  std::map<std::string, std::array<std::string, 4>> stages;  // path -> blob by stage
  for (auto record : split(unmerged, '\0')) {
    // "<mode> <blob> <stage>\t<path>"
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto fields = split(record.substr(0, tab), ' ');
    if (fields.size() != 3 || fields[2].size() != 1 || fields[2][0] < '1' || fields[2][0] > '3') continue;
    stages[std::string(record.substr(tab + 1))][static_cast<std::size_t>(fields[2][0] - '0')] = std::string(fields[1]);
  }
  // git reads these names a line each, and unquotes a quoted one.
  std::vector<std::string> present;
  std::string lines;
  for (const auto& [path, blobs] : stages) {
    if (blobs[3].empty() || !on_disk(worktree / path)) continue;
    present.push_back(path);
    lines += git_line_name(path) + '\n';
  }
  std::map<std::string, std::string> now;  // what the worktree's files hold, as blobs
  if (!present.empty()) {
    auto hashed = run_git(GitCommand::in(worktree).run("hash-object", {"--stdin-paths"}), lines, kWorkLimit);
    if (!hashed) return false;
    const auto oids = split(*hashed, '\n');
    if (oids.size() != present.size()) return false;
    for (std::size_t i = 0; i < present.size(); ++i) now[present[i]] = std::string(oids[i]);
  }
  bool all_kept = true;
  for (const auto& [path, blobs] : stages) {
    if (blobs[3].empty()) continue;  // the agent had deleted it: nothing of its to lose
    const auto found = now.find(path);
    // Its own version, or a merge of both with markers: the agent's lines are in the file.
    if (found != now.end() && (found->second == blobs[3] || found->second != blobs[2])) continue;
    // Written by git itself, as bytes: a temporary file of the index's stage 3, then renamed.
    auto temp = run_git(GitCommand::in(worktree).run("checkout-index", {"--stage=3", "--temp", "-z", "--", path}),
                        std::nullopt, kWorkLimit);
    const auto tab = temp ? temp->find('\t') : std::string::npos;
    if (!temp || tab == std::string::npos) {
      all_kept = false;
      continue;
    }
    const std::string mine = free_name_beside(worktree, path);
    std::error_code ec;
    fs::rename(worktree / path_from_text(temp->substr(0, tab)), worktree / path_from_text(mine), ec);
    if (ec) {
      fs::remove(worktree / path_from_text(temp->substr(0, tab)), ec);
      all_kept = false;
      continue;
    }
    // git made it readable by its owner only, as a temporary file.
    fs::permissions(worktree / path_from_text(mine),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    ec);
    entry.beside.emplace_back(path, mine);
  }
  return all_kept;
}

Entry restore_one(const fs::path& worktree, const KeptWork& work, RestoreMode mode) {
  Entry entry{work.name, Entry::Result::Kept, {}, {}, {}, false};
  auto keep = [&](std::string why) {
    entry.why = std::move(why);
    return entry;
  };
  // What the entry touches: the tracked files it changed, and its untracked files.
  auto changed =
      git_in(worktree, {"diff", "--name-status", "-z", "--no-renames", work.commit + "^1", work.commit}, kWorkLimit);
  if (!changed) return keep("cannot read what it changed");
  std::set<std::string> tracked;
  const auto fields = split(*changed, '\0');
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) tracked.emplace(fields[i + 1]);
  std::set<std::string> untracked;
  if (auto listed = git_in(worktree, {"ls-tree", "-r", "-z", work.commit + "^3"}, kWorkLimit)) {
    untracked = tab_paths(*listed);
  } else if (!listed.error().exited()) {  // git's answer "no": it has no untracked part
    return keep("cannot read its untracked files");
  }
  auto head = git_in(worktree, {"ls-tree", "-r", "-z", "HEAD"}, kWorkLimit);
  auto status =
      git_in(worktree, {"status", "--porcelain=v2", "-z", "--no-renames", "--untracked-files=all"}, kWorkLimit);
  if (!head || !status) return keep("cannot read the worktree's state");
  const auto in_head = tab_paths(*head);
  const auto dirty = dirty_paths(*status);

  // Nothing the worktree holds beyond its head may be overwritten: such files are newer work.
  std::vector<std::string> all;
  for (const auto& p : tracked) {
    all.push_back(p);
    const bool clash = in_head.contains(p) ? dirty.contains(p) : on_disk(worktree / p);
    if (clash) entry.files.push_back(p);
  }
  for (const auto& p : untracked) {
    if (!tracked.contains(p)) all.push_back(p);
    if (on_disk(worktree / p) && std::find(entry.files.begin(), entry.files.end(), p) == entry.files.end()) {
      entry.files.push_back(p);
    }
  }
  if (!entry.files.empty()) return keep("files in the way");
  if (mode == RestoreMode::AllowConflicts) {
    // git applies nothing over unresolved conflicts, and conflicts found after a failed apply
    // would then be taken for this entry's: the entry would leave the record unapplied.
    auto unmerged = git_in(worktree, {"ls-files", "-u", "-z"});
    if (!unmerged) return keep("cannot read the worktree's state");
    if (!unmerged->empty()) {
      for (const auto& p : tab_paths(*unmerged)) entry.files.push_back(p);
      return keep("the worktree has unresolved conflicts; resolve and commit them first");
    }
  }

  const std::string ref = ref_of(work.branch, work.name);
  auto applied = git_in(worktree, {"stash", "apply", "-q", work.commit}, kWorkLimit);
  if (applied) {
    (void)git_in(worktree, {"update-ref", "-d", ref, work.commit});
    entry.result = Entry::Result::Restored;
    return entry;
  }
  if (mode == RestoreMode::AllowConflicts) {
    if (auto unmerged = git_in(worktree, {"ls-files", "-u", "-z"}); unmerged && !unmerged->empty()) {
      entry.result = Entry::Result::RestoredWithConflicts;
      for (const auto& p : tab_paths(*unmerged)) entry.files.push_back(p);
      // The record goes only once every file of it holds the agent's version in the worktree.
      if (keep_agents_versions(worktree, *unmerged, entry)) {
        (void)git_in(worktree, {"update-ref", "-d", ref, work.commit});
      } else {
        entry.still_kept = true;
      }
      return entry;
    }
  }
  // Undo the half-applied entry, path by path: each of its paths was at the head (or absent)
  // before the apply, so that is what it goes back to, and nothing else is touched.
  const std::string input = nul_joined(all);
  (void)run_git(GitCommand::in(worktree).literal_pathspecs().run(
                    "reset", {"-q", "--pathspec-from-file=-", "--pathspec-file-nul"}),
                input, kWorkLimit);
  std::vector<std::string> back;
  for (const auto& p : all) {
    if (in_head.contains(p)) {
      back.push_back(p);
    } else {
      std::error_code ignored;
      if (!fs::is_directory(fs::symlink_status(worktree / p, ignored))) fs::remove(worktree / p, ignored);
    }
  }
  if (!back.empty()) {
    (void)run_git(GitCommand::in(worktree).literal_pathspecs().run(
                      "checkout", {"-q", "HEAD", "--pathspec-from-file=-", "--pathspec-file-nul"}),
                  nul_joined(back), kWorkLimit);
  }
  const GitRunError& failed = applied.error();
  entry.why = failed.exited()   ? std::string("it clashes with the pulled commits")
              : failed.killed() ? "git applying it was killed by signal " + signal_text(*failed.signal)
                                : std::string("git could not apply it in time");
  for (const auto& p : tracked) entry.files.push_back(p);
  return entry;
}

}  // namespace

std::string KeptWork::taken_at() const {
  // "YYYYMMDDTHHMMSSZ-…" → "YYYY-MM-DDTHH:MM:SSZ"
  if (name.size() < 16 || name[8] != 'T' || name[15] != 'Z') return {};
  return fmt::format("{}-{}-{}T{}:{}:{}Z", name.substr(0, 4), name.substr(4, 2), name.substr(6, 2), name.substr(9, 2),
                     name.substr(11, 2), name.substr(13, 2));
}

bool RestoreOutcome::all_restored() const {
  return std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.result == Entry::Result::Kept; });
}

Outcome<std::vector<KeptWork>> list_kept_work(const std::optional<std::string>& branch) {
  auto all = recorded_work(branch);
  if (!all) return std::unexpected(git_failure(all.error(), kListStep));
  std::set<std::string> commits;
  for (const auto& w : *all) commits.insert(w.commit);
  auto stashed = stash_list_entries(GitCommand::on_git_dir(seed_repo_dir()), branch);
  if (!stashed) return std::unexpected(git_failure(stashed.error(), kListStep));
  for (auto& e : *stashed) {
    if (!commits.contains(e.work.commit)) all->push_back(std::move(e.work));
  }
  std::sort(all->begin(), all->end(), [](const KeptWork& a, const KeptWork& b) {
    return std::tie(a.branch, a.name) < std::tie(b.branch, b.name);
  });
  return std::move(*all);
}

Outcome<void> adopt_stashed_work(const std::string& branch, const fs::path& worktree) {
  // Reading first, without the lock: nearly always there is nothing to move.
  auto listed = stash_list_entries(GitCommand::in(worktree), branch);
  if (!listed) return std::unexpected(git_failure(listed.error(), kAdoptStep));
  if (listed->empty()) return {};
  auto lock = stash_lock(kStashLockWait);
  if (auto refused = stash_lock_refused(lock)) return std::unexpected(*refused);
  if (auto adopted = adopt_locked(branch, worktree, nullptr); !adopted) {
    return std::unexpected(git_failure(adopted.error(), kAdoptStep));
  }
  return {};
}

Outcome<RestoreOutcome> restore_kept_work(const std::string& branch, const fs::path& worktree, RestoreMode mode,
                                          const std::optional<std::string>& first) {
  RestoreOutcome outcome;
  // Only the record: entries still in the stash list are moved into it first, by the round's
  // stash step.
  auto kept = recorded_work(branch);
  if (!kept) return std::unexpected(git_failure(kept.error(), kListStep));
  std::vector<KeptWork> order;
  for (auto& w : *kept) {
    if (first && w.name == *first) {
      order.insert(order.begin(), std::move(w));
    } else {
      order.push_back(std::move(w));
    }
  }
  for (const auto& w : order) outcome.entries.push_back(restore_one(worktree, w, mode));
  return outcome;
}

Outcome<RestoreOutcome> restore_agent_work(const std::string& branch, const fs::path& worktree) {
  auto lock = agent_lock(branch, kAgentLockWait);
  if (lock.busy()) return std::unexpected(lock_busy_error("the agent's worktree", "restore the kept work"));
  if (auto adopted = adopt_stashed_work(branch, worktree); !adopted) return std::unexpected(adopted.error());
  return restore_kept_work(branch, worktree, RestoreMode::AllowConflicts);
}

}  // namespace dwx
