// The agents of the store as a person looks at them: which there are, where each one's branch
// stands and what its history says, and retiring one. Nothing here creates anything: looking at
// a fresh home leaves it as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/clash.h"
#include "dwx/kept.h"
#include "dwx/store_open.h"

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
  bool operator==(const LogRecord&) const = default;
};

/// The records of `git log -z --format=%H%x00%aI%x00%B` output: nothing when the output is not a
/// list of commits (every record a commit id, a date and a message).
std::optional<std::vector<LogRecord>> parse_log_records(std::string_view output);

/// The agent's `count` latest commits, newest first, or the one line that says why not. An agent
/// without a worktree has no history: the line names the command that makes one, and nothing is
/// made.
std::expected<std::vector<LogRecord>, std::string> read_agent_log(std::string_view id, std::size_t count);

/// The files of a worktree that its head does not hold, as git lists them.
struct UncommittedFiles {
  std::vector<std::string> changed;  ///< staged or unstaged changes, and untracked files
  std::vector<std::string> ignored;  ///< files that the worktree's ignore rules hide from git
  bool empty() const { return changed.empty() && ignored.empty(); }
};

/// What a person wants to know of one agent, read without the network.
struct AgentOverview {
  std::string id;
  std::string branch;
  std::optional<std::string> last_commit_time;     ///< author date, strict ISO 8601
  std::optional<std::string> last_commit_subject;  ///< its first line
  /// Commits of the branch that origin's last fetched copy lacks, and the other way round:
  /// nothing when not asked for or when no copy of origin's has been fetched.
  std::optional<std::uint32_t> ahead, behind;
  std::size_t uncommitted_files = 0;  ///< changed or untracked files in the worktree
  std::size_t ignored_files = 0;      ///< ignored files in it: no commit holds them either
  std::vector<KeptWork> kept;      ///< kept work, restored by `zib restore --agent <id>`
  /// The agent's files that hold it behind origin: a pull found them changed on both sides.
  std::optional<PullClash> clash;
};
/// The agent's overview; `against_origin` compares the branch with origin's fetched copy. The
/// line that says why not when the agent has no worktree, git cannot open it, or git fails.
std::expected<AgentOverview, std::string> agent_overview(std::string_view id, bool against_origin);

/// Why an agent is not removed without being forced.
enum class RemovalRefusal {
  Uncommitted,  ///< its worktree holds files its head lacks (ignored ones too)
  Unopenable,   ///< git cannot open its worktree, so nobody can tell what it holds
  Kept,         ///< it has kept work
  Unpushed,     ///< sync is on and the branch has commits origin's copy lacks
  Live,         ///< the host lists it as live: the next prompt would bring it back
  BranchOnlyHere, ///< the branch is to be deleted, and holds commits that no fetched copy of origin's has
};
std::string_view removal_refusal_text(RemovalRefusal refusal);

struct RemovalRequest {
  bool delete_branch = false;  ///< also delete the branch (never origin's)
  bool force = false;          ///< remove despite the refusals
};
/// The outcome: removed, refused (every reason found), or the line that says what failed.
struct RemovalOutcome {
  bool removed = false;
  std::vector<RemovalRefusal> refused;
  std::string error;
  UncommittedFiles uncommitted;  ///< with `Uncommitted`: the files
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
