// zib sync-pull: one pull round of the agent in the foreground.
#include <memory>
#include <string>

#include "cli.h"
#include <dwx/agent_sync.h>
#include "output.h"
#include "report.h"

namespace dwx::zib {

namespace {

struct PullArgs {
  std::string agent;
  bool force = false;
};

int pull(const PullArgs& a) {
  if (!check_agent(a.agent)) return kUsage;
  warn_if_settings_unreadable();
  return report_round("pull", a.agent, pull_agent(a.agent, a.force));
}

}  // namespace

void add_sync_pull_command(CLI::App& app, int& code) {
  auto args = std::make_shared<PullArgs>();
  auto* cmd = app.add_subcommand("sync-pull", "Pull the agent's branch from origin now, one round, never touching its uncommitted files; fails while sync is off or backing off (see --force), or when origin changed files that hold uncommitted work here");
  cmd->add_option("--agent", args->agent, kAgentHelp)->required();
  cmd->add_flag("--force", args->force, "Run even while failures are backing off");
  cmd->callback([args, &code] { code = pull(*args); });
}

}  // namespace dwx::zib
