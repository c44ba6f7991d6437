// A hook's detached work: what the host's moment asks of the agent's worktree (a checkpoint,
// the worktree made) and the agent's round, in a process of its own writing to the sync log.
#include <fmt/format.h>

#include <system_error>

#include "dwx/prompt.h"
#include "dwx/git.h"
#include "dwx/host_hook.h"
#include "dwx/ids.h"
#include "dwx/paths.h"
#include "dwx/platform/process.h"
#include "dwx/round.h"
#include "dwx/settings.h"
#include "dwx/sync.h"
#include "dwx/timestamps.h"
#include "dwx/tracked.h"

namespace dwx {
namespace fs = std::filesystem;

namespace {

// The checkpoint of a moment, said in the log when it made a commit or failed.
bool checkpoint(const std::string& agent, Trigger trigger, std::string_view event, const RoundLog& log) {
  auto made = checkpoint_agent(agent, trigger, "");
  if (!made) {
    log(fmt::format("zib hook {}: the {} checkpoint of agent {} failed: {}", event, trigger_word(trigger), agent,
                    made.error().message()));
    return false;
  }
  if (made->result == Checkpoint::Result::Busy) {
    log(fmt::format("zib hook {}: agent {}'s worktree stayed busy; no {} checkpoint was made", event, agent,
                    trigger_word(trigger)));
    return false;
  }
  if (made->made()) {
    log(fmt::format("zib hook {}: checkpoint ({}) of {} file(s) committed to {}", event, trigger_word(trigger),
                    made->files, agent_branch(agent)));
  }
  return made->made();
}

void session_start(const std::string& agent, const std::optional<fs::path>& ready, const RoundLog& log) {
  // Whatever happens, the hook that waits is let go at the end.
  struct Release {
    const std::optional<fs::path>& ready;
    ~Release() {
      std::error_code ignored;
      if (ready) fs::remove(*ready, ignored);
    }
  } release{ready};
  // A worktree that is there is the pull's to check (it mends one git cannot open): making sure
  // of it here too would cost the seed's prune and the remote's wiring a second time.
  fs::path worktree = agent_dir(agent);
  std::error_code ec;
  if (!fs::is_regular_file(worktree / ".git", ec)) {
    auto made = ensure_agent_worktree(agent);
    if (!made) {
      log(fmt::format("zib hook session-start: agent {}'s worktree cannot be had: {}", agent, made.error().message()));
      return;
    }
    worktree = *made;
  }
  const Settings settings = load_settings();
  if (!background_sync_ready(settings, now_text())) return;
  // What a session that was killed left uncommitted is its work: committed before the pull, so
  // that origin's changes are replayed onto it rather than held back by it.
  if (settings.zib.hook_checkpoints) {
    auto made = checkpoint_agent_worktree(worktree, agent, Trigger::Boot, "", kLocalLimit, kAgentLockWait);
    if (!made) {
      log(fmt::format("zib hook session-start: the boot checkpoint of agent {} failed: {}", agent,
                      made.error().message()));
    } else if (made->made()) {
      log(fmt::format("zib hook session-start: checkpoint (boot) of {} file(s) committed to {}", made->files,
                      agent_branch(agent)));
    }
  }
  // The round's pull: a failing fetch is recorded and backs off as the prompts' rounds do, and
  // what the branch has ahead (the boot checkpoint among it) is pushed.
  run_session_pull(agent, log);
}

}  // namespace

void run_hook_work(HookEvent event, const std::string& agent, const std::optional<fs::path>& ready,
                   const RoundLog& log) {
  if (!is_valid_id(agent)) return;
  set_background_git(true);
  if (event == HookEvent::SessionStart) return session_start(agent, ready, log);
  // Everything else runs beside the person's next prompt: it gives way.
  platform::lower_own_priority();
  const bool checkpoints = load_zib_settings().hook_checkpoints;
  switch (event) {
    case HookEvent::Stop:
      // A checkpoint that made a commit has already had its round (pull, then push).
      if (!(checkpoints && checkpoint(agent, Trigger::Pulse, "stop", log))) run_agent_round(agent, log);
      return;
    case HookEvent::PreCompact:
      if (checkpoints) checkpoint(agent, Trigger::Commune, "pre-compact", log);
      return;
    case HookEvent::SessionEnd:
      if (checkpoints) checkpoint(agent, Trigger::Signoff, "session-end", log);
      return;
    case HookEvent::SessionStart:
    case HookEvent::Prompt: return;
  }
}

}  // namespace dwx
