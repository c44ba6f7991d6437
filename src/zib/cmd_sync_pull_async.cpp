// zib sync-pull-async: the hook that starts a background pull of one agent.
#include <memory>
#include <string>

#include "cli.h"
#include "prompt_hooks.h"

namespace dwx::zib {

void add_sync_pull_async_command(Cmd& root, int& code) {
  auto agent = std::make_shared<std::string>();
  Cmd cmd = root.command(
      "sync-pull-async",
      "Hook: when sync is on and not backing off, start a background pull of the agent (output to the sync "
      "log) unless it was pulled within the pull interval; returns at once, prints nothing on standard output, "
      "always exits 0");
  cmd.option("--agent", *agent, kAgentHelp).required();
  cmd.runs([agent, &code] { code = cmd_sync_pull_async(*agent); });
}

}  // namespace dwx::zib
