// The status record: everything `zib status` shows, gathered without making anything.
#include "dwx/status.h"

#include <algorithm>
#include <charconv>

#include "dwx/conflict_copy.h"
#include "dwx/agents.h"
#include "dwx/git.h"
#include "dwx/ids.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/remote.h"
#include "dwx/sync.h"
#include "dwx/text.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds each git call of `behind_origin`, not their sum: one ref listing plus counts for three
// agents may take up to four times this, 40 s.
constexpr auto kLookLimit = 10s;

// The agent a branch of kept work belongs to ("a-<id>"), if it is an agent's.
std::optional<std::string> agent_of_branch(const std::string& branch) {
  // The prefix test comes first because `substr(2)` throws on a name shorter than two characters.
  if (!branch.starts_with("a-") || !is_valid_id(std::string_view(branch).substr(2))) return std::nullopt;
  return branch.substr(2);
}

std::optional<std::string> shown(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return redact_remote(*text);
}

// Commits of origin's fetched copy that each agent's branch lacks: one listing of the refs, and a
// count only for the branches whose copy differs.
std::map<std::string, std::uint32_t> behind_origin(const fs::path& seed, const std::vector<std::string>& agents) {
  std::map<std::string, std::uint32_t> behind;
  // `%00` puts a NUL between name and commit id, a byte no ref name can hold, so the first NUL
  // splits each line.
  auto refs = run_git(GitCommand::on_git_dir(seed).run("for-each-ref", {"--format=%(refname)%00%(objectname)",
                                                                        "refs/heads/", "refs/remotes/origin/"}),
                      std::nullopt, kLookLimit);
  if (!refs) return behind;
  std::map<std::string, std::string> heads;
  for (auto line : split(*refs, '\n')) {
    const auto nul = line.find('\0');
    if (nul != std::string_view::npos) heads.emplace(line.substr(0, nul), line.substr(nul + 1));
  }
  for (const auto& id : agents) {
    const std::string branch = agent_branch(id);
    auto head = heads.find("refs/heads/" + branch);
    auto origin = heads.find("refs/remotes/origin/" + branch);
    // Equal commit ids mean nothing is lacking, which saves a git process for each agent that is
    // level with origin.
    if (head == heads.end() || origin == heads.end() || head->second == origin->second) continue;
    auto counted =
        run_git(GitCommand::on_git_dir(seed).run("rev-list", {"--count", head->second + ".." + origin->second}),
                std::nullopt, kLookLimit);
    if (!counted) continue;
    const std::string text = trim(*counted);
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The number must fill the whole text: "3" is taken, while "3x", an empty text or a value too
    // big for 32 bits leaves the agent out.
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) behind.emplace(id, n);
  }
  return behind;
}

}  // namespace

// Fills the record from the settings first, then the seed, then each agent's worktree. A part that
// fails leaves its field empty or a reason in the record, and the rest is still gathered.
StoreStatus store_status() {
  StoreStatus st;
  st.home = home_dir();
  st.sync_log = sync_log_path();
  for (const fs::path& p : {st.home, settings_path()}) {
    if (platform::writable_by_others(p)) st.writable_by_others.push_back(p);
  }
  const auto stored = read_sync_settings();
  if (!stored) st.settings_fault = settings_fault_text(stored.error());
  // Unreadable settings become a default record, so the steps below need no case of their own for
  // the fault.
  st.sync = stored.value_or(SyncSettings{});
  st.sync.remote_url = shown(st.sync.remote_url);
  st.sync.last_failure_reason = shown(st.sync.last_failure_reason);
  // One time text serves every backoff test, so the sync, fetch and agent answers all refer to the
  // same moment.
  const std::string now = now_text();
  st.backing_off = in_backoff(st.sync, now);
  const ZibSettings zib = load_zib_settings();
  st.background_fetch = zib.background_fetch;
  st.background_fetch.last_failure_reason = shown(st.background_fetch.last_failure_reason);
  st.fetch_backing_off = in_backoff(st.background_fetch, now);
  st.pull_interval_s = zib.pull_interval_s;
  st.last_pulled = zib.last_pulled;
  st.round_wanted = round_wanted();
  st.checkpoints = zib.checkpoints;
  st.agents = list_agents();
  // Work that pulls took out of agents' worktrees and could not put back must never go unnoticed.
  const fs::path seed = seed_repo_path();
  // Without a seed `HEAD` there is no repository to ask, so kept work and `behind` stay empty.
  if (path_present(seed / "HEAD")) {
    if (auto listed = list_kept_work()) {
      for (auto& w : *listed) {
        // `agent_of_branch` returns a string of its own, so moving `w` afterwards is fine. Kept
        // work on a branch that is not an agent's is passed over.
        if (auto agent = agent_of_branch(w.branch)) st.kept.push_back({std::move(*agent), std::move(w)});
      }
    } else {
      st.kept_unreadable = listed.error().cause;
    }
    if (st.sync.state == SyncState::Enabled) st.behind = behind_origin(seed, st.agents);
  }
  for (const auto& a : st.agents) {
    if (const AgentFailure* f = agent_failure(zib, a)) {
      // `*f` is copied, so hiding credentials in the reason changes the record and not `zib`,
      // which later turns of the loop still read.
      AgentRefused refused{*f, agent_in_backoff(zib, a, now)};
      refused.failure.last_failure_reason = shown(refused.failure.last_failure_reason);
      st.refused.emplace(a, std::move(refused));
    }
    if (auto c = read_pull_clash(agent_branch(a))) st.held_back.push_back({a, std::move(*c)});
    if (auto copies = conflict_copies(agent_dir(a)); !copies.empty()) st.conflict_copies[a] = std::move(copies);
  }
  return st;
}

}  // namespace dwx
