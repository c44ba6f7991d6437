// zib hooks install | uninstall | status: zib as the host agent's prompt hook.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include <dwx/host_hooks.h>
#include <dwx/paths.h>
#include <dwx/platform/env.h>
#include "output.h"

namespace dwx::zib {
namespace fs = std::filesystem;

namespace {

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

int install(HookScope scope) {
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
    error_line(changed.error().cause);
    return kFailed;
  }
  out_line(fmt::format("{} {}: {}",
                       *changed == HookFileChange::Written ? "installed the prompt hook in" : "already installed in",
                       display_path(*file), command));
  return kOk;
}

int uninstall(HookScope scope) {
  auto file = settings_of(scope);
  if (!file) return kFailed;
  auto changed = uninstall_prompt_hook(*file);
  if (!changed) {
    error_line(changed.error().cause);
    return kFailed;
  }
  out_line(fmt::format(
      "{} {}", *changed == HookFileChange::Written ? "removed the prompt hook from" : "no prompt hook of zib in",
      display_path(*file)));
  return kOk;
}

int status() {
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
      error_line(hooks.error().cause);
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

}  // namespace

void add_hooks_command(Cmd& root, int& code) {
  static const std::map<std::string, HookScope> kScopes{{"user", HookScope::User}, {"project", HookScope::Project}};
  auto scope = std::make_shared<std::string>("user");
  Cmd hooks = root.command("hooks", "Register zib as the host agent's prompt hook, or remove it");
  hooks.needs_command();
  const char* kScopeHelp = "user: ~/.claude/settings.json; project: ./.claude/settings.json";
  Cmd add =
      hooks.command("install",
                    "Add '<zib> hook-prompt' as the host's prompt hook (UserPromptSubmit), replacing an older entry of "
                    "zib and keeping every other setting and hook");
  add.option("--scope", *scope, kScopeHelp).one_of({"user", "project"}).show_default();
  add.runs([scope, &code] { code = install(kScopes.at(*scope)); });
  Cmd drop = hooks.command("uninstall", "Remove zib's prompt hook, and what that leaves empty");
  drop.option("--scope", *scope, kScopeHelp).one_of({"user", "project"}).show_default();
  drop.runs([scope, &code] { code = uninstall(kScopes.at(*scope)); });
  Cmd look = hooks.command("status", "Say for each scope whether the hook is installed and which zib it runs");
  look.runs([&code] { code = status(); });
}

}  // namespace dwx::zib
