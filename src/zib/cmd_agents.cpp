// zib agents: each agent's branch, last commit, standing against origin, uncommitted and kept work.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli.h"
#include <dwx/agents.h>
#include <dwx/clash.h>
#include <dwx/commit.h>
#include <dwx/settings.h>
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

json agent_json(const AgentOverview& o) {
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
              {"held_back_by", o.clash ? json(o.clash->paths) : json(nullptr)}};
}

std::string agent_text(const AgentOverview& o, bool sync_on) {
  std::string line = fmt::format("{} ({})", o.id, o.branch);
  if (o.last_commit_time) line += fmt::format("  {}  {}", *o.last_commit_time, o.last_commit_subject.value_or(""));
  if (sync_on)
    line += o.ahead ? fmt::format("  ahead {}, behind {}", *o.ahead, *o.behind) : std::string("  not fetched yet");
  if (o.uncommitted_files > 0 || o.ignored_files > 0) line += "  uncommitted work: " + uncommitted_counts(o);
  std::string text = line + "\n";
  for (const auto& folder : o.not_stored) text += "  " + not_stored_line(folder) + "\n";
  if (o.clash) text += "  " + pull_clash_text(o.id, *o.clash) + "\n";
  for (const auto& w : o.kept) {
    text += fmt::format("  kept work since {} (restore: {})\n", w.taken_at().empty() ? w.name : w.taken_at(),
                        restore_command(o.id));
  }
  return text;
}

int agents(bool as_json) {
  const bool sync_on = load_sync_settings().state == SyncState::Enabled;
  json list = json::array();
  std::string text;
  int code = kOk;
  for (const auto& id : list_agents()) {
    auto o = agent_overview(id, sync_on);
    if (!o) {
      error_line(fmt::format("agent {}: {}", id, with_worktree_hint(o.error(), id)));
      code = kFailed;
    } else if (as_json) {
      list.push_back(agent_json(*o));
    } else {
      text += agent_text(*o, sync_on);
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
      "work and the files that hold it behind origin");
  cmd.flag("--json", *as_json, "Print one JSON object instead of text");
  cmd.runs([as_json, &code] { code = agents(*as_json); });
}

}  // namespace dwx::zib
