// A hook's detached work: what the host's moment asks of the agent's worktree (a checkpoint,
// the worktree made) and the agent's round, in a process of its own writing to the sync log.
#include "dwx/host_hook.h"

#include <fmt/format.h>

#include <system_error>

#include "dwx/prompt.h"
#include "dwx/error.h"
#include "dwx/git.h"
#include "dwx/ids.h"
#include "dwx/paths.h"
#include "dwx/locks.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/platform/process.h"
#include "dwx/round.h"
#include "dwx/settings.h"
#include "dwx/stamp.h"
#include "dwx/store_files.h"
#include "dwx/sync.h"
#include "dwx/text.h"
#include "dwx/timestamps.h"
#include "dwx/tracked.h"
#include "dwx/agent_info.h"

namespace dwx {
namespace fs = std::filesystem;

namespace {

// The checkpoint of a moment, said in the log when it made a commit or failed.
bool checkpoint(const std::string& agent, Trigger trigger, std::string_view event, const RoundLog& log) {
  auto made = checkpoint_agent(agent, trigger, "");
  if (!made) {
    log(fmt::format("zib hook {}: the {} checkpoint of agent {} failed: {}", event, trigger_word(trigger), agent,
                    store_failure_text(made.error())));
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

// The project the session works in, as the host's hook found it: the host's project folder,
// else the folder the host started the hook in (this process's, inherited).
StampContext session_project() {
  if (auto dir = platform::get_env("CLAUDE_PROJECT_DIR"); dir && !dir->empty()) {
    fs::path path = path_from_text(*dir);
    if (path.is_absolute()) return collect_project_context(path.lexically_normal());
  }
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  return collect_project_context(ec ? fs::path(".") : here);
}

// The message of a change of info.json: what joined.
std::string info_message(const std::optional<TrackedAgentInfo>& before, bool unreadable, const TrackedAgentInfo& after,
                         const std::string& where) {
  std::string message;
  if (before && after.machine_history.size() == before->machine_history.size()) {
    message = fmt::format("info: project {} joins", where);
  } else {
    message = fmt::format("info: machine {} joins", after.last_machine_name);
    if (!before || after.project_history.size() > before->project_history.size()) {
      message += fmt::format(", in project {}", where);
    }
  }
  if (unreadable) message += " (it replaces an unreadable info.json)";
  return message;
}

// The agent's info.json, brought up to this session's machine and project and committed alone,
// but only when one of them is new to it: a start on a known machine in a known project writes
// nothing. A file that is no record (missing, broken, too big) is replaced by a fresh one; the
// broken bytes stay in the branch's history. Read and written under the agent's lock, so that
// two sessions starting at once each add their entry; committed after it is let go, since a
// commit may open the store, which takes other agents' locks.
void keep_agent_info(const std::string& agent, const fs::path& worktree, const RoundLog& log) {
  const StampContext here = session_project();
  const std::string machine = first_line(here.machine);
  const std::string project = first_line(here.project);
  const std::string branch = here.branch ? first_line(*here.branch) : std::string();
  const std::string where = branch.empty() ? project : fmt::format("{} ({})", project, branch);
  std::string message;
  {
    auto lock = agent_lock(agent_branch(agent), kAgentLockWait);
    if (lock.busy()) {
      log(fmt::format("zib hook session-start: agent {}'s worktree stayed busy; its info.json was not kept", agent));
      return;
    }
    const fs::path file = worktree / "info.json";
    std::error_code ec;
    const bool present = fs::symlink_status(file, ec).type() != fs::file_type::not_found;
    auto bytes = platform::read_regular_file(file, kMaxOutsideFileBytes);
    const auto before = bytes ? agent_info_from_text(*bytes) : std::nullopt;
    const std::string now = now_text();
    TrackedAgentInfo info = before.value_or(TrackedAgentInfo{agent, now, machine, std::nullopt, {}, {}});
    info.agent_id = agent;
    if (!note_agent_start(info, machine, project, branch, now) && before) return;
    if (auto written = write_atomic(file, agent_info_to_json(info)); !written) {
      log(fmt::format("zib hook session-start: cannot write agent {}'s info.json: {}", agent, written.error().cause));
      return;
    }
    message = info_message(before, present && !before, info, where);
  }
  auto committed = commit_agent(agent, {"info.json"}, message, kLocalLimit);
  // Another session's start, at the same moment, committed the file with this one's entry.
  if (!committed && !(committed.error().kind == Failure::Kind::Git && committed.error().cause == "nothing to commit")) {
    log(fmt::format("zib hook session-start: agent {}'s info.json was not committed: {}", agent,
                    store_failure_text(committed.error())));
  }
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
  // Before the pull, so that the pull replays it onto what the other machines recorded.
  keep_agent_info(agent, worktree, log);
  const Settings settings = load_settings();
  if (!background_sync_ready(settings, now_text())) return;
  // What a session that was killed left uncommitted is its work: committed before the pull, so
  // that origin's changes are replayed onto it rather than held back by it.
  if (settings.zib.hook_checkpoints) {
    auto made = checkpoint_agent_worktree(worktree, agent, Trigger::Boot, "", kLocalLimit, kAgentLockWait);
    if (!made) {
      log(fmt::format("zib hook session-start: the boot checkpoint of agent {} failed: {}", agent,
                      store_failure_text(made.error())));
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
