// zib's commands for living with a host agent: the prompt hook in the host's settings, the
// list of agents, and retiring one.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json_optional.h"
#include "dwx/agents.h"
#include "dwx/host_hooks.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/settings.h"
#include "commands.h"

namespace dwx::zib {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The host's settings file of a scope, or the line that says why there is none.
std::optional<fs::path> settings_of(HookScope scope) {
  // A failed current_path only matters for the project scope; the user scope goes on with the
  // empty path that comes back on error.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (scope == HookScope::Project && ec) {
    error_line(fmt::format("cannot tell the current folder: {}", ec.message()));
    return std::nullopt;
  }
  auto file = host_settings_path(scope, cwd);
  if (!file) error_line("neither HOME nor USERPROFILE is set, so the host's user settings cannot be found");
  return file;
}

// commands.cpp has its own copy of this text; change both together, or the two listings will
// advise different commands.
std::string restore_command(const std::string& agent) { return "zib restore --agent " + agent; }

// kind brings its own trailing space, so 1 with "ignored " gives "1 ignored file" and 2 with an
// empty kind gives "2 files".
std::string files_count(std::size_t n, std::string_view kind) {
  return fmt::format("{} {}file{}", n, kind, n == 1 ? "" : "s");
}

// "2 files", "1 ignored file", "2 files and 1 ignored file".
std::string uncommitted_counts(const AgentOverview& o) {
  // Both counts at zero give an empty string, so cmd_agents checks them before it adds its label.
  std::string text;
  if (o.uncommitted_files > 0) text = files_count(o.uncommitted_files, "");
  if (o.ignored_files > 0) text += (text.empty() ? "" : " and ") + files_count(o.ignored_files, "ignored ");
  return text;
}

}  // namespace

// Works in three steps, each of which can end the command with kFailed: find the settings file,
// find the zib program, write the hook. settings_of has already printed its reason, so nothing is
// added here.
int cmd_hooks_install(HookScope scope) {
  auto file = settings_of(scope);
  if (!file) return kFailed;
  // The program the host runs is the small zib beside this one, which serves the hook itself.
  auto zib = platform::sibling_program("zib");
  if (!zib) {
    error_line("cannot tell where zib is installed");
    return kFailed;
  }
  const std::string command = prompt_hook_command(*zib);
  auto changed = install_prompt_hook(*file, command);
  if (!changed) {
    error_line(changed.error().describe(*file));
    return kFailed;
  }
  // A result other than Written counts as success too, so installing a second time still returns
  // kOk.
  out_line(fmt::format("{} {}: {}", *changed == HookFileChange::Written ? "installed the prompt hook in" : "already installed in",
                       display_path(*file), command));
  return kOk;
}

// Finding no hook to remove is still kOk; only a missing settings path or a failed edit gives
// kFailed.
int cmd_hooks_uninstall(HookScope scope) {
  auto file = settings_of(scope);
  if (!file) return kFailed;
  auto changed = uninstall_prompt_hook(*file);
  if (!changed) {
    error_line(changed.error().describe(*file));
    return kFailed;
  }
  out_line(fmt::format("{} {}", *changed == HookFileChange::Written ? "removed the prompt hook from" : "no prompt hook of zib in",
                       display_path(*file)));
  return kOk;
}

// Reports on both scopes even when the first one fails. Only hooks that cannot be read turn the
// code to kFailed; a scope without a settings path or without a hook is an ordinary answer.
int cmd_hooks_status() {
  int code = kOk;
  for (HookScope scope : {HookScope::User, HookScope::Project}) {
    std::error_code ec;
    auto file = host_settings_path(scope, fs::current_path(ec));
    if (!file) {
      out_line(fmt::format("{}: no settings file (neither HOME nor USERPROFILE is set)", hook_scope_word(scope)));
      continue;
    }
    auto hooks = installed_prompt_hooks(*file);
    if (!hooks) {
      error_line(hooks.error().describe(*file));
      code = kFailed;
    } else if (hooks->empty()) {
      out_line(fmt::format("{}: not installed ({})", hook_scope_word(scope), display_path(*file)));
    } else {
      for (const auto& command : *hooks) {
        out_line(fmt::format("{}: installed ({}): {}", hook_scope_word(scope), display_path(*file), command));
      }
    }
  }
  return code;
}

