// zib restore: the agent's kept work back into its worktree.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "cli.h"
#include <dwx/agents.h>
#include <dwx/paths.h>
#include "output.h"
#include "report.h"

namespace dwx::zib {

namespace {

// One entry's outcome; gives whether it stays kept.
bool report_entry(const RestoreOutcome::Entry& e, const std::string& agent, const std::string& wt) {
  std::string files;
  for (const auto& f : e.files) files += (files.empty() ? "" : ", ") + f;
  using Result = RestoreOutcome::Entry::Result;
  if (e.result == Result::Restored) {
    out_line(fmt::format("restored {} into {}", e.name, wt));
    return false;
  }
  if (e.result == Result::RestoredWithConflicts) {
    // Where git could not merge, the file keeps one version and the agent's lies beside it.
    std::string beside;
    for (const auto& [file, mine] : e.beside) {
      beside += fmt::format("; {} keeps the worktree's version and {} holds the agent's", file, mine);
    }
    out_line(fmt::format("restored {} into {} with conflicts in {}{}: resolve {}, then commit{}", e.name, wt, files,
                         beside, e.beside.empty() ? "the markers" : "them",
                         e.still_kept ? " (it stays kept: not every file of it could be kept in the worktree)" : ""));
    return e.still_kept;
  }
  error_line(fmt::format("{} not restored: {}{}{}; commit or move those files, then run '{}' again", e.name, e.why,
                         files.empty() ? "" : ": ", files, restore_command(agent)));
  return true;
}

int restore(const std::string& agent) {
  if (!check_agent(agent)) return kUsage;
  auto restored = restore_agent(agent);
  if (!restored) {
    error_line(restored.error().cause);
    return kFailed;
  }
  if (restored->outcome.entries.empty()) {
    out_line(fmt::format("agent {} has no kept work", agent));
    return kOk;
  }
  int code = kOk;
  for (const auto& e : restored->outcome.entries) {
    if (report_entry(e, agent, path_text(restored->worktree))) code = kFailed;
  }
  return code;
}

}  // namespace

void add_restore_command(Cmd& root, int& code) {
  auto agent = std::make_shared<std::string>();
  Cmd cmd = root.command(
      "restore",
      "Put the agent's kept work (uncommitted work that a pull of an earlier version took out and could not put back, "
      "listed by "
      "'zib status') into its worktree (added again on its branch when the agent was removed); a conflict "
      "leaves git's markers, a file git cannot merge keeps the worktree's version with the agent's beside it "
      "as NAME.mine, and uncommitted files in the way are never overwritten");
  cmd.option("--agent", *agent, kAgentHelp).required();
  cmd.runs([agent, &code] { code = restore(*agent); });
}

}  // namespace dwx::zib
