// zib sync-push: one push round of the agent in the foreground.
#include <memory>
#include <string>

#include "cli.h"
#include <dwx/agent_sync.h>
#include "output.h"
#include "report.h"

namespace dwx::zib {

namespace {

// Runs one push round of a single agent in the foreground. The id is checked first, so a bad one
// ends as a usage error before any settings are read or anything is pushed.
struct PushArgs {
  std::string agent;
  bool force = false;
};

int push(const PushArgs& a) {
  if (!check_agent(a.agent)) return kUsage;
  warn_if_settings_unreadable();
  return report_round("push", a.agent, push_agent(a.agent, a.force));
}

}  // namespace

void add_sync_push_command(Cmd& root, int& code) {
  auto args = std::make_shared<PushArgs>();
  Cmd cmd = root.command(
      "sync-push",
      "Push the agent's branch to origin now, one round; fails while sync is off or backing off (see --force)");
  cmd.option("--agent", args->agent, kAgentHelp).required();
  cmd.flag("--force", args->force, "Run even while failures are backing off");
  // The callback writes through a reference, so the caller's code variable must still exist when
  // the command runs.
  cmd.runs([args, &code] { code = push(*args); });
}

}  // namespace dwx::zib