// Walks the agents once and fills either list or text, printing them only after the loop. An agent
// whose overview fails is reported, left out of the output and makes the exit code kFailed, while
// the rest are still listed.
int cmd_agents(bool as_json) {
  const bool sync_on = load_sync_settings().state == SyncState::Enabled;
  json list = json::array();
  std::string text;
  int code = kOk;
  for (const auto& id : list_agents()) {
    auto o = agent_overview(id, sync_on);
    if (!o) {
      error_line(fmt::format("agent {}: {}", id, o.error()));
      code = kFailed;
      continue;
    }
    if (as_json) {
      json e = json::object();
      e["id"] = o->id;
      e["branch"] = o->branch;
      // Null means no last commit time is known; a commit without a subject still gets an object,
      // with an empty string in it.
      e["last_commit"] = o->last_commit_time
                             ? json{{"time", *o->last_commit_time}, {"subject", o->last_commit_subject.value_or("")}}
                             : json(nullptr);
      e["ahead"] = o->ahead;
      e["behind"] = o->behind;
      e["uncommitted"] = o->uncommitted_files > 0;
      e["uncommitted_files"] = o->uncommitted_files;
      e["ignored_files"] = o->ignored_files;
      json kept = json::array();
      for (const auto& w : o->kept) {
        kept.push_back({{"entry", w.name},
                        {"taken_at", w.taken_at().empty() ? json(nullptr) : json(w.taken_at())},
                        {"restore", restore_command(id)}});
      }
      e["kept"] = std::move(kept);
      e["held_back_by"] = o->clash ? json(o->clash->paths) : json(nullptr);
      list.push_back(std::move(e));
      continue;
    }
    std::string line = fmt::format("{} ({})", o->id, o->branch);
    if (o->last_commit_time) line += fmt::format("  {}  {}", *o->last_commit_time, o->last_commit_subject.value_or(""));
    if (sync_on) {
      // behind is read without a check of its own, so it must be set whenever ahead is.
      line += o->ahead ? fmt::format("  ahead {}, behind {}", *o->ahead, *o->behind) : std::string("  not fetched yet");
    }
    if (o->uncommitted_files > 0 || o->ignored_files > 0) line += "  uncommitted work: " + uncommitted_counts(*o);
    text += line + "\n";
    if (o->clash) text += "  " + pull_clash_text(id, *o->clash) + "\n";
    for (const auto& w : o->kept) {
      text += fmt::format("  kept work since {} (restore: {})\n", w.taken_at().empty() ? w.name : w.taken_at(),
                          restore_command(id));
    }
  }
  if (as_json) {
    // The replace handler writes U+FFFD for invalid UTF-8, which a commit subject or path may
    // hold; the default handler would throw and lose the whole list.
    out_line(json{{"agents", std::move(list)}}.dump(2, ' ', false, json::error_handler_t::replace));
  } else if (!text.empty()) {
    std::fputs(text.c_str(), stdout);
  }
  return code;
}

// The outcome is read in order: refusals first, then a failed removal, then a removal that may
// still carry an error.
int cmd_agent_remove(const std::string& agent, bool delete_branch, bool force) {
  if (!check_agent(agent)) return kUsage;
  const auto outcome = remove_agent(agent, {delete_branch, force});
  if (!outcome.refused.empty()) {
    std::string why;
    for (auto r : outcome.refused) why += (why.empty() ? "" : "; ") + removal_refusal_line(r, outcome);
    error_line(fmt::format("agent {} not removed: {} (--force removes it anyway)", agent, why));
    return kFailed;
  }
  if (!outcome.removed) {
    error_line(outcome.error);
    return kFailed;
  }
  // The worktree is gone by now. If delete_branch was asked for but error is set, the branch is
  // reported as kept, and the error follows with kFailed.
  out_line(fmt::format("removed agent {}'s worktree; branch {} {}", agent, agent_branch(agent),
                       delete_branch && outcome.error.empty()
                           ? "deleted"
                           : fmt::format("kept ('zib worktree --agent {}' brings the agent back)", agent)));
  if (!outcome.error.empty()) {
    error_line(outcome.error);
    return kFailed;
  }
  return kOk;
}

}  // namespace dwx::zib
