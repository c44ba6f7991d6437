// Kept work: what an agent had not committed when a pull of an earlier version of the store took
// it out of the worktree for a rebase and could not put it back. Pulls take nothing out (they move
// the worktree around the agent's work), but a store that such a version used may hold these
// records: they stay listed until a restore puts them back, so no work is ever lost or silent.
//
// The record is the refs refs/dwx/kept/<branch>/<name> of the seed repository, one per entry,
// each pointing at a commit shaped like a stash entry (parents: the head it was taken from, the
// index, and the untracked files when there were any). <name> is "<UTC time>-<random>", so the
// names sort by age. A pull killed right after its stash leaves its entry in git's shared stash
// list under the message "dwx <branch> <name>"; such entries count as the branch's kept work too,
// and the branch's next round moves them into the record.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dwx/error.h"
#include "dwx/git.h"

namespace dwx {

inline constexpr std::string_view kKeptRefPrefix = "refs/dwx/kept/";

struct KeptWork {
  std::string branch;          ///< "a-<id>"
  std::string name;            ///< "<yyyymmddThhmmssZ>-<random>"
  std::string commit;          ///< the stash-shaped commit
  bool in_stash_list = false;  ///< still in the shared stash list (its pull was killed)
  /// When it was taken, as timestamp text ("" when the name does not tell).
  std::string taken_at() const;
};

/// All kept work of the store, or of one branch, oldest first, read from the seed repository.
/// An entry both in the record and still in the stash list is listed once.
Outcome<std::vector<KeptWork>> list_kept_work(const std::optional<std::string>& branch = {});

/// Moves entries of the branch's killed pulls from the shared stash list into its record.
Outcome<void> adopt_stashed_work(const std::string& branch, const std::filesystem::path& worktree);

enum class RestoreMode {
  /// Only where nothing clashes: every file of the entry is unchanged in the worktree since the
  /// head (or absent), and git merges it without a conflict. Otherwise the entry stays kept.
  Clean,
  /// Asked for by the user: a merge conflict leaves git's conflict markers in the files. Files
  /// with uncommitted changes or untracked files in the way are still never overwritten, and
  /// nothing is applied while the worktree has unresolved conflicts.
  AllowConflicts,
};

struct RestoreOutcome {
  struct Entry {
    std::string name;
    enum class Result { Restored, RestoredWithConflicts, Kept } result = Result::Kept;
    /// Kept: the worktree's files in the way, or what failed. RestoredWithConflicts: the files
    /// with conflicts (conflict markers, or the other version where git cannot merge).
    std::vector<std::string> files;
    /// RestoredWithConflicts: for a file git could not merge (a binary one), the file and,
    /// beside it, the file that holds the agent's version. The file itself keeps the version
    /// the worktree had.
    std::vector<std::pair<std::string, std::string>> beside;
    std::string why;
    /// RestoredWithConflicts: the entry stays in the record, since some file of it could not
    /// be kept with the agent's version in the worktree.
    bool still_kept = false;
  };
  std::vector<Entry> entries;
  bool all_restored() const;
};

/// Puts the branch's kept work back into its worktree: the entry named `first` (if any) first,
/// then the others oldest first. A restored entry leaves the record; one that cannot be put
/// back stays in it, and the worktree is as it was before that entry was tried. The caller
/// holds the agent's lock.
/// Fails when the record cannot be read.
Outcome<RestoreOutcome> restore_kept_work(const std::string& branch, const std::filesystem::path& worktree,
                                          RestoreMode mode, const std::optional<std::string>& first = {});

/// What the user asks for to get kept work back: under the agent's lock (waiting like a
/// payload commit), entries of the branch's killed pulls are moved into the record, then every
/// entry is restored with `RestoreMode::AllowConflicts`. Fails when the lock stays busy or the
/// stash list cannot be read.
Outcome<RestoreOutcome> restore_agent_work(const std::string& branch, const std::filesystem::path& worktree);

}  // namespace dwx
