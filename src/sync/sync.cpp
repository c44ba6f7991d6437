// Remote wiring, pull and push.
#include "sync_steps.h"
#include "dwx/sync.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "advance.h"
#include "fork_point.h"
#include "dwx/clash.h"
#include "dwx/dropped.h"
#include "dwx/error.h"
#include "dwx/git_failure.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/recovery.h"
#include "dwx/store_files.h"
#include "dwx/sync_gate.h"
#include "dwx/remote.h"
#include "dwx/text.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steps::RoundRemote;

namespace {

constexpr auto kBookkeepingLimit = 5s;
constexpr auto kTransferLimit = 30s;

GitCommand in_worktree(const fs::path& worktree, std::initializer_list<std::string> args) {
  auto command = GitCommand::in(worktree);
  command.args(args);
  return command;
}

GitOutcome fetch_branch(const std::string& branch, const fs::path& worktree) {
  return steps::fetch_reading_worktrees(in_worktree(worktree, {"fetch", "origin", branch}), kTransferLimit);
}

}  // namespace

namespace steps {

namespace {

std::string step_words(SyncStep step) {
  switch (step) {
    case SyncStep::Open: return "open the agent's worktree";
    case SyncStep::Fetch: return "fetch";
    case SyncStep::Rebase: return "bring the worktree to origin's work";
    case SyncStep::Push: return "push";
    case SyncStep::Clash: return "move the worktree";
    case SyncStep::Worktree: return std::string(kLookAtWorktreeStep);
  }
  return "sync";
}

}  // namespace

Failure step_error(SyncStep step, const GitRunError& error) { return git_failure(error, step_words(step)); }

Failure found_error(SyncStep step, Failure::Kind kind, std::string why) {
  return Failure{kind, std::move(why), step_words(step), {}};
}

Failure clash_error(const PullClash& clash) {
  Failure e = found_error(SyncStep::Clash, Failure::Kind::Clash, "origin changed files that hold uncommitted work");
  e.about = clash.paths;
  return e;
}

GitOutcome fetch_reading_worktrees(const GitCommand& fetch, std::chrono::nanoseconds limit,
                                   const std::optional<std::string>& input) {
  auto reading = worktrees_lock(platform::FileLock::Mode::Shared, kFetchWait);
  if (reading.busy()) return std::unexpected(GitRunError::non_zero("worktrees were being added for too long"));
  return run_git(fetch, input, limit);
}

std::vector<std::string> branch_ref_patterns(const std::string& branch) {
  // A pattern matches a ref whole, or up to a slash: the last one takes in every kept ref.
  return {"refs/heads/" + branch, "refs/remotes/origin/" + branch, synced_ref(branch),
          std::string(kDroppedRefsPrefix) + branch};
}

KnownHeads branch_refs_of(const std::map<std::string, std::string>& listed, const std::string& branch) {
  KnownHeads refs;
  const auto at = [&](const std::string& name) {
    const auto it = listed.find(name);
    return it == listed.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  refs.head = at("refs/heads/" + branch);
  refs.origin = at("refs/remotes/origin/" + branch);
  refs.synced = at(synced_ref(branch));
  const std::string folder = dropped_folder(branch);
  for (auto it = listed.lower_bound(folder); it != listed.end() && it->first.starts_with(folder); ++it) {
    refs.dropped.emplace_back(it->first, it->second);
  }
  return refs;
}

void say(LocalPull& pull, std::string line) {
  append_to_sync_log(line);
  pull.said.push_back(std::move(line));
}

namespace {

// The branch's head, origin's copy of it, its fork point and its kept dropped commits, as refs
// of the seed: one git.
KnownHeads read_heads(const std::string& branch) {
  std::vector<std::string> args{"--format=%(refname) %(objectname)"};
  for (auto& pattern : branch_ref_patterns(branch)) args.push_back(std::move(pattern));
  auto refs =
      run_git(GitCommand::in_seed(seed_repo_dir()).run("for-each-ref").args(args), std::nullopt, kBookkeepingLimit);
  if (!refs) return {};
  std::map<std::string, std::string> listed;
  std::istringstream lines(*refs);
  for (std::string name, id; lines >> name >> id;) listed.emplace(std::move(name), std::move(id));
  return branch_refs_of(listed, branch);
}

LocalPull pulled(LocalPull::Result result, bool ahead, const std::string& branch, const RoundRemote& remote) {
  clear_pull_clash(branch);
  record_round_outcome(GitOutcome(std::string()), Contact::LocalOnly, remote);
  LocalPull done;
  done.result = result;
  done.ahead = ahead;
  return done;
}

// Once the worktree holds the replay's head: what it kept of either side, where a person looks.
void say_what_the_replay_kept(LocalPull& pull, const std::string& branch, const Replay& replay) {
  for (const auto& c : replay.copies) {
    say(pull, fmt::format("pull of {}: {} was changed here and on origin; origin's version is kept beside it as {}",
                          branch, c.path, c.copy));
  }
  for (const auto& path : replay.kept_over_deletion) {
    say(pull, fmt::format("pull of {}: origin deleted {}, which this machine had changed; this machine's version stays",
                          branch, path));
  }
}

// How many times a pull works out the new head again when a commit of the agent moved the branch
// while it worked: after that, the next round.
constexpr int kMostAttempts = 3;

}  // namespace

Outcome<LocalPull> pull_locally(const std::string& branch, const fs::path& worktree, const RoundRemote& remote,
                                std::chrono::milliseconds lock_wait, KnownHeads heads) {
  // A replay that a killed round left behind: its branch's remote lock is ours now. One look at
  // the file system when there is none.
  remove_scratch_worktree(branch);
  // An agent removed while its pull fetched: nothing is left to pull into, and that is said,
  // not taken for another sync at work or for a pull that found nothing new.
  const auto removed = [&] {
    if (path_present(worktree / ".git")) return std::optional<LocalPull>();
    LocalPull gone;
    gone.result = LocalPull::Result::Blocked;
    gone.why = "its worktree was removed while the pull ran";
    return std::optional<LocalPull>(std::move(gone));
  };
  for (int attempt = 1; attempt <= kMostAttempts; ++attempt) {
    if (auto gone = removed()) return *gone;
    if (attempt > 1 || !heads.head || !heads.origin) heads = read_heads(branch);
    if (!heads.head) {
      return std::unexpected(
          found_error(SyncStep::Rebase, Failure::Kind::Refused, "the branch " + branch + " cannot be read"));
    }
    // A branch origin does not have (deleted there, or never pushed) is no rewrite: it is pushed.
    if (!heads.origin) return pulled(LocalPull::Result::UpToDate, ahead_of_origin(branch, worktree), branch, remote);
    if (attempt == 1) prune_dropped(heads.dropped, now_text());
    const std::string head = *heads.head, origin = *heads.origin;

    // Origin rewritten since the branch last met it: the commits the fork point reaches that
    // origin lacks were taken out on purpose, and only the branch's own commits since the fork
    // point go onto origin's work. No git runs while origin is still where the branch met it.
    std::string upstream = origin;
    std::uint32_t dropped = 0;
    if (heads.synced && *heads.synced != origin) {
      auto lost = commits_dropped(*heads.synced, origin);
      if (!lost) return std::unexpected(step_error(SyncStep::Rebase, lost.error()));
      if (*lost > 0) {
        dropped = *lost;
        upstream = *heads.synced;
      }
    }

    bool replay_wanted = false;
    if (dropped == 0) {
      // Nothing new from origin: no git command in the worktree at all.
      const auto up_to_date = [&](bool ahead) {
        note_synced(branch, heads.synced, origin);
        return pulled(LocalPull::Result::UpToDate, ahead, branch, remote);
      };
      if (head == origin) return up_to_date(false);
      auto stand = standing(head, origin);
      if (!stand) return std::unexpected(step_error(SyncStep::Rebase, stand.error()));
      if (stand->behind == 0) return up_to_date(stand->ahead > 0);
      replay_wanted = stand->ahead > 0;
    } else {
      auto own = commits_since(upstream, head);
      if (!own) return std::unexpected(step_error(SyncStep::Rebase, own.error()));
      replay_wanted = *own > 0;
    }

    // The new head, worked out away from the agent's worktree and index.
    Replay replay{origin, {}, {}};
    if (replay_wanted) {
      auto replayed = replay_onto(branch, head, origin, upstream, worktree);
      if (!replayed) {
        record_round_outcome(std::unexpected(replayed.error()), Contact::LocalOnly, remote);
        return std::unexpected(step_error(SyncStep::Rebase, replayed.error()));
      }
      replay = std::move(*replayed);
    }
    const std::string& next = replay.head;

    auto lock = agent_lock(branch, lock_wait);
    if (auto gone = removed()) return *gone;
    if (lock.busy()) {
      LocalPull skipped;
      skipped.result = LocalPull::Result::Skipped;
      return skipped;
    }
    // A rebase left by an earlier version, or by a person, is undone first (git keeps the
    // agent's newer files); what the worktree then holds is looked at afresh.
    recover_interrupted_rebase(worktree);
    auto moved = move_worktree(branch, worktree, head, next);
    if (!moved) return std::unexpected(step_error(SyncStep::Rebase, moved.error()));
    switch (moved->result) {
      case Move::Result::Moved: {
        LocalPull done = pulled(LocalPull::Result::Moved, next != origin, branch, remote);
        say_what_the_replay_kept(done, branch, replay);
        if (dropped > 0) {
          // Kept before the fork point moves on: a pull cut off in between finds the rewrite
          // again, and the ref that keeps them.
          auto kept = keep_dropped(branch, upstream, heads.dropped);
          if (!kept) return std::unexpected(step_error(SyncStep::Rebase, kept.error()));
          say(done, fmt::format("origin dropped {} commit(s) of {} that this machine had; kept here as {}", dropped,
                                branch, *kept));
        }
        note_synced(branch, heads.synced, origin);
        return done;
      }
      case Move::Result::HeadMoved: continue;
      case Move::Result::Clash: {
        LocalPull clash;
        clash.result = LocalPull::Result::Clash;
        clash.paths = moved->paths;
        (void)note_pull_clash(branch, {head, origin, moved->paths, now_text()});
        return clash;
      }
      case Move::Result::NotOnBranch:
      case Move::Result::Conflicts: {
        LocalPull blocked;
        blocked.result = LocalPull::Result::Blocked;
        blocked.why = moved->result == Move::Result::NotOnBranch
                          ? fmt::format("its worktree is not on its branch {}", branch)
                          : "its worktree holds unresolved conflicts; resolve and commit them first";
        return blocked;
      }
    }
  }
  LocalPull later;
  later.result = LocalPull::Result::Skipped;
  return later;
}

void origin_branch_gone(const std::string& branch) { clear_pull_clash(branch); }

namespace {

// The push's condition on origin's branch: only while it is still where this branch last met it
// (`refs/dwx/synced/<branch>`). A person's force-push, or a branch deleted there, since the last
// fetch must not be undone by a push that git would take for a fast-forward: the push is then
// refused as a lost race, and the pull that follows honours the rewrite. Only a branch that
// holds its fork point pushes so, which keeps every such push a fast-forward of it; nothing when
// the branch has none (never pushed, or origin's copy gone). `head_on_synced` says the caller
// knows it holds it, and git is not asked.
std::optional<std::string> push_lease(const std::string& branch, const KnownHeads& heads, bool head_on_synced) {
  if (!heads.synced || !heads.head) return std::nullopt;
  if (!head_on_synced && *heads.synced != *heads.head &&
      !run_git(GitCommand::in_seed(seed_repo_dir()).run("merge-base", {"--is-ancestor", *heads.synced, *heads.head}),
               std::nullopt, kBookkeepingLimit)) {
    return std::nullopt;
  }
  return fmt::format("--force-with-lease=refs/heads/{}:{}", branch, *heads.synced);
}

// The remote's refusal of one branch in a person's words: git's word for it, and what the
// remote said of it (gitolite names the rule, a hook its reason).
std::string refusal_text(const std::string& branch, const std::string& why, const GitRunError& error) {
  constexpr std::size_t kMostRemoteLines = 3;
  std::string said;
  std::size_t lines = 0;
  for (const auto line : split(error.stderr_text, '\n')) {
    if (!line.starts_with("remote: ")) continue;
    const std::string text = trim(line.substr(8));
    if (text.empty() || lines == kMostRemoteLines) continue;
    said += (lines++ ? "; " : "") + text;
  }
  return fmt::format("the remote refused {} ({}){}", branch, why, said.empty() ? "" : ": " + said);
}

// One push; a push another machine's push (or a person's rewrite) beat is told apart, and not
// recorded, and so is a refusal of this branch alone, which is the agent's, not the remote's.
// What origin holds after it (git moved origin's fetched copy) is the branch's fork point.
Outcome<Pushed> push_once(const std::string& branch, const fs::path& worktree, const RoundRemote& remote,
                          const std::optional<std::string>& lease) {
  // Porcelain: each ref's status on a line of its own, in words that do not change.
  auto command = GitCommand::in(worktree).run("push", {"--porcelain"});
  if (lease) command.arg(*lease);
  command.arg("origin").arg(branch);
  auto pushed = run_git(command, std::nullopt, kTransferLimit);
  const auto agent = agent_of_branch(branch);
  if (!pushed) {
    if (lost_push_race(pushed.error(), branch)) return Pushed::Left;
    if (const auto why = branch_refused(pushed.error(), branch)) {
      const std::string text = redact_remote(refusal_text(branch, *why, pushed.error()));
      if (agent) record_agent_refusal(*agent, text, remote);
      return std::unexpected(found_error(SyncStep::Push, Failure::Kind::Refused, text));
    }
  }
  record_round_outcome(pushed, Contact::Remote, remote);
  if (!pushed) return std::unexpected(step_error(SyncStep::Push, pushed.error()));
  if (agent) clear_agent_failure(*agent);
  // git moved its copy of origin's branch with the push: the files say it without a git.
  const fs::path seed = seed_repo_dir();
  if (auto origin = ref_from_files(seed, "refs/remotes/origin/" + branch)) {
    note_synced(branch, ref_from_files(seed, synced_ref(branch)), *origin);
  } else if (const KnownHeads heads = read_heads(branch); heads.origin) {
    note_synced(branch, heads.synced, *heads.origin);
  }
  return Pushed::Done;
}

// Whether origin's fetched copy was rewritten since the branch last met it: a push now would
// bring back what was taken out. A pull honours the rewrite first.
bool rewrite_unpulled(const KnownHeads& heads) {
  if (!heads.synced || !heads.origin || *heads.synced == *heads.origin) return false;
  const auto lost = commits_dropped(*heads.synced, *heads.origin);
  return lost && *lost > 0;
}

}  // namespace

Outcome<Pushed> push_now(const std::string& branch, const fs::path& worktree, const RoundRemote& remote,
                         std::chrono::milliseconds lock_wait) {
  // Behind origin with a clash, the push would only be refused as no fast-forward, and counted.
  // A record stands only while origin's copy is the one it could not be brought to: once origin
  // moved on (or a pull fetched nothing since), the next pull decides afresh.
  if (auto clash = read_pull_clash(branch)) {
    const KnownHeads heads = read_heads(branch);
    if (heads.origin == clash->origin) return std::unexpected(clash_error(*clash));
    clear_pull_clash(branch);
    // Still behind origin's new copy, the push would only be refused and counted.
    if (heads.head && heads.origin) {
      if (auto stand = standing(*heads.head, *heads.origin); stand && stand->behind > 0) {
        return std::unexpected(found_error(SyncStep::Push, Failure::Kind::Refused,
                                           "origin has work this side lacks; the next pull brings it"));
      }
    }
  }
  return push_from(branch, worktree, remote, lock_wait, read_heads(branch));
}

Outcome<Pushed> push_from(const std::string& branch, const fs::path& worktree, const RoundRemote& remote,
                          std::chrono::milliseconds lock_wait, const KnownHeads& heads, bool head_on_synced) {
  if (rewrite_unpulled(heads)) {
    return std::unexpected(found_error(SyncStep::Push, Failure::Kind::Refused,
                                       "origin was rewritten since this machine last synced; the next pull honours "
                                       "it, and keeps what origin dropped"));
  }
  auto pushed = push_once(branch, worktree, remote, push_lease(branch, heads, head_on_synced));
  if (!pushed || *pushed == Pushed::Done) return pushed;
  // Another machine pushed first: its work is fetched and the branch replayed onto it, as a
  // pull does, then pushed again. However it ends, the sync log says so once.
  const char* told = nullptr;
  for (int tries = 1; pushed && *pushed == Pushed::Left; ++tries) {
    if (tries == kPushRaceTries) {
      told = "pushed first every time; the next round pushes";
      break;
    }
    if (auto fetched = fetch_branch(branch, worktree); !fetched) {
      // Origin's branch is gone (the push's condition named a copy that is no more): no rewrite,
      // and the push makes it again, as a pull does.
      if (!remote_lacks_branch(fetched.error())) return std::unexpected(step_error(SyncStep::Fetch, fetched.error()));
      origin_branch_gone(branch);
      pushed = push_once(branch, worktree, remote, std::nullopt);
      told = "had changed origin's branch; it was gone, and the push made it again";
      break;
    }
    auto local = pull_locally(branch, worktree, remote, lock_wait);
    if (!local) return std::unexpected(local.error());
    if (local->result == LocalPull::Result::Clash) return std::unexpected(clash_error({{}, {}, local->paths, {}}));
    if (local->result == LocalPull::Result::Blocked) {
      return std::unexpected(found_error(SyncStep::Worktree, Failure::Kind::Refused, local->why));
    }
    if (local->result == LocalPull::Result::Skipped) {
      // Another process works in the worktree: whatever it commits has a round of its own.
      told = "had pushed first; another process works in the worktree, so the next round pushes";
      break;
    }
    if (!local->ahead) {  // origin holds it all now
      pushed = Pushed::Done;
      told = "had pushed first; its work was pulled";
      break;
    }
    pushed = push_once(branch, worktree, remote, push_lease(branch, read_heads(branch), false));
    told = "had pushed first; its work was pulled and the push made";
  }
  if (pushed && told) append_to_sync_log(fmt::format("push of {}: another machine {}", branch, told));
  return pushed;
}

std::optional<StoreLock> remote_lock_for_commit(const std::string& branch) {
  StoreLock first = remote_lock(branch);
  if (!first.busy()) return std::optional<StoreLock>(std::move(first));
  const fs::path note = push_wanted_note(branch);
  if (!std::ofstream(note, std::ios::binary)) return std::nullopt;  // its presence is the note
  StoreLock again = remote_lock(branch);
  if (again.busy()) return std::nullopt;
  std::error_code ignored;
  fs::remove(note, ignored);
  return std::optional<StoreLock>(std::move(again));
}

void hand_over_remote(StoreLock held, const std::string& branch, const fs::path& worktree, const RoundRemote& remote) {
  { StoreLock released(std::move(held)); }
  const fs::path note = push_wanted_note(branch);
  std::error_code ec;
  while (fs::exists(note, ec)) {
    StoreLock again = remote_lock(branch);
    if (again.busy()) return;  // its holder reads the note before it lets go
    // A note that cannot be removed (a folder in its place) is pushed for once, not for ever.
    const bool removed = fs::remove(note, ec) && !ec;
    if (ahead_of_origin(branch, worktree)) (void)push_now(branch, worktree, remote, 0ms);
    if (!removed) return;
  }
}

// Whether the branch holds commits that origin's copy lacks, after a successful rebase onto it
// (so a different commit means ahead). A branch origin has never had (no remote-tracking ref)
// is ahead once it holds anything beyond main.
bool ahead_of_origin(const std::string& branch, const fs::path& worktree) {
  const KnownHeads heads = read_heads(branch);
  if (!heads.head) return false;
  if (heads.origin) return *heads.head != *heads.origin;
  auto beyond = run_git(in_worktree(worktree, {"rev-list", "--count", "main..refs/heads/" + branch}), std::nullopt,
                        kBookkeepingLimit);
  return beyond && *beyond != "0";
}

}  // namespace steps

namespace {
using namespace steps;

bool has_tracking_ref(const std::string& branch, const fs::path& worktree) {
  return run_git(in_worktree(worktree, {"rev-parse", "-q", "--verify", "refs/remotes/origin/" + branch}), std::nullopt,
                 kBookkeepingLimit)
      .has_value();
}

// A pull's local steps as the round's outcome; a branch ahead of origin's copy is pushed.
Outcome<SyncRound> finish_pull(const Outcome<LocalPull>& local, const std::string& branch, const fs::path& worktree,
                               const RoundRemote& remote, std::vector<std::string>* said = nullptr) {
  if (!local) return std::unexpected(local.error());
  if (said) said->insert(said->end(), local->said.begin(), local->said.end());
  switch (local->result) {
    case LocalPull::Result::Skipped: return SyncRound::Skipped;
    case LocalPull::Result::Clash: return std::unexpected(clash_error({{}, {}, local->paths, {}}));
    case LocalPull::Result::Blocked:
      return std::unexpected(found_error(SyncStep::Worktree, Failure::Kind::Refused, local->why));
    case LocalPull::Result::UpToDate:
    case LocalPull::Result::Moved: break;
  }
  // Commits that a skipped round (a commit's, say) left unpushed go out with this one.
  if (local->ahead) {
    auto pushed = push_now(branch, worktree, remote);
    if (!pushed) return std::unexpected(pushed.error());
    if (*pushed == Pushed::Left) return SyncRound::PushLeft;
  } else if (const auto agent = agent_of_branch(branch)) {
    // Nothing left to push: a refusal recorded for the branch holds nothing back any more.
    clear_agent_failure(*agent);
  }
  return SyncRound::Done;
}

// One pull round. The remote lock keeps two rounds of one agent from talking to the remote at
// once; the agent's lock is held for the local steps only, never across the network, so a
// payload commit never waits for a fetch or a push.
Outcome<SyncRound> pull_round_held(const std::string& branch, const fs::path& worktree, std::vector<std::string>* said,
                                   const RoundRemote& remote_url) {
  auto fetched = fetch_branch(branch, worktree);
  if (!fetched) {
    // A branch the remote has never had cannot be fetched: it is pushed instead once it holds
    // something, and until then there is nothing to do either way.
    const bool remote_lacks_it = remote_lacks_branch(fetched.error());
    if (remote_lacks_it) origin_branch_gone(branch);
    if ((remote_lacks_it || !has_tracking_ref(branch, worktree)) && ahead_of_origin(branch, worktree)) {
      auto pushed = push_now(branch, worktree, remote_url);
      if (!pushed) return std::unexpected(pushed.error());
      return *pushed == Pushed::Left ? SyncRound::PushLeft : SyncRound::Done;
    }
    if (remote_lacks_it) return SyncRound::Done;
    if (!path_present(worktree / ".git")) {
      return std::unexpected(
          found_error(SyncStep::Worktree, Failure::Kind::Missing, "its worktree was removed while the pull ran"));
    }
    return std::unexpected(step_error(SyncStep::Fetch, fetched.error()));
  }
  // Asked for now: another process's local steps in the worktree (a commit, a removal) are
  // waited out, as a commit's own round does, and what they leave is what the pull sees.
  return finish_pull(pull_locally(branch, worktree, remote_url, kAgentLockWait), branch, worktree, remote_url, said);
}

Outcome<SyncRound> pull_round(const std::string& branch, const fs::path& worktree, std::vector<std::string>* said) {
  const RoundRemote remote_url = load_sync_settings().remote_url;
  std::optional<StoreLock> remote(remote_lock(branch));
  if (remote->busy()) return SyncRound::Skipped;
  auto round = pull_round_held(branch, worktree, said, remote_url);
  hand_over_remote(std::move(*remote), branch, worktree, remote_url);
  return round;
}

}  // namespace

Outcome<void> set_store_remote(const std::string& remote) {
  const fs::path seed = seed_repo_path();
  if (!path_present(seed / "HEAD")) return {};
  // --git-dir, not -C: a seed that is not a repository must never let git go looking upwards
  // and change whatever repository encloses the home.
  bool has_origin = false;
  if (auto listed = run_git(GitCommand::on_git_dir(seed).run("remote"), std::nullopt, 5s)) {
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) has_origin = has_origin || trim(line) == "origin";
  }
  // "--" ends the options, so no address can be read as one.
  auto changed =
      run_git(GitCommand::on_git_dir(seed).run("remote", {has_origin ? "set-url" : "add"}).operands({"origin", remote}),
              std::nullopt, 5s);
  if (!changed) return std::unexpected(git_failure(changed.error(), "point the store's origin at the remote"));
  return {};
}

