// zib agents: each agent's branch, last commit, standing against origin, uncommitted and kept work.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include <dwx/agents.h>
#include <dwx/clash.h>
#include <dwx/commit.h>
#include <dwx/dropped.h>
#include <dwx/host_session.h>
#include <dwx/timestamps.h>
#include <dwx/settings.h>
#include <dwx/sync_gate.h>
#include "output.h"
#include "report.h"

namespace dwx::zib {

namespace {

using json = nlohmann::ordered_json;

template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

std::string files_count(std::size_t n, std::string_view kind) {
  return fmt::format("{} {}file{}", n, kind, n == 1 ? "" : "s");
}

// "2 files", "1 ignored file", "2 files and 1 ignored file".
std::string uncommitted_counts(const AgentOverview& o) {
  std::string text;
  if (o.uncommitted_files > 0) text = files_count(o.uncommitted_files, "");
  if (o.ignored_files > 0) text += (text.empty() ? "" : " and ") + files_count(o.ignored_files, "ignored ");
  return text;
}

// The host's sessions that are live on this machine, by agent.
using SessionsByAgent = std::map<std::string, std::vector<HostSession>>;
SessionsByAgent live_sessions() {
  SessionsByAgent by_agent;
  const std::string now = now_text();
  for (auto& s : recorded_sessions()) {
    if (session_alive(s, now)) by_agent[s.agent].push_back(std::move(s));
  }
  return by_agent;
}

const std::vector<HostSession>& sessions_of(const SessionsByAgent& all, const std::string& id) {
  static const std::vector<HostSession> none;
  auto it = all.find(id);
  return it == all.end() ? none : it->second;
}

// Commits origin dropped that this machine keeps, each ref with the commit it names and when.
json dropped_json(const AgentOverview& o) {
  json dropped = json::array();
  for (const auto& d : o.dropped) dropped.push_back({{"ref", d.ref}, {"commit", d.commit}, {"kept_at", d.time}});
  return dropped;
}

std::string dropped_text(const AgentOverview& o) {
  std::string text;
  for (const auto& d : o.dropped) {
    text += fmt::format("  origin dropped commits of {} that this machine had; kept here as {} since {}\n", o.branch,
                        d.ref, d.time);
  }
  return text;
}

json refused_json(const AgentFailure* f, bool backing_off) {
  if (!f) return nullptr;
  return json{{"consecutive_failures", f->consecutive_failures},
              {"last_failure_ts", or_null(f->last_failure_ts)},
              {"last_failure_reason", or_null(f->last_failure_reason)},
              {"next_retry_after_ts", or_null(f->next_retry_after_ts)},
              {"backing_off", backing_off}};
}

json agent_json(const AgentOverview& o, const std::vector<HostSession>& sessions, const AgentFailure* refused,
                bool backing_off) {
  json live = json::array();
  for (const auto& s : sessions) {
    live.push_back({{"session_id", s.id}, {"host_pid", or_null(s.host_pid)}, {"since", s.since}});
  }
  json not_stored = json::array();
  for (const auto& folder : o.not_stored) not_stored.push_back(folder + "/");
  json kept = json::array();
  for (const auto& w : o.kept) {
    kept.push_back({{"entry", w.name},
                    {"taken_at", w.taken_at().empty() ? json(nullptr) : json(w.taken_at())},
                    {"restore", restore_command(o.id)}});
  }
  return json{{"id", o.id},
              {"branch", o.branch},
              {"last_commit", o.last_commit_time ? json{{"time", *o.last_commit_time},
                                                        {"subject", o.last_commit_subject.value_or("")},
                                                        {"trigger", or_null(o.last_commit_trigger)}}
                                                 : json(nullptr)},
              {"ahead", or_null(o.ahead)},
              {"behind", or_null(o.behind)},
              {"uncommitted", o.uncommitted_files > 0},
              {"uncommitted_files", o.uncommitted_files},
              {"ignored_files", o.ignored_files},
              {"not_stored", std::move(not_stored)},
              {"kept", std::move(kept)},
              {"held_back_by", o.clash ? json(o.clash->paths) : json(nullptr)},
              {"conflict_copies", o.conflict_copies},
              {"live_sessions", std::move(live)},
              {"dropped", dropped_json(o)},
              {"push_refused", refused_json(refused, backing_off)}};
}

std::string agent_text(const AgentOverview& o, bool sync_on, const std::vector<HostSession>& sessions,
                       const AgentFailure* refused) {
  std::string line = fmt::format("{} ({})", o.id, o.branch);
  if (o.last_commit_time) line += fmt::format("  {}  {}", *o.last_commit_time, o.last_commit_subject.value_or(""));
  if (sync_on)
    line += o.ahead ? fmt::format("  ahead {}, behind {}", *o.ahead, *o.behind) : std::string("  not fetched yet");
  if (o.uncommitted_files > 0 || o.ignored_files > 0) line += "  uncommitted work: " + uncommitted_counts(o);
  std::string text = line + "\n";
  for (const auto& s : sessions) {
    text += fmt::format("  live session {} since {}{}\n", s.id, s.since,
                        s.host_pid ? fmt::format(" (host process {})", *s.host_pid) : std::string());
  }
  for (const auto& folder : o.not_stored) text += "  " + not_stored_line(folder) + "\n";
  if (refused) text += "  " + refused_line(o.id, *refused) + "\n";
  if (o.clash) text += "  " + pull_clash_text(o.id, *o.clash) + "\n";
  for (const auto& copy : o.conflict_copies) text += "  " + conflict_copy_line(copy) + "\n";
  for (const auto& w : o.kept) {
    text += fmt::format("  kept work since {} (restore: {})\n", w.taken_at().empty() ? w.name : w.taken_at(),
                        restore_command(o.id));
  }
  text += dropped_text(o);
  return text;
}

int agents(bool as_json) {
  const Settings settings = load_settings();
  const bool sync_on = settings.sync.state == SyncState::Enabled;
  const std::string now = now_text();
  json list = json::array();
  std::string text;
  int code = kOk;
  const SessionsByAgent sessions = live_sessions();
  const DroppedByBranch dropped = list_dropped_commits();  // one git for all agents
  const std::vector<std::string> ids = list_agents();
  auto overviews = agent_overviews(ids, sync_on, &dropped);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    auto& o = overviews[i];
    if (!o) {
      error_line(fmt::format("agent {}: {}", id, with_worktree_hint(o.error(), id)));
      code = kFailed;
    } else if (as_json) {
      list.push_back(agent_json(*o, sessions_of(sessions, id), agent_failure(settings.zib, id),
                                agent_in_backoff(settings.zib, id, now)));
    } else {
      text += agent_text(*o, sync_on, sessions_of(sessions, id), agent_failure(settings.zib, id));
    }
  }
  if (as_json) {
    out_line(json{{"agents", std::move(list)}}.dump(2, ' ', false, json::error_handler_t::replace));
  } else if (!text.empty()) {
    std::fputs(text.c_str(), stdout);
  }
  return code;
}

}  // namespace

void add_agents_command(Cmd& root, int& code) {
  auto as_json = std::make_shared<bool>(false);
  Cmd cmd = root.command(
      "agents",
      "List the agents: branch, last commit, commits ahead of and behind origin's last fetched copy (sync "
      "on; no network), uncommitted work, the folders no commit stores (git repositories of their own), kept "
      "work, the files that hold it behind origin, the host's sessions of it that are live on this machine, and the "
      "commits origin dropped that this machine keeps");
  cmd.flag("--json", *as_json, "Print one JSON object instead of text");
  cmd.runs([as_json, &code] { code = agents(*as_json); });
}

}  // namespace dwx::zib
