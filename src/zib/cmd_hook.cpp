// zib hook EVENT: the hooks of the host agent's moments; and hook-work (hidden), the detached
// work they start.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include "prompt_hooks.h"
#include <dwx/host_hook.h>
#include <dwx/paths.h>
#include "output.h"

namespace dwx::zib {

namespace {

struct HookArgs {
  std::string event;
  std::optional<std::string> agent;
  std::optional<std::string> ready;
};

}  // namespace

void add_hook_command(Cmd& root, int& code) {
  auto args = std::make_shared<HookArgs>();
  Cmd cmd = root.command(
      "hook",
      "A hook of the host agent's moments, as 'zib hooks install' registers them. EVENT: session-start (the "
      "session's agent known, its worktree made, with sync on a boot checkpoint and a pull bounded by "
      "session_pull_seconds, then the host told where the memory is), prompt (what hook-prompt does, with this "
      "session's agent live), stop (a pulse checkpoint, then the agent's sync round), pre-compact (a commune "
      "checkpoint), session-end (a signoff checkpoint; the session no longer live). Reads the host's JSON on "
      "standard input (up to 1 MiB, 2 s), prints on standard output only the host's JSON reply, does its slow "
      "work detached, logs what went wrong to the sync log once, and always exits 0");
  cmd.option("event", args->event, "session-start, prompt, stop, pre-compact or session-end").required();
  cmd.option("--agent", args->agent,
             "The session's agent; without it, the agent of the session's project (see 'zib hooks install "
             "--help')");
  cmd.runs([args, &code] { code = cmd_hook(args->event, args->agent); });

  auto work = std::make_shared<HookArgs>();
  Cmd hidden = root.command("hook-work", "").hidden();
  hidden.option("event", work->event, "").required();
  hidden.option("--agent", work->agent, kAgentHelp);
  hidden.option("--ready", work->ready, "");
  hidden.runs([work, &code] {
    stamp_output_lines(true);
    const auto event = hook_event_of_word(work->event);
    if (event && work->agent) {
      std::optional<std::filesystem::path> ready;
      if (work->ready) ready = path_from_text(*work->ready);
      run_hook_work(*event, *work->agent, ready, [](const std::string& line) { out_line(line); });
    }
    code = kOk;
  });
}

}  // namespace dwx::zib
