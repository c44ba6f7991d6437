// zib status: the home, the agents, sync and its failures, kept work and held-back agents.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli.h"
#include <dwx/clash.h>
#include <dwx/git_failure.h>
#include <dwx/paths.h>
#include <dwx/status.h>
#include <dwx/text.h>
#include "output.h"
#include "report.h"

namespace dwx::zib {

namespace {

using json = nlohmann::ordered_json;

json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }
std::string reason_line(const std::optional<std::string>& stored) {
  return stored ? one_line(reason_text_for_people(*stored)) : std::string("-");
}

template <class Record>  // BackgroundFetch or AgentFailure: the same four fields
json failures_json(const Record& f, bool backing_off) {
  return json{{"consecutive_failures", f.consecutive_failures},
              {"last_failure_ts", or_null(f.last_failure_ts)},
              {"last_failure_reason", or_null(f.last_failure_reason)},
              {"next_retry_after_ts", or_null(f.next_retry_after_ts)},
              {"backing_off", backing_off}};
}

json status_json(const StoreStatus& st) {
  const SyncSettings& s = st.sync;
  json sync{{"state", std::string(sync_state_word(s.state))},
            {"remote", or_null(s.remote_url)},
            {"consecutive_failures", s.consecutive_failures},
            {"last_failure_ts", or_null(s.last_failure_ts)},
            {"last_failure_reason", or_null(s.last_failure_reason)},
            {"next_retry_after_ts", or_null(s.next_retry_after_ts)},
            {"backing_off", st.backing_off},
            {"recovered_aborts", s.recovered_aborts},
            {"log", path_text(st.sync_log)}};
  if (st.settings_fault) sync["unreadable"] = *st.settings_fault;
  json kept = json::array();
  for (const auto& [agent, w] : st.kept) {
    kept.push_back({{"agent", agent},
                    {"entry", w.name},
                    {"commit", w.commit},
                    {"taken_at", w.taken_at().empty() ? json(nullptr) : json(w.taken_at())},
                    {"in_stash_list", w.in_stash_list},
                    {"restore", restore_command(agent)}});
  }
  json held = json::array();
  for (const auto& [agent, c] : st.held_back) {
    held.push_back({{"agent", agent}, {"head", c.head}, {"origin", c.origin}, {"paths", c.paths}, {"since", c.since}});
  }
  json o{{"home", path_text(st.home)},
         {"agents", st.agents},
         {"sync", std::move(sync)},
         {"background_fetch", failures_json(st.background_fetch, st.fetch_backing_off)},
         {"background_rounds",
          {{"pull_interval_s", st.pull_interval_s},
           {"last_pulled", json(st.last_pulled)},
           {"round_wanted", st.round_wanted},
           {"checkpoints", st.checkpoints}}},
         {"kept", std::move(kept)}};
  if (st.kept_unreadable) o["kept_unreadable"] = *st.kept_unreadable;
  o["held_back"] = std::move(held);
  json refused = json::object();
  for (const auto& [agent, r] : st.refused) refused[agent] = failures_json(r.failure, r.backing_off);
  o["agent_failures"] = std::move(refused);
  o["conflict_copies"] = json(st.conflict_copies);
  o["behind"] = json(st.behind);
  return o;
}

std::string fetches_line(const StoreStatus& st) {
  const BackgroundFetch& f = st.background_fetch;
  if (f.consecutive_failures == 0) return "background fetches:   ok\n";
  return fmt::format("background fetches:   {} failure(s) in a row, last {}: {}; next try {}{}\n",
                     f.consecutive_failures, or_dash(f.last_failure_ts), reason_line(f.last_failure_reason),
                     or_dash(f.next_retry_after_ts), st.fetch_backing_off ? " (backing off)" : "");
}

std::string status_text(const StoreStatus& st) {
  const SyncSettings& s = st.sync;
  std::string text =
      fmt::format("home:                 {}\nagents:               {}\n", path_text(st.home), st.agents.size());
  for (const auto& a : st.agents) text += "  " + a + "\n";
  text += fmt::format("sync:                 {}{}\n", sync_state_word(s.state),
                      st.settings_fault ? " (the settings file cannot be read)" : "");
  text += fmt::format("remote:               {}\n", or_dash(s.remote_url));
  text += fmt::format("consecutive failures: {}\n", s.consecutive_failures);
  text += fmt::format("last failure:         {}\n", or_dash(s.last_failure_ts));
  text += fmt::format("last failure reason:  {}\n", reason_line(s.last_failure_reason));
  text += fmt::format("next retry:           {}{}\n", or_dash(s.next_retry_after_ts),
                      st.backing_off ? " (backing off)" : "");
  text += fmt::format("rebases recovered:    {}\n", s.recovered_aborts);
  text += fmt::format("sync log:             {}\n", path_text(st.sync_log));
  text += fetches_line(st);
  text += fmt::format("pull interval:        {} s\n", st.pull_interval_s);
  text += fmt::format("checkpoints:          {}\n", st.checkpoints ? "on (before each background pull)" : "off");
  text += fmt::format("kept work:            {}\n", st.kept_unreadable ? "unreadable: " + one_line(*st.kept_unreadable)
                                                                       : std::to_string(st.kept.size()));
  for (const auto& [agent, w] : st.kept) {
    text += fmt::format("  {} since {} (restore: {})\n", agent, w.taken_at().empty() ? w.name : w.taken_at(),
                        restore_command(agent));
  }
  text += fmt::format("held back:            {}\n", st.held_back.size());
  for (const auto& [agent, c] : st.held_back) text += "  " + pull_clash_text(agent, c) + "\n";
  for (const auto& [agent, n] : st.behind) text += fmt::format("  {} is {} commit(s) behind origin\n", agent, n);
  text += fmt::format("refused agents:       {}\n", st.refused.size());
  for (const auto& [agent, r] : st.refused) {
    text += fmt::format("  {}{}\n", refused_line(agent, r.failure), r.backing_off ? " (backing off)" : "");
  }
  std::size_t copies = 0;
  for (const auto& [agent, list] : st.conflict_copies) copies += list.size();
  text += fmt::format("conflict copies:      {}\n", copies);
  for (const auto& [agent, list] : st.conflict_copies) {
    for (const auto& copy : list) text += fmt::format("  {}: {}\n", agent, conflict_copy_line(copy));
  }
  return text;
}

int status(bool as_json) {
  const StoreStatus st = store_status();
  for (const auto& p : st.writable_by_others) {
    warn(fmt::format("{} can be written by other users; 'chmod go-w {}' makes it yours alone", path_text(p),
                     path_text(p)));
  }
  // A settings file that cannot be read turns sync off without a word from the library: here,
  // where a person looks at the sync state, it is said and the status fails.
  if (st.settings_fault) error_line(*st.settings_fault);
  if (as_json) {
    out_line(status_json(st).dump(2, ' ', false, json::error_handler_t::replace));
  } else {
    std::fputs(status_text(st).c_str(), stdout);
  }
  return st.settings_fault ? kFailed : kOk;
}

}  // namespace

void add_status_command(Cmd& root, int& code) {
  auto as_json = std::make_shared<bool>(false);
  Cmd cmd = root.command("status",
                         "Show the home, the agents and the sync state (remote credentials "
                         "hidden); exits 1 when the settings file cannot be read");
  cmd.flag("--json", *as_json, "Print one JSON object instead of text");
  cmd.runs([as_json, &code] { code = status(*as_json); });
}

}  // namespace dwx::zib
