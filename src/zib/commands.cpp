// zib's store commands.
#include "commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "json_optional.h"
#include "dwx/agents.h"
#include "dwx/git.h"
#include "dwx/clash.h"
#include "dwx/kept.h"
#include "dwx/locks.h"
#include "dwx/migrate.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/remote.h"
#include "dwx/settings.h"
#include "dwx/sync.h"
#include "dwx/text.h"
#include "dwx/timestamps.h"
#include "dwx/tracked.h"

namespace dwx::zib {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Carries out zib's commands on the agent store: worktree, commit, log, status, migration and
// restore. Commands that take an agent check its id before anything else and return kUsage for a
// bad one. Library failures become an error line and kFailed, while results go to standard output.
// Status gathers its whole picture first and then renders it as JSON or as text, so both forms
// draw on the same values. Restore puts back the kept work that status lists, and status prints
// the restore command for each entry.
int tracked_failure(const TrackedError& e) {
  error_line(e.message());
  return kFailed;
}

std::string optional_text(const std::optional<std::string>& v) { return v ? *v : "-"; }

}  // namespace

int cmd_worktree(const std::string& agent) {
  if (!check_agent(agent)) return kUsage;
  auto wt = ensure_agent_worktree(agent);
  if (!wt) return tracked_failure(wt.error());
  out_line(path_text(*wt));
  return kOk;
}

int cmd_commit(const std::string& agent, const std::string& message, const std::vector<std::string>& files) {
  if (!check_agent(agent)) return kUsage;
  // The commit is made all the same, but with sync off it is not pushed: the person must know.
  (void)warn_if_settings_unreadable();
  // Arguments change order here: the library takes the files before the message.
  auto r = commit_agent_payload(agent, files, message);
  if (!r) return tracked_failure(r.error());
  // The head is read after the commit has succeeded. If that read fails, the line merely lacks "
  // at ..." and the exit code stays kOk, because the commit itself stands.
  const auto head = agent_head(agent, std::chrono::milliseconds(kLocalLimit));
  out_line(fmt::format("committed {} file(s) to {}{}", files.size(), agent_branch(agent),
                       head ? " at " + *head : std::string()));
  return kOk;
}

// The count must not be negative: the cast to size_t would turn -1 into a huge limit.
int cmd_log(const std::string& agent, int count) {
  if (!check_agent(agent)) return kUsage;
  const auto records = read_agent_log(agent, static_cast<std::size_t>(count));
  if (!records) {
    error_line(records.error());
    return kFailed;
  }
  std::string text;
  for (const auto& r : *records) {
    if (!text.empty()) text += '\n';
    text += fmt::format("commit {}\nDate:   {}\n\n", r.commit, r.date);
    // The bound is <= so that the text after the last newline counts as a line too. "fix\n\nwhy"
    // gives "fix", an empty line and "why"; the next pos is 9, past the size of 8, and the loop
    // ends. An empty message still gives one blank line, and empty lines get no indent.
    for (std::size_t pos = 0; pos <= r.message.size();) {
      auto end = r.message.find('\n', pos);
      if (end == std::string::npos) end = r.message.size();
      const std::string_view line = std::string_view(r.message).substr(pos, end - pos);
      text += line.empty() ? std::string("\n") : fmt::format("    {}\n", line);
      pos = end + 1;
    }
  }
  if (!text.empty()) std::fputs(text.c_str(), stdout);
  return kOk;
}

namespace {

// The agent a branch of kept work belongs to ("a-<id>"), if it is an agent's.
std::optional<std::string> agent_of_branch(const std::string& branch) {
  // The prefix test must come first: it guarantees two characters, without which substr(2) could
  // throw on a shorter name.
  if (!branch.starts_with("a-") || !is_valid_id(std::string_view(branch).substr(2))) return std::nullopt;
  return branch.substr(2);
}

std::string restore_command(const std::string& agent) { return "zib restore --agent " + agent; }

}  // namespace

