// zib hooks install | uninstall | status: zib as the host agent's hook of each host event.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include <dwx/git.h>
#include <dwx/host_settings.h>
#include <dwx/paths.h>
#include <dwx/projects.h>
#include <dwx/settings.h>
#include <dwx/tracked.h>
#include <dwx/platform/env.h>
#include "output.h"
#include "report.h"

namespace dwx::zib {
namespace fs = std::filesystem;

namespace {

// Where zib notes the host settings files that its install made (see host_settings.h).
constexpr const char* kHostFilesRecord = "host-files.json";
// The folder of the agent's worktree that the host's own memory goes to. Not the worktree
// itself: the host lets the model write any Markdown file below its memory folder unasked, and
// tells it to treat each one as a memory (to update, merge, delete), which must not reach the
// agent's own notes; and its MEMORY.md index would stand among them.
constexpr const char* kHostMemoryFolder = "host-memory";

// The host's settings file of a scope, or the line that says why there is none.
std::optional<fs::path> settings_of(HookScope scope) {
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

int failed(const Failure& f) {
  error_line(f.cause);
  return f.kind == Failure::Kind::Invalid ? kUsage : kFailed;
}

// The agent whose worktree keeps the host's memory: --agent, else the current project's, by the
// rule the hooks use and recorded as they record it, so that the project's sessions are it.
// (The user scope without --agent is refused before this.)
std::optional<std::string> memory_agent(const std::optional<std::string>& agent) {
  if (agent) return agent;
  std::error_code ec;
  const fs::path project = fs::current_path(ec);
  if (ec) {
    error_line(fmt::format("cannot tell the current folder: {}", ec.message()));
    return std::nullopt;
  }
  auto found = project_agent(project, [&]() -> std::optional<std::string> {
    auto url = git_probe(project, {"config", "--get", "remote.origin.url"});
    if (!url || url->empty()) return std::nullopt;
    return url;
  });
  if (!found) {
    error_line(found.error().cause);
    return std::nullopt;
  }
  if (found->note) out_line(*found->note);
  return found->id;
}

int install(HookScope scope, const std::optional<std::string>& agent, bool host_memory) {
  // Before anything is looked at: a bad id is the caller's mistake, whatever the files say.
  if (agent && !check_agent(*agent)) return kUsage;
  if (host_memory && scope == HookScope::User && !agent) {
    error_line(
        "--host-memory with the user scope needs --agent ID: the user scope serves every project, and one "
        "memory folder for all of them would mix their agents' memories; give --agent ID, or run it in the "
        "project with --scope project");
    return kUsage;
  }
  auto file = settings_of(scope);
  if (!file) return kFailed;
  // The program the host runs is the small zib beside this one, which serves the hooks itself.
  auto zib = platform::sibling_program("zib");
  if (!zib) {
    error_line("cannot tell where zib is installed");
    return kFailed;
  }
  std::optional<fs::path> memory;
  std::string memory_id;
  if (host_memory) {
    auto id = memory_agent(agent);
    if (!id) return kFailed;
    memory_id = *id;
    // Made now: the host makes a missing memory folder itself, and a plain folder where the
    // worktree belongs would keep git from adding the worktree there.
    auto worktree = ensure_agent_worktree(memory_id);
    if (!worktree) {
      error_line(worktree.error().message());
      return kFailed;
    }
    std::error_code ec;
    memory = (fs::absolute(*worktree, ec) / kHostMemoryFolder).lexically_normal();
    if (ec) {
      error_line(fmt::format("cannot tell the absolute path of {}: {}", display_path(*worktree), ec.message()));
      return kFailed;
    }
  }
  auto outcome = install_zib_hooks(*file, *zib, agent, home_dir() / kHostFilesRecord, memory);
  if (!outcome) return failed(outcome.error());
  out_line(fmt::format(
      "{} {}:", outcome->change == HookFileChange::Written ? "installed zib's hooks in" : "already installed in",
      display_path(*file)));
  for (HookEvent event : kHookEvents) {
    out_line(fmt::format("  {}: {}", host_event_name(event), zib_hook_command(*zib, event, agent)));
  }
  if (memory) {
    out_line(fmt::format("  {}: {} (agent {}'s worktree)", kHostMemoryKey, display_path(*memory), memory_id));
    if (outcome->previous_memory) {
      out_line(fmt::format("  (it named {}, which zib had written; the memory files there stay where they are)",
                           *outcome->previous_memory));
    }
  }
  if (outcome->warning) warn(*outcome->warning);
  return kOk;
}

int uninstall(HookScope scope) {
  auto file = settings_of(scope);
  if (!file) return kFailed;
  auto outcome = uninstall_zib_hooks(*file, home_path() / kHostFilesRecord);
  if (!outcome) return failed(outcome.error());
  const char* said = "no hook of zib in";
  if (outcome->change == HookFileChange::Written) said = "removed zib's hooks from";
  if (outcome->change == HookFileChange::Removed) said = "removed zib's hooks, and the file zib had made:";
  out_line(fmt::format("{} {}", said, display_path(*file)));
  if (outcome->memory == MemoryChange::Removed) {
    out_line(fmt::format("removed the {} that zib had written (the memory files stay in the agent's worktree)",
                         kHostMemoryKey));
  }
  if (outcome->warning) warn(*outcome->warning);
  return kOk;
}

// One scope's lines: how much is installed, each event with its commands, and each program
// that the host could not run. False when one is broken.
bool show_scope(HookScope scope, const fs::path& file, const std::vector<InstalledHook>& hooks, const fs::path& cwd) {
  const auto events =
      static_cast<std::size_t>(std::count_if(std::begin(kHookEvents), std::end(kHookEvents), [&](HookEvent e) {
        return std::any_of(hooks.begin(), hooks.end(), [&](const InstalledHook& h) { return h.event == e; });
      }));
  std::string state = "not installed";
  if (events == std::size(kHookEvents)) {
    state = "installed";
  } else if (events > 0) {
    state = fmt::format("partly installed ({} of {} host events)", events, std::size(kHookEvents));
  }
  out_line(fmt::format("{}: {} ({})", hook_scope_word(scope), state, display_path(file)));
  std::vector<std::string> programs;
  for (HookEvent event : kHookEvents) {
    bool any = false;
    for (const auto& hook : hooks) {
      if (hook.event != event) continue;
      any = true;
      auto parsed = parse_zib_hook(hook.command);
      std::string note;
      if (parsed && parsed->older_form) note = " (the older hook-prompt; zib hooks install replaces it)";
      out_line(fmt::format("  {}: {}{}", host_event_name(event), hook.command, note));
      if (parsed && std::find(programs.begin(), programs.end(), parsed->program) == programs.end()) {
        programs.push_back(parsed->program);
      }
    }
    if (!any) out_line(fmt::format("  {}: not installed", host_event_name(event)));
  }
  bool whole = true;
  for (const auto& program : programs) {
    if (hook_program_runs(program, cwd)) continue;
    out_line(fmt::format("  broken: {} is missing; run zib hooks install again", program));
    whole = false;
  }
  return whole;
}

int status() {
  int code = kOk;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  for (HookScope scope : {HookScope::User, HookScope::Project}) {
    auto file = host_settings_path(scope, cwd);
    if (!file) {
      out_line(fmt::format("{}: no settings file (neither HOME nor USERPROFILE is set)", hook_scope_word(scope)));
      continue;
    }
    auto hooks = installed_zib_hooks(*file);
    if (!hooks) {
      error_line(hooks.error().cause);
      code = kFailed;
      continue;
    }
    if (!show_scope(scope, *file, *hooks, cwd)) code = kFailed;
    auto memory = installed_host_memory(*file, home_path() / kHostFilesRecord);
    if (!memory) {
      error_line(memory.error().cause);
      code = kFailed;
    } else if (!*memory) {
      out_line(fmt::format("  {}: not set", kHostMemoryKey));
    } else {
      out_line(fmt::format("  {}: {} ({})", kHostMemoryKey, (*memory)->value,
                           (*memory)->zibs ? "written by zib hooks install --host-memory" : "not zib's"));
    }
  }
  return code;
}

std::string install_notes() {
  std::string table;
  for (HookEvent event : kHookEvents) {
    table += fmt::format("  {:<18}<zib> hook {}\n", host_event_name(event), hook_event_word(event));
  }
  return "Writes, under \"hooks\" in the settings file, one entry for each host event:\n" + table +
         "<zib> is this zib's path, quoted for the shell; with --agent ID each command ends in\n"
         "'--agent ID'. An older '<zib> hook-prompt' entry is replaced by '<zib> hook prompt', and\n"
         "another zib's entry (another path, another agent) where it stands. A settings file that\n"
         "install makes is noted in <home>/" +
         std::string(kHostFilesRecord) +
         ", and uninstall removes it\n"
         "again while it holds nothing else.\n"
         "The agent of a session is, without --agent, the one of its project: the path of the\n"
         "project's origin URL (git@host:acme/app.git and https://host/acme/app both give acme-app),\n"
         "else the project folder's name, made valid for the identifier rule; each machine records\n"
         "project path -> agent in <home>/projects.json, and a second project that would get an id\n"
         "another already has gets -2, -3 ...\n"
         "With --host-memory the same file also gets \"autoMemoryDirectory\": the absolute path of the\n"
         "agent's worktree's host-memory folder (the worktree is made now), where the host writes its\n"
         "MEMORY.md and memory files; the hooks commit them with the rest. The user scope needs --agent.\n"
         "A value that zib did not write is the user's memory and is never moved: install refuses\n"
         "and names it. uninstall removes the value only while it is the one zib wrote.\n";
}

}  // namespace

namespace {

// One of the hooks' switches in zib's member of the settings file.
int set_hook_setting(const std::function<void(ZibSettings&)>& change, const std::string& said) {
  auto saved = update_zib_settings(change);
  if (!saved) {
    error_line(saved.error().cause);
    return kFailed;
  }
  out_line(said);
  return kOk;
}

void add_hook_settings(Cmd& hooks, int& code) {
  auto state = std::make_shared<std::string>();
  Cmd context = hooks.command("context",
                              "Switch on or off the line a session's start gives the agent: where its memory is "
                              "(on by default)");
  context.option("STATE", *state, "on or off").required().one_of({"on", "off"});
  context.runs([state, &code] {
    const bool on = *state == "on";
    code = set_hook_setting([on](ZibSettings& z) { z.session_context = on; },
                            on ? "a session's start tells the agent where its memory is"
                               : "a session's start no longer tells the agent where its memory is");
  });
  Cmd marks = hooks.command("checkpoints",
                            "Switch on or off the hooks' checkpoints: pulse at the end of each turn, commune before "
                            "a compaction, signoff at a session's end, boot of what a killed session left (on by "
                            "default)");
  marks.option("STATE", *state, "on or off").required().one_of({"on", "off"});
  marks.runs([state, &code] {
    const bool on = *state == "on";
    code = set_hook_setting([on](ZibSettings& z) { z.hook_checkpoints = on; },
                            on ? "the hooks commit the agent's worktree at the host's moments"
                               : "the hooks no longer commit the agent's worktree");
  });
  auto seconds = std::make_shared<int>(0);
  Cmd wait = hooks.command("pull-wait",
                           "How long a session's start waits for its agent's pull before the pull goes on "
                           "detached (default 3 s; 0 to 60)");
  wait.option("SECONDS", *seconds, "0 to 60").required().range(0, static_cast<int>(kMaxSessionPullSeconds));
  wait.runs([seconds, &code] {
    const auto s = static_cast<std::uint32_t>(*seconds);
    code = set_hook_setting([s](ZibSettings& z) { z.session_pull_seconds = s; },
                            fmt::format("a session's start waits up to {} s for its agent's pull", s));
  });
}

}  // namespace

void add_hooks_command(Cmd& root, int& code) {
  static const std::map<std::string, HookScope> kScopes{{"user", HookScope::User}, {"project", HookScope::Project}};
  auto scope = std::make_shared<std::string>("user");
  auto agent = std::make_shared<std::optional<std::string>>();
  Cmd hooks = root.command("hooks", "Register zib as the host agent's hook of each host event, or remove it");
  hooks.needs_command();
  const char* kScopeHelp = "user: ~/.claude/settings.json; project: ./.claude/settings.json";
  Cmd add = hooks.command("install",
                          "Add '<zib> hook EVENT' for each host event (SessionStart, UserPromptSubmit, Stop, "
                          "PreCompact, SessionEnd), replacing older entries of zib and keeping every other "
                          "setting and hook");
  add.option("--scope", *scope, kScopeHelp).one_of({"user", "project"}).show_default();
  add.option("--agent", *agent,
             "Every hook serves this agent (letters, digits, '_' and '-'); without it, each session's agent is its "
             "project's (below)");
  auto host_memory = std::make_shared<bool>(false);
  add.flag("--host-memory", *host_memory,
           "Also point the host's own automatic memory (autoMemoryDirectory) at the agent's worktree, folder "
           "host-memory, so that it is committed and synced: the agent of --agent, else (--scope project) the "
           "project's");
  add.notes(install_notes());
  add.runs([scope, agent, host_memory, &code] { code = install(kScopes.at(*scope), *agent, *host_memory); });
  Cmd drop = hooks.command("uninstall",
                           "Remove zib's hooks (both forms, every event), the autoMemoryDirectory that zib wrote, "
                           "and what that leaves empty; a settings file that zib made and that then holds nothing "
                           "goes too");
  drop.option("--scope", *scope, kScopeHelp).one_of({"user", "project"}).show_default();
  drop.runs([scope, &code] { code = uninstall(kScopes.at(*scope)); });
  Cmd look = hooks.command("status",
                           "List for each scope every host event with zib's command, each program that is gone "
                           "(exit 1), and the host's autoMemoryDirectory");
  look.runs([&code] { code = status(); });
  add_hook_settings(hooks, code);
}

}  // namespace dwx::zib
