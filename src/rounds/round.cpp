// Background rounds: one listing and one fetch for all due agents, then each agent's local
// steps under its own lock.
#include "dwx/git.h"
#include "dwx/host_session.h"
#include "dwx/live_agents.h"
#include "dwx/paths.h"
#include "dwx/platform/process.h"
#include "dwx/prompt.h"
#include "dwx/round.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "fork_point.h"
#include "sync_steps.h"
#include "dwx/clash.h"
#include "dwx/locks.h"
#include "dwx/remote.h"
#include "dwx/sync.h"
#include "dwx/text.h"
#include "dwx/timestamps.h"
#include "dwx/tracked.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steps::RoundRemote;

namespace {

constexpr auto kListLimit = 30s;
// One fetch brings the branches of one batch of agents.
constexpr auto kFetchLimit = 60s;
constexpr auto kRefsLimit = 5s;
// The most agents one listing and one fetch serve; a round takes every due agent, a batch at a
// time.
constexpr std::size_t kRoundBatch = 64;

struct Agent {
  std::string id;
  std::string branch;
  fs::path worktree;
  std::unique_ptr<StoreLock> talking;  // its remote lock, from its batch's start to its push
  bool missing = false;                // no worktree yet: made after the batch's fetch
};

// The seed addressed as itself: remote-tracking refs and the remote's configuration are one
// for all worktrees.
GitCommand in_seed(std::vector<std::string> args) {
  auto command = GitCommand::in_seed(seed_repo_dir());
  command.args(args);
  return command;
}

// Which of the branches origin has: one connection, whatever their number.
std::expected<std::set<std::string>, GitRunError> remote_branches(const std::vector<Agent>& agents) {
  std::vector<std::string> args{"ls-remote", "origin"};
  for (const auto& a : agents) args.push_back("refs/heads/" + a.branch);
  auto listed = run_git(in_seed(std::move(args)), std::nullopt, kListLimit);
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> wanted;
  for (const auto& a : agents) wanted.insert(a.branch);
  std::set<std::string> present;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string_view ref = std::string_view(line).substr(tab + 1);
    if (!ref.starts_with("refs/heads/")) continue;
    ref.remove_prefix(11);
    if (wanted.contains(std::string(ref))) present.emplace(ref);
  }
  return present;
}

// One fetch into the remote-tracking refs of all the branches, the refspecs on standard input
// (a command line has its limits; a batch does not meet them, but a person's ids may be long).
// It checks what it received against every worktree's head, so it reads the worktree list under
// the shared lock. It fails whole on one branch origin lacks: the listing picked those it has.
GitOutcome fetch_branches(const std::set<std::string>& branches) {
  // No FETCH_HEAD: it is one file for the seed, and other rounds may fetch at the same time.
  std::string refspecs;
  for (const auto& b : branches) refspecs += fmt::format("+refs/heads/{0}:refs/remotes/origin/{0}\n", b);
  return steps::fetch_reading_worktrees(in_seed({"fetch", "--no-write-fetch-head", "--stdin", "origin"}), kFetchLimit,
                                        refspecs);
}

// Each branch's head, origin's copy of it and what a pull reads besides (its fork point), as
// refs: one git for all agents.
std::map<std::string, std::string> branch_heads(const std::vector<Agent>& agents) {
  std::vector<std::string> args{"for-each-ref", "--format=%(refname) %(objectname)"};
  for (const auto& a : agents) {
    for (auto& pattern : steps::branch_ref_patterns(a.branch)) args.push_back(std::move(pattern));
  }
  std::map<std::string, std::string> heads;
  auto refs = run_git(in_seed(std::move(args)), std::nullopt, kRefsLimit);
  if (!refs) return heads;
  std::istringstream lines(*refs);
  for (std::string name, id; lines >> name >> id;) heads[name] = id;
  return heads;
}

