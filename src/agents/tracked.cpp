// The tracked store's entries: opening the store (the seed's set-up, then the migration on it),
// the worktrees, the agent's worktree wired to the remote, and the payload commit with its round
// and the seed's housekeeping.
#include "dwx/tracked.h"

#include "dwx/migrate.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/sync.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Outcome<fs::path> open_store() {
  // Set-up first, then the migration, which works on the seed it is given and never opens
  // the store again.
  auto seed = prepare_seed();
  if (!seed) return std::unexpected(seed.error());
  (void)run_migration([&]() -> Outcome<fs::path> { return seed->path; }, seed->existed, {});
  return seed->path;
}

Outcome<fs::path> open_worktree(WorktreeKind kind, std::string_view id) {
  if (!is_valid_id(id)) return std::unexpected(invalid_id_failure(id));
  auto seed = open_store();
  if (!seed) return std::unexpected(seed.error());
  return worktree_in(*seed, kind, id);
}

namespace {

// Points the store's origin at the settings' remote unless it names it already: one git when it
// does. Processes that make worktrees at once change the shared configuration one at a time, as
// the seed's set-up does, so that none of them fails on its lock. Whether origin is the remote.
bool store_origin_is(const fs::path& seed, const std::string& remote) {
  const auto named = [&] {
    auto url = run_git(GitCommand::on_git_dir(seed).run("config", {"--local", "--get", "remote.origin.url"}),
                       std::nullopt, 5s);
    return url && *url == remote;
  };
  if (named()) return true;
  auto setting_up = bootstrap_lock(kBootstrapLockWait);
  if (setting_up.busy()) return false;
  return named() || set_store_remote(remote).has_value();
}

}  // namespace

Outcome<fs::path> open_agent_worktree(std::string_view id) {
  if (!is_valid_id(id)) return std::unexpected(invalid_id_failure(id));
  auto seed = open_store();
  if (!seed) return std::unexpected(seed.error());
  // A worktree to be made starts from origin's copy of the branch, when sync may talk to the
  // remote: a machine that joins carries on the agent's history, and its first round has
  // nothing of its own to replay or push. Origin is wired first, for the fetch to have it.
  if (!path_present(agent_dir(id) / ".git")) {
    const SyncSettings s = load_sync_settings();
    if (sync_gate(s, now_text()) == SyncGate::Open && s.remote_url && store_origin_is(*seed, *s.remote_url)) {
      return worktree_in(*seed, WorktreeKind::Agent, id, WorktreeStart::Origin);
    }
  }
  auto worktree = worktree_in(*seed, WorktreeKind::Agent, id);
  if (!worktree) return worktree;
  wire_origin(*worktree);
  return worktree;
}

Outcome<void> open_wired_store() {
  auto seed = open_store();
  if (!seed) return std::unexpected(seed.error());
  const SyncSettings s = load_sync_settings();
  if (s.state == SyncState::Enabled && s.remote_url && !store_origin_is(*seed, *s.remote_url)) {
    return std::unexpected(store_failure("other processes kept the store's configuration busy; origin is not set yet"));
  }
  return {};
}

Outcome<fs::path> open_fetched_agent_worktree(std::string_view id, bool origin_fetched) {
  if (!is_valid_id(id)) return std::unexpected(invalid_id_failure(id));
  // The store is open and origin wired (`open_wired_store`): origin lives in the seed's
  // configuration, which every worktree shares, so a new one needs no wiring of its own.
  return worktree_in(seed_repo_dir(), WorktreeKind::Agent, id,
                     origin_fetched ? WorktreeStart::Fetched : WorktreeStart::Main);
}

Outcome<void> commit_agent(std::string_view id, const std::vector<std::string>& files, const std::string& message,
                           std::chrono::nanoseconds limit) {
  // The worktree first, without the lock: opening the store may migrate, and the migration
  // commits agents, each under its own lock. So no lock is ever taken while another agent's is
  // held.
  auto worktree = open_worktree(WorktreeKind::Agent, id);
  if (!worktree) return std::unexpected(worktree.error());
  if (auto committed = commit_agent_files_in(*worktree, id, files, message, limit); !committed) {
    return std::unexpected(committed.error());
  }
  return {};
}

namespace {

// What the commit's round may know of the commit without asking git.
std::optional<CommitOnTop> on_top(const MadeCommit& made) {
  if (made.head.empty() || made.parent.empty()) return std::nullopt;
  return CommitOnTop{made.head, made.parent};
}

Outcome<void> commit_payload(std::string_view id, const std::vector<std::string>& files, const std::string& message,
                             PayloadReport* report) {
  // One opening of the store, wired to the remote before the commit as every agent's worktree is.
  auto worktree = open_agent_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  auto committed = commit_agent_files_in(*worktree, id, files, message, kLocalLimit);
  if (!committed) return std::unexpected(committed.error());
  // After the agent's lock is released: the round takes it only for its local steps.
  auto unpushed = post_commit_sync(agent_branch(id), agent_dir(id), on_top(*committed));
  if (report) *report = PayloadReport{std::move(*committed), std::move(unpushed)};
  maintain_seed();
  return {};
}

}  // namespace

Tracked<fs::path> bootstrap_tracked_repo() { return tracked(open_store()); }

Tracked<fs::path> ensure_worktree(WorktreeKind kind, std::string_view id) { return tracked(open_worktree(kind, id)); }

Tracked<fs::path> ensure_agent_worktree(std::string_view id) { return tracked(open_agent_worktree(id)); }

Tracked<void> commit_agent_files(std::string_view id, const std::vector<std::string>& files, const std::string& message,
                                 std::chrono::nanoseconds limit) {
  return tracked(commit_agent(id, files, message, limit));
}

Tracked<void> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                   const std::string& message, PayloadReport* report) {
  return tracked(commit_payload(id, files, message, report));
}

Outcome<Checkpoint> checkpoint_agent(std::string_view id, Trigger trigger, const std::string& message,
                                     std::optional<NotPushed>* not_pushed) {
  auto worktree = open_agent_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  auto made = checkpoint_agent_worktree(*worktree, id, trigger, message, kLocalLimit, kAgentLockWait);
  if (!made || !made->made()) return made;
  auto unpushed = post_commit_sync(agent_branch(id), *worktree, on_top(made->commit));
  if (not_pushed) *not_pushed = std::move(unpushed);
  maintain_seed();
  return made;
}

}  // namespace dwx
