// The agents of the store as a person looks at them: which there are, where each one's branch
// stands and what its history says, and retiring one. Nothing here creates anything: looking at
// a fresh home leaves it as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/clash.h"
#include "dwx/dropped.h"
#include "dwx/error.h"
#include "dwx/kept.h"
#include "dwx/tracked.h"

namespace dwx {

/// The agents with a worktree, by identifier, sorted.
std::vector<std::string> list_agents();

/// The agent's head as git's short commit id, or nothing when it has none (no worktree yet,
/// git failing or slower than `limit`).
std::optional<std::string> agent_head(std::string_view id, std::chrono::milliseconds limit);

/// One commit of an agent's history.
struct LogRecord {
  std::string commit;   ///< full commit id
  std::string date;     ///< author date, strict ISO 8601
  std::string message;  ///< the whole message, stamp lines included, trailing white space cut
  /// The trigger word of a checkpoint: read from the message's last line, "Trigger: <word>",
  /// with one of the four words, and from nothing else.
  std::optional<std::string> trigger;
  bool operator==(const LogRecord&) const = default;
};

/// The trigger word a commit message's last line names ("Trigger: pulse"), if it names one.
std::optional<std::string> message_trigger(std::string_view message);

/// The records of `git log -z --format=%H%x00%aI%x00%B` output: nothing when the output is not a
/// list of commits (every record a commit id, a date and a message).
std::optional<std::vector<LogRecord>> parse_log_records(std::string_view output);

/// The step of a failure that is about the agent's worktree itself: it has none (Missing), or git
/// cannot open it (Refused). A person is then told how to make or mend it.
inline constexpr std::string_view kOpenWorktreeStep = "open the worktree";

/// The agent's `count` latest commits, newest first, or why not: an invalid id (Invalid), an
/// agent without a worktree, which has no history (Missing, step `kOpenWorktreeStep`; nothing is
/// made), or git's failure.
Outcome<std::vector<LogRecord>> read_agent_log(std::string_view id, std::size_t count);

/// The files of a worktree that its head does not hold, as git lists them.
struct UncommittedFiles {
  std::vector<std::string> changed;  ///< staged or unstaged changes, and untracked files
  std::vector<std::string> ignored;  ///< files that the worktree's ignore rules hide from git
  /// Folders that are git repositories of their own, relative and without a final '/': no
  /// commit stores them (`not_stored_line`), ignored or not.
  std::vector<std::string> repositories;
  bool empty() const { return changed.empty() && ignored.empty() && repositories.empty(); }
};

/// What a person wants to know of one agent, read without the network.
struct AgentOverview {
  std::string id;
  std::string branch;
  std::optional<std::string> last_commit_time;     ///< author date, strict ISO 8601
  std::optional<std::string> last_commit_subject;  ///< its first line
  std::optional<std::string> last_commit_trigger;  ///< its trigger word, when it is a checkpoint
  /// Commits of the branch that origin's last fetched copy lacks, and the other way round:
  /// nothing when not asked for or when no copy of origin's has been fetched.
  std::optional<std::uint32_t> ahead, behind;
  std::size_t uncommitted_files = 0;  ///< changed or untracked files in the worktree
  std::size_t ignored_files = 0;      ///< ignored files in it: no commit holds them either
  /// Its folders that are git repositories of their own, which no commit stores (relative, no
  /// final '/'); none of their files is counted above.
  std::vector<std::string> not_stored;
  std::vector<KeptWork> kept;  ///< kept work, put back by `restore_agent`
  /// The agent's files that hold it behind origin: a pull found them changed on both sides.
  std::optional<PullClash> clash;
  /// Origin's versions of files both sides changed, kept beside this side's in the worktree
  /// until someone merges and removes them (`conflict_copies`).
  std::vector<std::string> conflict_copies;

  /// The refs that keep commits origin dropped and this machine had, oldest first.
  std::vector<DroppedCommits> dropped;
};

/// Every agent's kept dropped commits, by branch, read once for a listing of many agents.
using DroppedByBranch = std::map<std::string, std::vector<DroppedCommits>>;

/// The agent's overview; `against_origin` compares the branch with origin's fetched copy; its
/// dropped commits are taken from `dropped` when given (`list_dropped_commits`), else read.
/// Fails when the id is invalid (Invalid), the agent has no worktree (Missing) or git cannot open
/// it (Refused), both with step `kOpenWorktreeStep`, or git fails.
Outcome<AgentOverview> agent_overview(std::string_view id, bool against_origin,
                                      const DroppedByBranch* dropped = nullptr);

/// The overviews of the agents `ids`, in their order, each as `agent_overview` gives it alone
/// (its failure too), for a listing of many: the seed's branches and origin's copies are read
/// once for all, and the worktrees looked at several at a time, within the machine's cores.
std::vector<Outcome<AgentOverview>> agent_overviews(const std::vector<std::string>& ids, bool against_origin,
                                                    const DroppedByBranch* dropped = nullptr);

/// What a restore of an agent's kept work did, in which worktree.
struct AgentRestore {
  std::filesystem::path worktree;
  RestoreOutcome outcome;
};
/// Puts the agent's kept work back into its worktree (`restore_agent_work`: conflicts allowed,
/// never over uncommitted files). Kept work outlives a removed worktree: the worktree is then
/// made again on the agent's branch first. Fails, naming the agent, when the id is invalid
/// (Invalid), when there is no worktree and no kept work either (Missing), when the worktree
/// cannot be made, or when the kept work cannot be read or its lock had.
Outcome<AgentRestore> restore_agent(std::string_view id);

/// Why an agent is not removed without being forced.
enum class RemovalRefusal {
  Uncommitted,     ///< its worktree holds files its head lacks (ignored ones too)
  Repository,      ///< its worktree holds a git repository of its own, which no commit stores
  Unopenable,      ///< git cannot open its worktree, so nobody can tell what it holds
  Kept,            ///< it has kept work
  Unpushed,        ///< sync is on and the branch has commits origin's copy lacks
  Live,            ///< the host lists it as live: the next prompt would bring it back
  BranchOnlyHere,  ///< the branch is to be deleted, and holds commits that no fetched copy of origin's has
};
std::string_view removal_refusal_text(RemovalRefusal refusal);

struct RemovalRequest {
  bool delete_branch = false;  ///< also delete the branch (never origin's)
  bool force = false;          ///< remove despite the refusals
};
/// The outcome: removed, refused (every reason found), or the line that says what failed (an
/// invalid id, or no worktree, fail before anything is looked at).
struct RemovalOutcome {
  bool removed = false;
  std::vector<RemovalRefusal> refused;
  std::string error;
  UncommittedFiles uncommitted;  ///< with `Uncommitted` or `Repository`: the files and folders
  std::string unopenable;        ///< with `Unopenable`: what is wrong with the worktree
};
/// The refusal as the person is told it: its text with the files or the fault it is about.
std::string removal_refusal_line(RemovalRefusal refusal, const RemovalOutcome& outcome);
/// Removes the agent's worktree and git's record of it, under the agent's lock and the
/// worktree-list lock; its branch, kept work and origin's branch stay unless the request says
/// otherwise. `zib worktree --agent <id>` brings it back on its branch. A worktree git cannot
/// open is mended first (`ensure_worktree`); one that stays so is refused, or, forced, deleted
/// with git's record of it.
RemovalOutcome remove_agent(std::string_view id, const RemovalRequest& request);

}  // namespace dwx
