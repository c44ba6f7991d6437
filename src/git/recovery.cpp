// Recovery of work a killed process left: a rebase stopped in an agent's worktree.
#include "dwx/recovery.h"

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "dwx/git.h"
#include "dwx/paths.h"
#include "dwx/settings.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kAbortLimit = 5s;

// The rebase state entry ("rebase-merge" or "rebase-apply") in a git directory, if any.
std::optional<fs::path> rebase_state_in(const fs::path& git_dir) {
  std::error_code ec;
  for (const char* name : {"rebase-merge", "rebase-apply"}) {
    if (fs::symlink_status(git_dir / name, ec).type() != fs::file_type::not_found && !ec) return git_dir / name;
  }
  return std::nullopt;
}

bool has_rebase_state(const fs::path& git_dir) { return rebase_state_in(git_dir).has_value(); }

// The worktree's files (paths relative to it) with their contents, git's own entries left out.
using FileSnapshot = std::vector<std::pair<fs::path, std::string>>;

// Only files written after `since` (when the rebase stopped) are the agent's: older ones, such
// as files with conflict markers, are what the stopped rebase itself left.
FileSnapshot snapshot_files(const fs::path& worktree, std::optional<fs::file_time_type> since) {
  FileSnapshot files;
  std::error_code ec;
  fs::recursive_directory_iterator it(worktree, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (it->path().filename() == ".git") {
      if (it->is_directory(e) && !it->is_symlink(e)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(e) || !it->is_regular_file(e)) continue;
    if (since && !(it->last_write_time(e) > *since && !e)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    files.emplace_back(it->path().lexically_relative(worktree), std::move(content));
  }
  return files;
}

// Puts back every snapshot file whose content the abort changed or removed.
void restore_files(const fs::path& worktree, const FileSnapshot& files) {
  for (const auto& [relative, content] : files) {
    const fs::path file = worktree / relative;
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(file, link_ec))) continue;  // never write through a link
    std::ifstream in(file, std::ios::binary);
    if (in) {
      const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (now == content) continue;
    }
    in.close();
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

}  // namespace

bool rebase_pending_via_gitdir(const fs::path& worktree) { return rebase_state_via_gitdir(worktree).has_value(); }

std::optional<fs::path> rebase_state_via_gitdir(const fs::path& worktree) {
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return std::nullopt;
  return rebase_state_in(*git_dir);
}

bool recover_interrupted_rebase(const fs::path& worktree) {
  const bool own = has_rebase_state(worktree / ".git");
  const auto state = rebase_state_via_gitdir(worktree);
  if (!own && !state) return false;
  // The abort resets the worktree hard to the branch. Files written since the rebase stopped
  // (an agent's next payload, say) would be gone, so they are put back afterwards: the next
  // commit takes them, or the pull's stash keeps them.
  std::optional<fs::file_time_type> stopped_at;
  if (const auto dir = own ? rebase_state_in(worktree / ".git") : state) {
    std::error_code ec;
    if (auto t = fs::last_write_time(*dir, ec); !ec) stopped_at = t;
  }
  const FileSnapshot files = snapshot_files(worktree, stopped_at);
  (void)run_git(GitCommand::in(worktree).run("rebase", {"--abort"}), std::nullopt, kAbortLimit);
  restore_files(worktree, files);
  count_aborted_rebase();
  return true;
}

void count_aborted_rebase() {
  (void)update_sync_settings([](SyncSettings& s) {
    if (s.recovered_aborts != UINT32_MAX) ++s.recovered_aborts;
  });
}

}  // namespace dwx