void fetch_failed(const GitRunError& error, const RoundLog& log) {
  const auto recorded = record_background_fetch(error);
  const auto retry = recorded ? recorded->next_retry_after_ts : std::nullopt;
  log(fmt::format("background fetch failed: {} (next try after {})", one_line(git_failure_text(error)),
                  retry.value_or("the next prompt")));
}

// The local steps and the push of one agent after the fetch. True when it counts as pulled:
// also a clash or a worktree off its branch, which a pull before the person acts would only
// find again.
bool pull_one(const Agent& a, bool origin_has_it, const std::map<std::string, std::string>& heads,
              const RoundRemote& remote, const ZibSettings& zib, const RoundLog& log) {
  steps::KnownHeads known = steps::branch_refs_of(heads, a.branch);
  const auto tracking = known.origin;
  bool changed = false;
  bool ahead = false;
  if (!origin_has_it || !tracking) {
    // Nothing of origin's to pull: a branch new to it goes out once it holds anything.
    if (!origin_has_it) steps::origin_branch_gone(a.branch);
    ahead = steps::ahead_of_origin(a.branch, a.worktree);
  } else {
    auto pulled = steps::pull_locally(a.branch, a.worktree, remote, 0ms, std::move(known));
    if (!pulled) {
      log(fmt::format("pull of agent {} failed: {}", a.id, pulled.error().cause));
      return false;
    }
    switch (pulled->result) {
      case steps::LocalPull::Result::Skipped:
        log(fmt::format("pull of agent {} skipped: another process is working in its worktree", a.id));
        return false;
      case steps::LocalPull::Result::Clash:
        // Once for each head and origin's copy: the next rounds would find the same.
        if (auto clash = claim_pull_clash_log(a.branch)) log(pull_clash_text(a.id, *clash));
        return true;
      case steps::LocalPull::Result::Blocked:
        // A person's checkout or conflicts stay until the person acts: tried once an interval.
        log(fmt::format("pull of agent {} not tried: {}", a.id, pulled->why));
        return true;
      case steps::LocalPull::Result::Moved: changed = true; [[fallthrough]];
      case steps::LocalPull::Result::UpToDate: ahead = pulled->ahead; break;
    }
  }
  // Commits that a skipped round (a commit's, say) left unpushed go out now.
  if (ahead) {
    // A push another machine kept beating has said so in the log, and is the next round's.
    if (auto pushed = steps::push_now(a.branch, a.worktree, remote, 0ms); !pushed) {
      log(fmt::format("pull of agent {} failed: {}", a.id, pushed.error().cause));
      return false;
    }
    changed = true;
  } else if (agent_failure(zib, a.id)) {
    clear_agent_failure(a.id);  // nothing left to push: the refusal holds nothing back any more
  }
  log(fmt::format("pull of agent {} done{}", a.id, changed ? "" : " (up to date)"));
  return true;
}

// With checkpoints on, what the agent wrote is committed first, and goes out with the pull's
// push. A worktree that another process works in is left to it (the next round tries again), and
// unresolved conflicts stay the person's to settle.
void checkpoint_one(const Agent& a, const RoundLog& log) {
  auto made = checkpoint_agent_worktree(a.worktree, a.id, Trigger::Pulse, "", kLocalLimit, 0ms);
  if (!made) {
    log(fmt::format("checkpoint of agent {} not made: {}", a.id, store_failure_text(made.error())));
    return;
  }
  for (const auto& folder : made->not_stored) {
    log(fmt::format("checkpoint of agent {}: {}", a.id, not_stored_line(folder)));
  }
  switch (made->result) {
    case Checkpoint::Result::Made: log(fmt::format("checkpoint of agent {}: {} file(s)", a.id, made->files)); break;
    case Checkpoint::Result::Busy:
      log(fmt::format("checkpoint of agent {} skipped: another process is working in its worktree", a.id));
      break;
    case Checkpoint::Result::Nothing: break;
  }
}

