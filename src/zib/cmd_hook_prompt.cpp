// zib hook-prompt: the hook the host runs on every prompt.
#include "cli.h"
#include "prompt_hooks.h"

namespace dwx::zib {

void add_hook_prompt_command(Cmd& root, int& code) {
  Cmd cmd = root.command(
      "hook-prompt",
      "Prompt hook: drains the hook JSON from standard input (up to 1 MiB, 2 s), prints nothing on standard "
      "output, always exits 0; when sync is on and not backing off, starts one background round that pulls the "
      "agents in ~/.claude/LIVE_AGENT_IDS.json not pulled within the pull interval (or marks one more round "
      "wanted while a round runs)");
  cmd.runs([&code] { code = cmd_hook_prompt(); });
}

}  // namespace dwx::zib
