// The fork point of a branch against origin, and the commits a rewrite of origin dropped, kept
// under refs of the seed that are never pushed.
#include "fork_point.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <sstream>

#include "dwx/dropped.h"
#include "dwx/paths.h"
#include "dwx/text.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kRefsLimit = 5s;
constexpr auto kCountLimit = 10s;

// "2024-05-01T10:00:00Z" as the last part of a ref: "20240501T100000Z".
std::string ref_leaf(std::string_view time) {
  std::string leaf;
  for (char c : time) {
    if (c != '-' && c != ':') leaf += c;
  }
  return leaf;
}

std::expected<std::uint32_t, GitRunError> count_of(const std::vector<std::string>& args) {
  auto counted = run_git(GitCommand::in_seed(seed_repo_dir()).run("rev-list").args(args), std::nullopt, kCountLimit);
  if (!counted) return std::unexpected(counted.error());
  const std::string text = trim(*counted);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(GitRunError::non_zero("unexpected output of rev-list: " + text));
  }
  return n;
}

}  // namespace

std::optional<std::string> dropped_ref_time(std::string_view leaf) {
  // YYYYMMDDTHHMMSSZ
  if (leaf.size() != 16 || leaf[8] != 'T' || leaf[15] != 'Z') return std::nullopt;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && (leaf[i] < '0' || leaf[i] > '9')) return std::nullopt;
  }
  return fmt::format("{}-{}-{}T{}:{}:{}Z", leaf.substr(0, 4), leaf.substr(4, 2), leaf.substr(6, 2), leaf.substr(9, 2),
                     leaf.substr(11, 2), leaf.substr(13, 2));
}

std::map<std::string, std::vector<DroppedCommits>> list_dropped_commits() {
  std::map<std::string, std::vector<DroppedCommits>> by_branch;
  const fs::path seed = seed_repo_path();
  if (!path_present(seed / "HEAD")) return by_branch;
  auto refs = run_git(GitCommand::on_git_dir(seed).run(
                          "for-each-ref", {"--format=%(refname) %(objectname)", std::string(kDroppedRefsPrefix)}),
                      std::nullopt, kRefsLimit);
  if (!refs) return by_branch;
  std::istringstream lines(*refs);
  for (std::string name, id; lines >> name >> id;) {
    // refs/dwx/dropped/<branch>/<time>: a branch name holds no slash (agent ids cannot).
    const std::string_view rest = std::string_view(name).substr(kDroppedRefsPrefix.size());
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) continue;
    const auto time = dropped_ref_time(rest.substr(slash + 1));
    if (!time) continue;
    by_branch[std::string(rest.substr(0, slash))].push_back({name, id, *time});
  }
  // The names sort by time already (for-each-ref lists them by name).
  return by_branch;
}

namespace steps {

std::string synced_ref(const std::string& branch) { return "refs/dwx/synced/" + branch; }

std::string dropped_folder(const std::string& branch) { return fmt::format("{}{}/", kDroppedRefsPrefix, branch); }

void note_synced(const std::string& branch, const std::optional<std::string>& known, const std::string& origin) {
  if (known == origin) return;
  (void)run_git(GitCommand::in_seed(seed_repo_dir()).run("update-ref", {synced_ref(branch), origin}), std::nullopt,
                kRefsLimit);
}

bool note_first_synced(const std::vector<std::pair<std::string, std::string>>& branches) {
  if (branches.empty()) return true;
  std::string lines;
  for (const auto& [branch, origin] : branches) lines += fmt::format("create {} {}\n", synced_ref(branch), origin);
  return run_git(GitCommand::in_seed(seed_repo_dir()).run("update-ref", {"--stdin"}), lines, kRefsLimit).has_value();
}

std::expected<std::uint32_t, GitRunError> commits_dropped(const std::string& synced, const std::string& origin) {
  return count_of({"--count", synced, "--not", origin});
}

std::expected<std::uint32_t, GitRunError> commits_since(const std::string& since, const std::string& head) {
  return count_of({"--count", head, "--not", since});
}

std::expected<std::string, GitRunError> keep_dropped(const std::string& branch, const std::string& synced,
                                                     const std::vector<std::pair<std::string, std::string>>& kept) {
  for (const auto& [ref, id] : kept) {
    if (id == synced) return ref;
  }
  // A second rewrite within one second (or a clock set back) finds the name taken: the next
  // free second.
  const std::string now = now_text();
  std::optional<GitRunError> last;
  for (int later = 0; later < 5; ++later) {
    const std::string ref = dropped_folder(branch) + ref_leaf(add_seconds(now, later));
    // Made only where no ref is: one that is there keeps what it kept.
    auto made = run_git(GitCommand::in_seed(seed_repo_dir()).run("update-ref", {"--stdin"}),
                        fmt::format("create {} {}\n", ref, synced), kRefsLimit);
    if (made) return ref;
    last = made.error();
  }
  return std::unexpected(*last);
}

void prune_dropped(const std::vector<std::pair<std::string, std::string>>& kept, const std::string& now) {
  const std::string oldest = add_seconds(now, -std::int64_t{kDroppedKeptDays} * 24 * 3600);
  for (const auto& [ref, id] : kept) {
    const auto time = dropped_ref_time(std::string_view(ref).substr(ref.rfind('/') + 1));
    if (!time || !(*time < oldest)) continue;
    // Only while it still names what it was read as.
    (void)run_git(GitCommand::in_seed(seed_repo_dir()).run("update-ref", {"-d", ref, id}), std::nullopt, kRefsLimit);
  }
}

}  // namespace steps
}  // namespace dwx
