// zib checkpoint: everything the agent's worktree holds that its branch lacks, committed at one
// of the moments of the agent's life.
#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include <dwx/agents.h>
#include <dwx/paths.h>
#include <dwx/tracked.h>
#include "output.h"
#include "report.h"

namespace dwx::zib {

namespace {

struct CheckpointArgs {
  std::string agent, trigger, message;
};

// The trigger a word names, matched exactly: no other case, no space, nothing around it.
std::optional<Trigger> trigger_of(std::string_view word) {
  for (Trigger t : {Trigger::Boot, Trigger::Pulse, Trigger::Commune, Trigger::Signoff}) {
    if (trigger_word(t) == word) return t;
  }
  return std::nullopt;
}

int checkpoint(const CheckpointArgs& a) {
  if (!check_agent(a.agent)) return kUsage;
  const auto trigger = trigger_of(a.trigger);
  if (!trigger) {
    error_line(invalid_trigger_failure(a.trigger).cause);
    return kUsage;
  }
  warn_if_settings_unreadable();
  std::optional<NotPushed> not_pushed;
  auto made = checkpoint_agent(a.agent, *trigger, a.message, &not_pushed);
  if (!made) {
    error_line(store_failure_text(made.error()));
    return kFailed;
  }
  if (made->result == Checkpoint::Result::Busy) {
    error_line(fmt::format("another process kept agent {}'s worktree busy; nothing was committed", a.agent));
    return kFailed;
  }
  for (const auto& folder : made->not_stored) warn(not_stored_line(folder));
  if (made->result == Checkpoint::Result::Nothing) {
    out_line(fmt::format("nothing to checkpoint: agent {}'s worktree holds nothing its branch lacks", a.agent));
    return kOk;
  }
  // The commit said its head; git is asked only when it did not, or the sync moved the branch.
  auto head = short_head_if_current(made->commit, agent_branch(a.agent));
  if (!head) head = agent_head(a.agent, std::chrono::milliseconds(kLocalLimit));
  const std::string line = fmt::format("checkpoint ({}) of {} file(s) committed to {}{}", a.trigger, made->files,
                                       agent_branch(a.agent), head ? " at " + *head : std::string());
  out_line(line);
  say_not_pushed(line, not_pushed);
  return kOk;
}

}  // namespace

void add_checkpoint_command(Cmd& root, int& code) {
  auto args = std::make_shared<CheckpointArgs>();
  Cmd cmd = root.command("checkpoint",
                         "Commit everything git shows in the agent's worktree (changed, new and deleted files; "
                         "ignored ones stay out, and so does a folder that is a git repository of its own, "
                         "with one line saying so), stamped, at one of the agent's moments: its message starts with "
                         "the trigger word, and its stamp ends with 'Trigger: WORD'; refuses while the worktree "
                         "holds unresolved conflicts, and commits nothing when there is nothing to commit");
  cmd.option("--agent", args->agent, kAgentHelp).required();
  cmd.option("--trigger", args->trigger, "The moment: boot, pulse, commune or signoff").required();
  cmd.option("-m,--message", args->message, "What follows the trigger word in the message (default: the files' count)");
  cmd.runs([args, &code] { code = checkpoint(*args); });
}

}  // namespace dwx::zib
