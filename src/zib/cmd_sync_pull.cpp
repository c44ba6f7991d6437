// zib sync-pull: one pull round of the agent in the foreground.
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include <dwx/agent_sync.h>
#include "output.h"
#include "report.h"

namespace dwx::zib {

namespace {

// Runs one pull round of a single agent in the foreground and makes its outcome the exit code. The
// callback holds the parsed options through a shared pointer, so they outlive the function that
// registers the command.
struct PullArgs {
  std::string agent;
  bool force = false;
};

int pull(const PullArgs& a) {
  if (!check_agent(a.agent)) return kUsage;
  warn_if_settings_unreadable();
  std::vector<std::string> said;
  auto round = pull_agent(a.agent, a.force, &said);
  // The lines gathered in said go to report_round along with the outcome, which gives the exit
  // code for success and failure alike.
  return report_round("pull", a.agent, round, said);
}

}  // namespace

void add_sync_pull_command(Cmd& root, int& code) {
  auto args = std::make_shared<PullArgs>();
  Cmd cmd = root.command(
      "sync-pull",
      "Pull the agent's branch from origin now, one round, never touching its uncommitted files; where both sides "
      "changed a file, this side's version stays and origin's is kept beside it, one line each; fails while sync is "
      "off or backing off (see --force), or when origin changed files that hold uncommitted work here");
  cmd.option("--agent", args->agent, kAgentHelp).required();
  cmd.flag("--force", args->force, "Run even while failures are backing off");
  cmd.runs([args, &code] { code = pull(*args); });
}

}  // namespace dwx::zib