Outcome<void> remote_answers(const std::string& remote, std::chrono::seconds limit) {
  // "--" ends the options: an address can never be read as one.
  auto listed = run_git(GitCommand::anywhere().run("ls-remote").operands({remote}), std::nullopt, limit);
  if (!listed) {
    Failure f = git_failure(listed.error(), "ask the remote");
    f.cause = git_failure_text(listed.error(), limit);
    return std::unexpected(std::move(f));
  }
  return {};
}

Outcome<void> remote_takes_pushes(const std::string& remote, std::chrono::seconds limit) {
  // A push needs a repository to push from: an empty one of its own, so that nothing of the
  // store's (not yet made, perhaps) is read. The push writes nothing: a dry run of deleting a
  // branch no agent can have still asks the remote for its push service, which a remote that
  // takes no pushes refuses.
  std::optional<platform::TempDir> scratch;
  try {
    scratch.emplace("dwx-push-check-");
  } catch (const fs::filesystem_error& e) {
    return std::unexpected(io_failure("make a folder to try a push from", e.code()));
  }
  const fs::path git_dir = scratch->path() / "empty.git";
  auto made = run_git(GitCommand::anywhere().run("init", {"--bare", "-q"}).operands({path_text(git_dir)}), std::nullopt,
                      kBookkeepingLimit);
  if (!made) return std::unexpected(git_failure(made.error(), "make a repository to try a push from"));
  auto tried = run_git(
      GitCommand::on_git_dir(git_dir).run("push", {"--dry-run"}).operands({remote, ":refs/heads/dwx-push-check"}),
      std::nullopt, limit);
  if (!tried) {
    Failure f = git_failure(tried.error(), "try a push to the remote");
    f.cause = git_failure_text(tried.error(), limit);
    return std::unexpected(std::move(f));
  }
  return {};
}