struct Pass {
  std::vector<std::string> pulled;
  bool stop = false;  // sync is not ready, or the fetch failed: no second pass
};

// The agent's remote lock goes, with the push a commit asked for while it was held.
void let_go(Agent& a, const RoundRemote& remote) {
  if (a.talking) steps::hand_over_remote(std::move(*a.talking), a.branch, a.worktree, remote);
  a.talking.reset();
}

void pull_locked(std::vector<Agent>& agents, const Settings& settings, const RoundLog& log, Pass& pass);

// One batch of due agents: their remote locks taken, then one listing (when there are several)
// and one fetch for all, the worktrees still missing made from what it brought, and each agent's
// local steps and push. Each remote lock goes once its agent is done, so that a commit of an
// agent pulled early in a long round is pushed at once, not after the round.
void pull_batch(const std::vector<std::string>& due, const Settings& settings, const RoundLog& log, Pass& pass) {
  std::vector<Agent> agents;
  bool any_missing = false;
  for (const auto& id : due) {
    Agent a{id, agent_branch(id), agent_dir(id), nullptr};
    if (!path_present(a.worktree / ".git")) {
      a.missing = any_missing = true;
    } else if (worktree_fault(a.worktree)) {
      // Mended when git cannot open it (a few file reads tell); a mend fetches nothing.
      if (auto mended = ensure_agent_worktree(id); !mended) {
        log(fmt::format("pull of agent {} failed: {}", id, mended.error().message()));
        continue;
      }
    }
    agents.push_back(std::move(a));
  }
  if (agents.empty()) return;
  // Origin first, for the listing and the fetch: on a fresh home no worktree holds it yet.
  if (!any_missing) {
    wire_origin(agents.front().worktree);
  } else if (auto wired = open_wired_store(); !wired) {
    log(fmt::format("pull of {} agent(s) not tried: {}", agents.size(), store_failure_text(wired.error())));
    pass.stop = true;
    return;
  }

  // One round at a time talks to the remote for an agent; a busy one is left to that round.
  std::erase_if(agents, [&](Agent& a) {
    auto lock = remote_lock(a.branch);
    if (lock.busy()) {
      log(fmt::format("pull of agent {} skipped: another sync of this agent is running", a.id));
      return true;
    }
    a.talking = std::make_unique<StoreLock>(std::move(lock));
    return false;
  });
  pull_locked(agents, settings, log, pass);
  // Those the batch did not get to (its listing or fetch failed) go too.
  for (auto& a : agents) let_go(a, settings.sync.remote_url);
}

// The worktrees the batch lacks, each from origin's copy of its branch when the batch's fetch
// brought one, else from main: no connection of their own, and a machine that joins carries on
// each agent's history. One that cannot be made leaves the batch. The branches made from
// origin's copy.
std::vector<std::string> make_missing(std::vector<Agent>& agents, const std::set<std::string>& fetched,
                                      const RoundRemote& remote, const RoundLog& log) {
  std::vector<std::string> from_origin;
  std::erase_if(agents, [&](Agent& a) {
    if (!a.missing) return false;
    const bool fetched_it = fetched.contains(a.branch);
    if (auto made = open_fetched_agent_worktree(a.id, fetched_it); !made) {
      log(fmt::format("pull of agent {} failed: {}", a.id, store_failure_text(made.error())));
      let_go(a, remote);
      return true;
    }
    if (fetched_it) from_origin.push_back(a.branch);
    a.missing = false;
    return false;
  });
  return from_origin;
}

// A branch just made at origin's copy has met origin there: its fork points, noted in one git
// for all instead of one for each by its pull.
void note_joined(const std::vector<std::string>& branches, std::map<std::string, std::string>& heads) {
  std::vector<std::pair<std::string, std::string>> joined;
  for (const auto& branch : branches) {
    const steps::KnownHeads known = steps::branch_refs_of(heads, branch);
    if (known.origin && known.head == known.origin && !known.synced) joined.emplace_back(branch, *known.origin);
  }
  if (!steps::note_first_synced(joined)) return;  // each pull notes its own
  for (const auto& [branch, origin] : joined) heads[steps::synced_ref(branch)] = origin;
}