// The exit code depends on the settings file alone: kFailed when it cannot be read, else kOk.
// Unreadable kept work, held back agents and loose file permissions are shown but do not change
// it.
int cmd_status(bool as_json) {
  // Another local user who can write these could point sync at a remote of theirs.
  for (const fs::path& p : {home_dir(), settings_path()}) {
    if (platform::writable_by_others(p)) {
      error_line(fmt::format("warning: {} can be written by other users; 'chmod go-w {}' makes it yours alone",
                             path_text(p), path_text(p)));
    }
  }
  // A settings file that cannot be read turns sync off without a word from the library: here,
  // where a person looks at the sync state, it is said and the status fails.
  const auto stored = read_sync_settings();
  if (!stored) error_line(settings_fault_text(stored.error()));
  // With an unreadable file the defaults stand in, so the rest of the status can still be printed.
  // Both output forms mark this case, since the default values alone would look like a real state.
  const SyncSettings s = stored.value_or(SyncSettings{});
  const auto agents = list_agents();
  // Work that pulls took out of agents' worktrees and could not put back: it must never go
  // unnoticed. A store not made yet has none.
  std::vector<KeptWork> kept;
  std::optional<std::string> kept_unreadable;
  if (path_present(tracked_root_path() / "seed" / "HEAD")) {
    if (auto listed = list_kept_work()) {
      // Entries on branches that are not an agent's are dropped here. Both output forms below
      // dereference agent_of_branch without a check and rely on this filter.
      std::erase_if(*listed, [](const KeptWork& w) { return !agent_of_branch(w.branch); });
      kept = std::move(*listed);
    } else {
      kept_unreadable = failure_text(listed.error());
    }
  }
  // Agents a pull left behind origin because their own uncommitted files were in the way.
  std::vector<std::pair<std::string, PullClash>> clashes;
  for (const auto& a : agents) {
    if (auto c = read_pull_clash(agent_branch(a))) clashes.emplace_back(a, std::move(*c));
  }
  const bool backing_off = in_backoff(s, now_text());
  const std::string home = path_text(home_dir());
  const std::string log = path_text(sync_log_path());
  // Remote addresses and failure reasons pass through redact_remote before either form prints
  // them. New output should use these copies, not the raw fields of s or fetches.
  const auto remote = s.remote_url ? std::optional(redact_remote(*s.remote_url)) : std::nullopt;
  const auto reason = s.last_failure_reason ? std::optional(redact_remote(*s.last_failure_reason)) : std::nullopt;
  const ZibSettings zib = load_zib_settings();
  const BackgroundFetch& fetches = zib.background_fetch;
  const auto fetch_reason =
      fetches.last_failure_reason ? std::optional(redact_remote(*fetches.last_failure_reason)) : std::nullopt;
  if (as_json) {
    json o = json::object();
    o["home"] = home;
    o["agents"] = agents;
    json sync = json::object();
    sync["state"] = std::string(sync_state_word(s.state));
    sync["remote"] = json(remote);
    sync["consecutive_failures"] = s.consecutive_failures;
    sync["last_failure_ts"] = json(s.last_failure_ts);
    sync["last_failure_reason"] = json(reason);
    sync["next_retry_after_ts"] = json(s.next_retry_after_ts);
    sync["backing_off"] = backing_off;
    sync["recovered_aborts"] = s.recovered_aborts;
    sync["log"] = log;
    // The key is present just when the file could not be read, so a reader of the JSON tests for
    // its presence.
    if (!stored) sync["unreadable"] = settings_fault_text(stored.error());
    o["sync"] = std::move(sync);
    json fetch = json::object();
    fetch["consecutive_failures"] = fetches.consecutive_failures;
    fetch["last_failure_ts"] = json(fetches.last_failure_ts);
    fetch["last_failure_reason"] = json(fetch_reason);
    fetch["next_retry_after_ts"] = json(fetches.next_retry_after_ts);
    fetch["backing_off"] = in_backoff(fetches, now_text());
    o["background_fetch"] = std::move(fetch);
    json rounds = json::object();
    rounds["pull_interval_s"] = zib.pull_interval_s;
    json pulled = json::object();
    for (const auto& [id, when] : zib.last_pulled) pulled[id] = when;
    rounds["last_pulled"] = std::move(pulled);
    rounds["round_wanted"] = round_wanted();
    o["background_rounds"] = std::move(rounds);
    json entries = json::array();
    for (const auto& w : kept) {
      const std::string agent = *agent_of_branch(w.branch);
      json e = json::object();
      e["agent"] = agent;
      e["entry"] = w.name;
      e["commit"] = w.commit;
      // An entry without a time gives null here, while the text form shows the entry's name in its
      // place.
      e["taken_at"] = w.taken_at().empty() ? json(nullptr) : json(w.taken_at());
      e["in_stash_list"] = w.in_stash_list;
      e["restore"] = restore_command(agent);
      entries.push_back(std::move(e));
    }
    o["kept"] = std::move(entries);
    // When listing failed, "kept" is an empty array as well. Only the absence of this key tells a
    // reader that there really is no kept work.
    if (kept_unreadable) o["kept_unreadable"] = *kept_unreadable;
    json held = json::array();
    for (const auto& [agent, c] : clashes) {
      // A braced list of pairs that each start with a string becomes a JSON object, so this
      // appends one object per agent, not an array of arrays.
      held.push_back({{"agent", agent}, {"head", c.head}, {"origin", c.origin}, {"paths", c.paths}, {"since", c.since}});
    }
    o["held_back"] = std::move(held);
    // Paths and messages may hold bytes that are not valid UTF-8. With the replace handler these
    // become replacement characters; the default handler would throw and no status would be
    // printed.
    out_line(o.dump(2, ' ', false, json::error_handler_t::replace));
    return stored ? kOk : kFailed;
  }
  std::string text = fmt::format("home:                 {}\nagents:               {}\n", home, agents.size());
  for (const auto& a : agents) text += "  " + a + "\n";
  text += fmt::format("sync:                 {}{}\n", sync_state_word(s.state),
                      stored ? "" : " (the settings file cannot be read)");
  text += fmt::format("remote:               {}\n", optional_text(remote));
  text += fmt::format("consecutive failures: {}\n", s.consecutive_failures);
  text += fmt::format("last failure:         {}\n", optional_text(s.last_failure_ts));
  // The reason is squeezed into one line so that a longer message from git cannot break the
  // one-row-per-field layout.
  text += fmt::format("last failure reason:  {}\n", reason ? one_line(reason_text_for_people(*reason)) : std::string("-"));
  text += fmt::format("next retry:           {}{}\n", optional_text(s.next_retry_after_ts),
                      backing_off ? " (backing off)" : "");
  text += fmt::format("rebases recovered:    {}\n", s.recovered_aborts);
  text += fmt::format("sync log:             {}\n", log);
  // The details appear only while failures are counted. After two in a row the row starts "2
  // failure(s) in a row, last ...", with "-" for a missing time or reason.
  if (fetches.consecutive_failures == 0) {
    text += "background fetches:   ok\n";
  } else {
    text += fmt::format("background fetches:   {} failure(s) in a row, last {}: {}; next try {}{}\n",
                        fetches.consecutive_failures, optional_text(fetches.last_failure_ts),
                        fetch_reason ? one_line(reason_text_for_people(*fetch_reason)) : std::string("-"),
                        optional_text(fetches.next_retry_after_ts),
                        in_backoff(fetches, now_text()) ? " (backing off)" : "");
  }
  text += fmt::format("pull interval:        {} s\n", zib.pull_interval_s);
  // A failed listing is named as unreadable, because a plain 0 would claim that no work is
  // waiting.
  text += fmt::format("kept work:            {}\n", kept_unreadable ? "unreadable: " + one_line(*kept_unreadable)
                                                                    : std::to_string(kept.size()));
  for (const auto& w : kept) {
    const std::string agent = *agent_of_branch(w.branch);
    text += fmt::format("  {} since {} (restore: {})\n", agent, w.taken_at().empty() ? w.name : w.taken_at(),
                        restore_command(agent));
  }
  text += fmt::format("held back:            {}\n", clashes.size());
  for (const auto& [agent, c] : clashes) text += "  " + pull_clash_text(agent, c) + "\n";
  std::fputs(text.c_str(), stdout);
  return stored ? kOk : kFailed;
}