namespace {

// Whether the seed's own configuration file names origin, as git writes the section: one read,
// no git, on every opening of an agent's worktree. Any other form is left to git to list.
bool seed_config_names_origin() {
  auto text = platform::read_regular_file(seed_repo_path() / "config", kMaxOutsideFileBytes);
  if (!text) return false;
  for (const auto line : split(*text, '\n')) {
    if (trim(line) == "[remote \"origin\"]") return true;
  }
  return false;
}

}  // namespace

void wire_origin(const fs::path& worktree) {
  const SyncSettings s = load_sync_settings();
  if (s.state != SyncState::Enabled || !s.remote_url) return;
  if (seed_config_names_origin()) return;
  if (auto listed = run_git(in_worktree(worktree, {"remote"}), std::nullopt, kBookkeepingLimit)) {
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      if (trim(line) == "origin") return;
    }
  }
  // "--" ends the options: an address from the settings can never be read as one.
  (void)run_git(GitCommand::in(worktree).run("remote", {"add"}).operands({"origin", *s.remote_url}), std::nullopt,
                kBookkeepingLimit);
}

namespace {

// When a round that left the branch unpushed tries again, from the records the failure left:
// the agent's back-off, the store's, or the next round.
std::string next_try(std::string_view id) {
  const Settings settings = load_settings();
  const std::string now = now_text();
  if (settings.sync.state == SyncState::Failing) return "once the remote is set right and sync enabled again";
  if (const AgentFailure* f = agent_failure(settings.zib, id); f && agent_in_backoff(settings.zib, id, now)) {
    return *f->next_retry_after_ts;
  }
  if (in_backoff(settings.sync, now)) return *settings.sync.next_retry_after_ts;
  return "with the next round";
}

std::optional<NotPushed> not_pushed(const std::string& branch, const Outcome<SyncRound>& round) {
  if (round && *round != SyncRound::PushLeft) return std::nullopt;
  const std::string id = agent_of_branch(branch).value_or(branch);
  std::string why = round ? "another machine kept pushing first" : one_line(round.error().message());
  if (!round && !round.error().about.empty()) {
    std::string paths;
    for (const auto& path : round.error().about) paths += (paths.empty() ? "" : ", ") + path;
    why += " (" + paths + ")";
  }
  NotPushed note{std::move(why), next_try(id)};
  // Where a person looks later, as the background rounds' failures are. A race lost every time
  // is no failure, and the push has said so in the log already.
  if (!round) {
    append_to_sync_log(
        fmt::format("push of agent {} after its commit failed: {} (next try {})", id, note.why, note.next_try));
  }
  return note;
}

// What a push reads of the branch (its head, origin's copy, its fork point) from the ref files,
// when they hold all three: the common case of a branch pushed before, without a git. Nothing
// when one is missing or not plain, and the caller asks git, which tells a ref that is not
// there from one that files alone cannot read.
std::optional<KnownHeads> push_heads_from_files(const std::string& branch) {
  const fs::path seed = seed_repo_dir();
  KnownHeads heads;
  heads.head = ref_from_files(seed, "refs/heads/" + branch);
  heads.origin = ref_from_files(seed, "refs/remotes/origin/" + branch);
  heads.synced = ref_from_files(seed, synced_ref(branch));
  if (!heads.head || !heads.origin || !heads.synced) return std::nullopt;
  return heads;
}

// The commit's round, with the branch's remote lock held.
std::optional<NotPushed> commit_round(const std::string& branch, const fs::path& worktree,
                                      const RoundRemote& remote_url, const std::optional<CommitOnTop>& made_on) {
  // Push first: each agent has a branch of its own, so the push almost always goes through, with
  // one connection. One that another machine beat fetches, replays and pushes again. Only a clash
  // on record (the commit may be what clears it) or a rewrite of origin not yet honoured (a push
  // now would be refused as one) pulls first.
  auto from_files = push_heads_from_files(branch);
  if (const KnownHeads heads = from_files ? std::move(*from_files) : read_heads(branch);
      !read_pull_clash(branch) && !rewrite_unpulled(heads)) {
    // The commit, still the head, made on the fork point: the push's condition holds as it is.
    const bool on_synced = made_on && heads.head == made_on->head && heads.synced == made_on->parent;
    auto pushed = push_from(branch, worktree, remote_url, kAgentLockWait, heads, on_synced);
    if (!pushed) return not_pushed(branch, std::unexpected(pushed.error()));
    return not_pushed(branch, *pushed == Pushed::Left ? SyncRound::PushLeft : SyncRound::Done);
  }
  auto fetched = fetch_branch(branch, worktree);
  if (fetched) {
    // The commit's own round waits out another process's local steps (short), unlike a
    // background round, which would skip: skipping here would leave the commit unpushed.
    auto local = pull_locally(branch, worktree, remote_url, kAgentLockWait);
    if (local && local->result != LocalPull::Result::Skipped && local->result != LocalPull::Result::Blocked) {
      return not_pushed(branch, finish_pull(local, branch, worktree, remote_url));
    }
  }
  if (!fetched && remote_lacks_branch(fetched.error())) origin_branch_gone(branch);
  // Also after a failed pull: a branch new to the remote is created by its first push.
  auto pushed = push_now(branch, worktree, remote_url);
  if (!pushed) return not_pushed(branch, std::unexpected(pushed.error()));
  return not_pushed(branch, *pushed == Pushed::Left ? SyncRound::PushLeft : SyncRound::Done);
}

}  // namespace