// The batch's agents with their remote locks held: checkpoints, the listing and the fetch, the
// missing worktrees, and each agent's pull, after which its lock goes.
void pull_locked(std::vector<Agent>& agents, const Settings& settings, const RoundLog& log, Pass& pass) {
  if (agents.empty()) return;
  const RoundRemote& remote = settings.sync.remote_url;
  if (settings.zib.checkpoints) {
    for (const auto& a : agents) {
      if (!a.missing) checkpoint_one(a, log);
    }
  }

  // One agent needs no listing: a fetch of a branch origin lacks says so.
  std::set<std::string> present;
  if (agents.size() == 1) {
    present.insert(agents.front().branch);
  } else {
    auto listed = remote_branches(agents);
    if (!listed) {
      fetch_failed(listed.error(), log);
      make_missing(agents, {}, remote, log);  // from main: the agents may write meanwhile
      pass.stop = true;
      return;
    }
    present = std::move(*listed);
  }
  if (!present.empty()) {
    if (auto fetched = fetch_branches(present); !fetched) {
      const bool lacks = agents.size() == 1 && remote_lacks_branch(fetched.error());
      if (!lacks) {
        fetch_failed(fetched.error(), log);
        make_missing(agents, {}, remote, log);
        pass.stop = true;
        return;
      }
      present.clear();
    }
  }
  if (settings.zib.background_fetch.consecutive_failures > 0 && pass.pulled.empty()) {
    record_background_fetch(std::nullopt);
  }
  const auto joined = make_missing(agents, present, remote, log);

  auto heads = branch_heads(agents);
  note_joined(joined, heads);
  for (auto& a : agents) {
    if (pull_one(a, present.contains(a.branch), heads, remote, settings.zib, log)) pass.pulled.push_back(a.id);
    let_go(a, remote);
  }
}

// One pass over `ids`: those due are pulled with one listing (when there are several) and one
// fetch.
Pass pull_due(const std::vector<std::string>& ids, const RoundLog& log, bool only_due = true) {
  Pass pass;
  const Settings settings = load_settings();
  const std::string now = now_text();
  if (!background_sync_ready(settings, now)) {
    const BackgroundFetch& fetches = settings.zib.background_fetch;
    if (settings.sync.state == SyncState::Enabled && in_backoff(fetches, now)) {
      log(fmt::format("pull not tried: background fetches back off after {} failure(s) until {}",
                      fetches.consecutive_failures, *fetches.next_retry_after_ts));
    }
    pass.stop = true;
    return pass;
  }
  std::vector<std::string> due = only_due ? due_agents(settings.zib, ids, now) : ids;
  // An agent whose branch the remote refused waits out its own back-off; the others go on. Its
  // failure was logged when it came.
  std::erase_if(due, [&](const std::string& id) { return agent_in_backoff(settings.zib, id, now); });
  if (due.empty()) return pass;

  // Every due agent, a batch at a time: one listing and one fetch each.
  for (std::size_t from = 0; from < due.size() && !pass.stop; from += kRoundBatch) {
    const std::vector<std::string> batch(
        due.begin() + static_cast<std::ptrdiff_t>(from),
        due.begin() + static_cast<std::ptrdiff_t>(std::min(due.size(), from + kRoundBatch)));
    pull_batch(batch, settings, log, pass);
  }
  if (!due.empty()) log(fmt::format("round pulled {} of {} due agent(s)", pass.pulled.size(), due.size()));
  return pass;
}

