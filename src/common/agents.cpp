#include "common/agents.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "common/git.h"
#include "common/paths.h"
#include "common/text.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The tracked root's folder of worktrees, as a path only: made by nobody here.
fs::path agents_folder() { return tracked_root_path() / "agents"; }

fs::path worktree_of(std::string_view id) { return agents_folder() / fs::path(std::string(id)); }

bool is_commit_id(std::string_view id) {
  return (id.size() == 40 || id.size() == 64) && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> list_agents() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(agents_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    auto name = path_unicode(it->path().filename());
    if (name && is_valid_id(*name) && path_present(it->path() / ".git")) ids.push_back(*name);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::string> agent_head(std::string_view id, std::chrono::milliseconds limit) {
  if (!is_valid_id(id) || !path_present(worktree_of(id) / ".git")) return std::nullopt;
  // Through run_git, not git_probe: the store's head, whatever repository the caller's
  // environment points at.
  auto head = run_git({"-C", path_text(worktree_of(id)), "rev-parse", "--short", "HEAD"}, std::nullopt, limit);
  if (!head) return std::nullopt;
  return *head;
}

std::optional<std::vector<LogRecord>> parse_log_records(std::string_view output) {
  // Every field ends with NUL, which git never puts into a message (a message can hold any other
  // byte, including the separators a message could forge a commit with).
  std::vector<std::string_view> fields;
  if (output.ends_with('\0')) output.remove_suffix(1);
  for (std::string_view rest = output; !output.empty();) {
    const auto end = rest.find('\0');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  if (fields.size() % 3 != 0) return std::nullopt;
  std::vector<LogRecord> records;
  for (std::size_t i = 0; i < fields.size(); i += 3) {
    if (!is_commit_id(fields[i])) return std::nullopt;
    records.push_back({std::string(fields[i]), std::string(fields[i + 1]), trim_end(fields[i + 2])});
  }
  return records;
}

std::expected<std::vector<LogRecord>, std::string> read_agent_log(std::string_view id, std::size_t count) {
  if (!is_valid_id(id)) return std::unexpected(TrackedError::invalid_id(std::string(id)).message());
  const fs::path wt = worktree_of(id);
  if (!path_present(wt / ".git")) {
    return std::unexpected(fmt::format("agent {} has no worktree yet ('zib worktree --agent {}' creates it)", id, id));
  }
  auto out = run_git({"-C", path_text(wt), "log", "-z", fmt::format("--max-count={}", count), "--format=%H%x00%aI%x00%B"},
                     std::nullopt, 10s);
  if (!out) return std::unexpected(map_git_error(out.error()).message());
  auto records = parse_log_records(*out);
  if (!records) return std::unexpected(std::string("git log gave output that is not a list of commits"));
  return std::move(*records);
}

}  // namespace dwx