std::optional<NotPushed> post_commit_sync(const std::string& branch, const fs::path& worktree,
                                          const std::optional<CommitOnTop>& made_on) {
  const Settings settings = load_settings();
  const std::string now = now_text();
  const SyncGate gate = sync_gate(settings.sync, now);
  // Sync switched off is the person's choice: nothing to say.
  if (gate == SyncGate::Off) return std::nullopt;
  if (gate == SyncGate::Failing) {
    return NotPushed{shut_gate_failure(settings.sync, gate)->cause,
                     "once the remote is set right and sync enabled again"};
  }
  if (gate == SyncGate::BackingOff) {
    const SyncSettings& s = settings.sync;
    return NotPushed{
        fmt::format(
            "sync backs off after {} failure(s) in a row ({})", s.consecutive_failures,
            one_line(redact_remote(reason_text_for_people(s.last_failure_reason.value_or("no reason recorded"))))),
        s.next_retry_after_ts.value_or("")};
  }
  const auto agent = agent_of_branch(branch);
  if (agent && agent_in_backoff(settings.zib, *agent, now)) {
    const AgentFailure& f = *agent_failure(settings.zib, *agent);
    return NotPushed{
        fmt::format("{} (refused {} time(s) in a row)",
                    one_line(f.last_failure_reason.value_or("the remote refused " + branch)), f.consecutive_failures),
        f.next_retry_after_ts.value_or("")};
  }
  const RoundRemote remote_url = settings.sync.remote_url;
  // A round of this agent already talking to the remote reads the commit's note and pushes.
  std::optional<StoreLock> remote = remote_lock_for_commit(branch);
  if (!remote) return std::nullopt;
  auto round = commit_round(branch, worktree, remote_url, made_on);
  hand_over_remote(std::move(*remote), branch, worktree, remote_url);
  return round;
}

