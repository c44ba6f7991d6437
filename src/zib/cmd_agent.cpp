// zib agent remove: retiring an agent's worktree.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "cli.h"
#include <dwx/agents.h>
#include <dwx/paths.h>
#include "output.h"

namespace dwx::zib {

namespace {

struct RemoveArgs {
  std::string agent;
  bool delete_branch = false;
  bool force = false;
};

std::string refusal_line(RemovalRefusal r, const RemovalOutcome& outcome) {
  std::string line = removal_refusal_line(r, outcome);
  if (r == RemovalRefusal::Kept) line += " ('zib restore' puts it back)";
  return line;
}

int remove(const RemoveArgs& a) {
  if (!check_agent(a.agent)) return kUsage;
  const auto outcome = remove_agent(a.agent, {a.delete_branch, a.force});
  if (!outcome.refused.empty()) {
    std::string why;
    for (auto r : outcome.refused) why += (why.empty() ? "" : "; ") + refusal_line(r, outcome);
    error_line(fmt::format("agent {} not removed: {} (--force removes it anyway)", a.agent, why));
    return kFailed;
  }
  if (!outcome.removed) {
    error_line(outcome.error);
    return kFailed;
  }
  out_line(fmt::format("removed agent {}'s worktree; branch {} {}", a.agent, agent_branch(a.agent),
                       a.delete_branch && outcome.error.empty()
                           ? "deleted"
                           : fmt::format("kept ('zib worktree --agent {}' brings the agent back)", a.agent)));
  if (!outcome.error.empty()) {
    error_line(outcome.error);
    return kFailed;
  }
  return kOk;
}

}  // namespace

void add_agent_command(Cmd& root, int& code) {
  auto args = std::make_shared<RemoveArgs>();
  Cmd agent = root.command("agent", "Retire an agent");
  agent.needs_command();
  Cmd cmd = agent.command(
      "remove",
      "Remove the agent's worktree and git's record of it; its branch stays (unless --delete-branch), and "
      "origin's branch is never touched. Refuses, unless --force, while the worktree holds files its head "
      "lacks (changed, staged, untracked or ignored) or a git repository of its own, or cannot be opened, or "
      "the agent has kept work, commits origin's copy lacks (sync on), or is listed as live");
  cmd.option("--agent", args->agent, kAgentHelp).required();
  cmd.flag("--delete-branch", args->delete_branch,
           "Delete the agent's branch too (refused, unless --force, while it holds commits no remote copy has)");
  cmd.flag("--force", args->force,
           "Remove despite uncommitted or ignored files, a git repository of its own, kept work, unpushed commits, "
           "the agent being live, or a worktree git cannot open");
  cmd.runs([args, &code] { code = remove(*args); });
}

}  // namespace dwx::zib