int cmd_migrate() {
  // Read before the migration runs, so that it describes the store as it was found and not as the
  // call leaves it.
  const bool existed = path_present(seed_repo_dir() / "HEAD");
  // Off a terminal this stays empty, which keeps the redraw codes out of logs and pipes.
  MigrationProgress progress;
  if (platform::is_terminal(platform::StdStream::Err)) {
    progress = [](std::size_t done, std::size_t total, std::string_view id) {
      // One line redrawn in place; the last call ends it.
      const std::string line = id.empty() ? fmt::format("\r\x1b[Kmigrating: {}/{} agents\n", done, total)
                                          : fmt::format("\r\x1b[Kmigrating: {}/{} agents ({})", done, total, id);
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    };
  }
  auto r = migrate_legacy_layout_report(existed, progress);
  if (!r) return tracked_failure(r.error());
  // One failed agent fails the command even when others were moved: with 3 migrated and 1 failed,
  // the line names both counts and the code is kFailed.
  if (r->failed > 0) {
    error_line(fmt::format("migrated {} agent(s); {} could not be migrated (see the warnings above)", r->migrated,
                           r->failed));
    return kFailed;
  }
  if (r->migrated == 0) {
    out_line("nothing to migrate");
  } else {
    out_line(fmt::format("migrated {} agent(s)", r->migrated));
  }
  return kOk;
}