void set_info_merge_command(std::vector<std::string> command) { steps::info_merge_program() = std::move(command); }

namespace {

// A round a person asked for failed: said to the person, and kept where the background
// rounds' failures are.
Outcome<SyncRound> logged(std::string_view command, const std::string& branch, Outcome<SyncRound> round) {
  if (!round) {
    append_to_sync_log(fmt::format("{} of agent {} failed: {}", command, agent_of_branch(branch).value_or(branch),
                                   round.error().message()));
  }
  return round;
}

}  // namespace

Outcome<SyncRound> sync_pull(const std::string& branch, const fs::path& worktree, std::vector<std::string>* said) {
  return logged("sync-pull", branch, pull_round(branch, worktree, said));
}

Outcome<SyncRound> sync_push(const std::string& branch, const fs::path& worktree) {
  const RoundRemote remote_url = load_sync_settings().remote_url;
  std::optional<StoreLock> remote(remote_lock(branch));
  if (remote->busy()) return SyncRound::Skipped;
  auto pushed = push_now(branch, worktree, remote_url);
  hand_over_remote(std::move(*remote), branch, worktree, remote_url);
  if (!pushed) return logged("sync-push", branch, std::unexpected(pushed.error()));
  if (*pushed == Pushed::Left) return SyncRound::PushLeft;
  return SyncRound::Done;
}

}  // namespace dwx
