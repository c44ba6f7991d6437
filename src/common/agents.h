// The agents of the store as a person looks at them: which there are, where each one's branch
// stands and what its history says. Nothing here creates anything: looking at a fresh home
// leaves it as it was.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked.h"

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

}  // namespace dwx
