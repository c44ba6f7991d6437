// zib commit: exactly the named files of the agent's worktree, stamped.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include <dwx/agents.h>
#include <dwx/paths.h>
#include <dwx/tracked.h>
#include "output.h"
#include "report.h"

namespace dwx::zib {

namespace {

struct CommitArgs {
  std::string agent, message;
  std::vector<std::string> files;
};

int commit(const CommitArgs& a) {
  if (!check_agent(a.agent)) return kUsage;
  // The commit is made all the same, but with sync off it is not pushed: the person must know.
  warn_if_settings_unreadable();
  PayloadReport report;
  auto r = commit_agent_payload(a.agent, a.files, a.message, &report);
  if (!r) {
    error_line(r.error().message());
    return kFailed;
  }
  // The commit said its head; git is asked only when it did not, or the sync moved the branch.
  auto head = short_head_if_current(report.made, agent_branch(a.agent));
  if (!head) head = agent_head(a.agent, std::chrono::milliseconds(kLocalLimit));
  const std::string made = fmt::format("committed {} file(s) to {}{}", a.files.size(), agent_branch(a.agent),
                                       head ? " at " + *head : std::string());
  out_line(made);
  // The push is best-effort, so the exit code stays 0; the person must still know.
  say_not_pushed(made, report.not_pushed);
  return kOk;
}

}  // namespace

void add_commit_command(Cmd& root, int& code) {
  auto args = std::make_shared<CommitArgs>();
  Cmd cmd = root.command("commit",
                         "Commit exactly the named files of the agent's worktree (nothing else "
                         "that is staged), stamped with the machine, project, branch and head "
                         "they came from; a named file goes in even when it is ignored (inside a "
                         "named folder the ignore rules apply); fails, committing nothing, when the "
                         "worktree is not on the agent's branch or a named path is, lies in or "
                         "holds a git repository of its own");
  cmd.option("--agent", args->agent, kAgentHelp).required();
  cmd.option("-m,--message", args->message, "Commit message (may be empty)");
  cmd.option("FILE", args->files, "Files, relative to the agent's worktree").required();
  cmd.runs([args, &code] { code = commit(*args); });
}

}  // namespace dwx::zib