int cmd_restore(const std::string& agent) {
  if (!check_agent(agent)) return kUsage;
  const fs::path wt = agent_dir(agent);
  if (!path_present(wt / ".git")) {
    // Kept work outlives a removed worktree: it comes back into a new one on the branch.
    auto kept = list_kept_work(agent_branch(agent));
    if (!kept || kept->empty()) {
      error_line(fmt::format("agent {} has no worktree, so no kept work", agent));
      return kFailed;
    }
    auto made = ensure_agent_worktree(agent);
    if (!made) {
      error_line(fmt::format("agent {} has kept work but no worktree, and making one failed: {}", agent,
                             made.error().message()));
      return kFailed;
    }
  }
  auto outcome = restore_agent_work(agent_branch(agent), wt);
  if (!outcome) {
    error_line(fmt::format("restore of agent {} failed: {}", agent, failure_text(outcome.error())));
    return kFailed;
  }
  // Having nothing to restore is a success, so the command can be repeated after everything has
  // come back.
  if (outcome->entries.empty()) {
    out_line(fmt::format("agent {} has no kept work", agent));
    return kOk;
  }
  // The code starts as kOk and can only turn to kFailed. One failed entry does not stop the loop,
  // and a later restored one does not reset the code.
  int code = kOk;
  for (const auto& e : outcome->entries) {
    std::string files;
    for (const auto& f : e.files) files += (files.empty() ? "" : ", ") + f;
    using Result = RestoreOutcome::Entry::Result;
    if (e.result == Result::Restored) {
      out_line(fmt::format("restored {} into {}", e.name, path_text(wt)));
    } else if (e.result == Result::RestoredWithConflicts) {
      // Where git could not merge, the file keeps one version and the agent's lies beside it.
      std::string beside;
      for (const auto& [file, mine] : e.beside) {
        beside += fmt::format("; {} keeps the worktree's version and {} holds the agent's", file, mine);
      }
      // The advice follows what is in the files: with no side copies the person resolves the
      // conflict markers, otherwise the pairs of versions listed just before.
      out_line(fmt::format("restored {} into {} with conflicts in {}{}: resolve {}, then commit{}", e.name,
                           path_text(wt), files, beside, e.beside.empty() ? "the markers" : "them",
                           e.still_kept ? " (it stays kept: not every file of it could be kept in the worktree)"
                                        : ""));
      if (e.still_kept) code = kFailed;
    } else {
      // The entry's reason comes first, then the files in the way if there are some, joined as
      // "a.txt, b.txt", and last the command to run again once they are moved.
      error_line(fmt::format("{} not restored: {}{}{}; commit or move those files, then run '{}' again", e.name, e.why,
                             files.empty() ? "" : ": ", files, restore_command(agent)));
      code = kFailed;
    }
  }
  return code;
}

}  // namespace dwx::zib
