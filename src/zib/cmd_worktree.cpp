// zib worktree: the agent's worktree, made when missing, and its path.
#include <memory>
#include <string>

#include "cli.h"
#include <dwx/paths.h>
#include <dwx/tracked.h>
#include "output.h"

namespace dwx::zib {

// Registers the command that makes sure an agent's worktree exists and prints its path. The path
// is the sole result line, printed just on success, so a failure leaves an error line and a
// non-zero code instead.
void add_worktree_command(Cmd& root, int& code) {
  auto agent = std::make_shared<std::string>();
  Cmd cmd = root.command("worktree", "Create the agent's worktree if needed and print its path");
  cmd.option("--agent", *agent, kAgentHelp).required();
  cmd.runs([agent, &code] {
    if (!check_agent(*agent)) {
      code = kUsage;
      return;
    }
    auto wt = ensure_agent_worktree(*agent);
    if (!wt) {
      error_line(wt.error().message());
      code = kFailed;
      return;
    }
    out_line(path_text(*wt));
  });
}

}  // namespace dwx::zib
