// zib: the program host agents start at their moments. It serves the hook commands itself
// and runs the full command line (zib-cli, beside it) in its place for everything else.
//
// A hook's whole cost is this program's start: the command-line parser, the standard streams'
// initialisation and the dynamic loader would cost more than all the work of a hook that has
// nothing to do. So this program links neither the parser nor <iostream> (and is linked
// statically where the platform allows).
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <dwx/error.h>
#include <dwx/paths.h>
#include <dwx/platform/env.h>
#include <dwx/platform/process.h>
#include <dwx/text.h>
#include "prompt_hooks.h"
#include "output.h"

namespace {

using namespace dwx::zib;

// The hooks' exact forms that this program serves; any other (help, a bad option) goes to the
// full command line, which answers it as it answers every command.
std::optional<std::string> async_agent(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[1] != "sync-pull-async") return std::nullopt;
  if (args.size() == 4 && args[2] == "--agent") return args[3];
  if (args.size() == 3 && args[2].starts_with("--agent=")) return args[2].substr(8);
  return std::nullopt;
}

// `zib hook EVENT [--agent ID | --agent=ID]`, served here unless help is asked for. Any other
// form is still a hook the host runs: it is served too, and the words that do not fit are the
// hook's problem to log (an empty event), never a usage error that the host would take for
// "block".
struct HookArgs {
  std::string event;
  std::optional<std::string> agent;
};
std::optional<HookArgs> hook_args(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "hook") return std::nullopt;
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") return std::nullopt;
  }
  HookArgs hook;
  std::size_t words = 0;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--agent" && i + 1 < args.size()) {
      hook.agent = args[++i];
    } else if (args[i].starts_with("--agent=")) {
      hook.agent = args[i].substr(8);
    } else if (++words == 1) {
      hook.event = args[i];
    } else {
      hook.event += " " + args[i];  // no such event: logged as what it is
    }
  }
  return hook;
}

// Whatever happens, a hook exits 0: a failing hook must never get in the person's way.
template <typename Hook>
int serve(Hook hook) {
  try {
    return hook();
  } catch (const dwx::FatalError& e) {
    error_line(e.what());
  } catch (const std::exception& e) {
    error_line(std::string("unexpected error: ") + e.what());
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  dwx::platform::restore_child_signal_default();
  // UTF-8 arguments on every platform (Windows hands argv over in its ANSI code page).
  const std::vector<std::string> args = dwx::platform::command_line_args(argc, argv);
  if (args.size() == 2 && args[1] == "hook-prompt") return serve([] { return cmd_hook_prompt(); });
  if (auto agent = async_agent(args)) return serve([&] { return cmd_sync_pull_async(*agent); });
  if (auto hook = hook_args(args)) return serve([&] { return cmd_hook(hook->event, hook->agent); });

  const auto program = full_program();
  std::error_code failed = std::make_error_code(std::errc::no_such_file_or_directory);
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  if (program) failed = dwx::platform::run_in_place(*program, rest);
  error_line("cannot run " + (program ? dwx::path_text(*program) : std::string("zib-cli")) + ": " +
             dwx::io_error_text(failed));
  return args.size() > 1 && is_hook_command(args[1]) ? kOk : kFailed;
}