// Notes when the agents were pulled and drops notes that no longer keep anyone waiting.
void note_pulled(ZibSettings& z, const std::vector<std::string>& pulled, const std::string& now) {
  for (const auto& id : pulled) z.last_pulled[id] = now;
  std::erase_if(z.last_pulled,
                [&](const auto& entry) { return !(now < add_seconds(entry.second, z.pull_interval_s)); });
}

}  // namespace

void run_background_round(const std::function<std::vector<std::string>()>& live_agents, const RoundLog& log) {
  // The prompt that started this round holds the lock until it has started it.
  std::optional<StoreLock> round(background_round_lock(kRoundHandOverWait));
  if (round->busy()) {
    round.reset();
    if (!mark_round_wanted()) return;
    round.emplace(background_round_lock());
    if (round->busy()) {
      log("another background round is running; it passes once more");
      return;
    }
  }
  std::error_code ignored;
  fs::remove(round_starting_note(), ignored);  // on its way no more: prompts may start the next one
  // The first pass waits a moment for the rest of a burst of prompts: those that come now find
  // the pass not begun and ask nothing, and the pass reads the live agents after them.
  std::this_thread::sleep_for(kRoundGatherWindow);
  // From here until this round has ended, prompts mark the passes they want. The pass lock is
  // free but for a prompt's probe, or a round that has let go of the round lock and is ending.
  std::optional<StoreLock> pass_lock;
  for (int pass = 1;; ++pass) {
    if (!pass_lock || pass_lock->busy()) pass_lock.emplace(round_pass_lock(kRoundHandOverWait));
    const bool held_elsewhere = pass_lock->busy();
    // This pass reads the live agents after every prompt that marked one so far.
    take_round_wanted();
    const Pass done = pull_due(live_agents(), log);
    // Held elsewhere, the pass lock still makes prompts mark the passes they want; but if it was
    // let go during this pass, a prompt that came then marked nothing: one more pass for it.
    bool unseen_prompts = false;
    if (held_elsewhere) {
      pass_lock.emplace(round_pass_lock());
      unseen_prompts = pass_lock->status() == StoreLock::Status::Held;
    }
    const bool more_allowed = !done.stop && pass < kMaxRoundPasses;
    const bool again = more_allowed && (unseen_prompts || round_wanted());
    const std::string now = now_text();
    if (!update_zib_settings([&](ZibSettings& z) { note_pulled(z, done.pulled, now); })) return;
    if (again) continue;
    round.reset();
    // A prompt that marked after the look above may have found the round still held, and left
    // the pass to it: look once more now that the round is free. A prompt or round that holds
    // the lock now took it after that mark and passes after it; otherwise this round goes on.
    if (!more_allowed || !round_wanted()) return;
    round.emplace(background_round_lock());
    if (round->busy()) return;
  }
}

void run_agent_round(const std::string& id, const RoundLog& log) {
  if (!is_valid_id(id)) return;
  const Pass done = pull_due({id}, log);
  if (done.pulled.empty()) return;
  const std::string now = now_text();
  (void)update_zib_settings([&](ZibSettings& z) { note_pulled(z, done.pulled, now); });
}

void run_session_pull(const std::string& id, const RoundLog& log) {
  if (!is_valid_id(id)) return;
  const Pass done = pull_due({id}, log, /*only_due=*/false);
  if (done.pulled.empty()) return;
  const std::string now = now_text();
  (void)update_zib_settings([&](ZibSettings& z) { note_pulled(z, done.pulled, now); });
}

void serve_background_round(const std::optional<std::string>& agent, const RoundLog& log) {
  // A round runs beside the person's work and the hooks of the next prompts: it gives way.
  platform::lower_own_priority();
  set_background_git(true);
  if (agent) {
    if (is_valid_id(*agent)) run_agent_round(*agent, log);
  } else {
    // The host's own list, and the agents of the sessions zib's hooks saw start (the files of
    // sessions that ended without a word are removed on the way).
    run_background_round([] { return live_agent_ids(true); }, log);
  }
}

}  // namespace dwx
