// zib's sync commands: switching sync on and off, foreground rounds, and the background pulls
// that host agents fire on every prompt.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "dwx/clash.h"
#include "dwx/error.h"
#include "dwx/git.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/platform/process.h"
#include "dwx/prompt.h"
#include "dwx/remote.h"
#include "dwx/round.h"
#include "dwx/settings.h"
#include "dwx/store_files.h"
#include "dwx/sync.h"
#include "dwx/text.h"
#include "dwx/timestamps.h"
#include "dwx/tracked.h"
#include "commands.h"

namespace dwx::zib {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Why the settings could not be saved, in the user's terms.
std::string settings_error_text(const std::error_code& ec) {
  if (ec == std::errc::invalid_argument) return "it is not a regular file; nothing was written";
  if (ec == std::errc::file_too_large) {
    // Shifting right by 20 divides by 1,048,576 and so turns bytes into MiB: 8,388,608 would print
    // as 8.
    return fmt::format("it is larger than {} MiB; nothing was written", kMaxOutsideFileBytes >> 20);
  }
  if (ec == StoreFileError::NestedTooDeep) {
    return fmt::format("it is nested deeper than {} levels; nothing was written", kMaxJsonDepth);
  }
  if (ec == StoreFileError::WouldBeTooLarge) {
    return fmt::format("it would be larger than {} MiB; nothing was written", kMaxOutsideFileBytes >> 20);
  }
  if (ec == std::errc::timed_out) return "another process kept the settings locked";
  return io_error_text(ec);
}

// The limit is used just for the wording of a timeout, so callers must pass the limit the git run
// really had.
std::string git_failure_text(const GitRunError& e, std::chrono::seconds limit) {
  switch (e.kind) {
    case GitRunError::Kind::SpawnFailed: return "git cannot be run";
    case GitRunError::Kind::Timeout: return fmt::format("no answer within {} s", limit.count());
    case GitRunError::Kind::NonZero: return one_line(e.stderr_text);
    case GitRunError::Kind::Io: return failure_text(e);
  }
  // Reached for a kind that none of the cases covers, so each path returns a text.
  return failure_text(e);
}

// Turns the result of a pull or a push into one printed line and an exit status. A round skipped
// because another sync holds the agent counts as success, so scripts see 0 for it.
int report_round(const char* what, const std::string& agent, const std::expected<SyncRound, SyncError>& r) {
  if (!r) {
    switch (r.error().step) {
      // The clashing paths go in the third place; the other parts of the argument are left at
      // their defaults.
      case SyncStep::Clash: error_line(pull_clash_text(agent, {{}, {}, r.error().paths, {}})); break;
      case SyncStep::Worktree:
        error_line(fmt::format("{} of agent {} not tried: {}", what, agent, one_line(r.error().stderr_text)));
        break;
      default:
        // Messages from git can quote the remote address, so the text goes through redact_remote
        // before it is printed.
        error_line(fmt::format("{} of agent {} failed: {}", what, agent, redact_remote(failure_text(r.error()))));
    }
    return kFailed;
  }
  if (*r == SyncRound::Skipped) {
    out_line(fmt::format("{} of agent {} skipped: another sync of this agent is running", what, agent));
  } else {
    out_line(fmt::format("{} of agent {} done", what, agent));
  }
  return kOk;
}

// A sync record that breaks the reading rules is replaced whole by a change of the state: what it
// held (a remote address, say) is lost, so the person is told. A file that cannot be read at all
// is the save's to speak of: it keeps a copy, or refuses.
void warn_if_sync_record_replaced() {
  const auto stored = read_sync_settings();
  if (!stored && stored.error().kind == SettingsFault::Kind::BadSyncRecord) {
    error_line("warning: " + stored.error().describe() + "; its sync record is replaced");
  }
}

// What stops a foreground round before it starts: sync not on, or a back-off (unless forced).
std::optional<int> foreground_gate(const char* what, const std::string& agent, bool force) {
  const auto stored = read_sync_settings();
  if (!stored) error_line("warning: " + settings_fault_text(stored.error()));
  // After a failed read a default-built SyncSettings takes the place of the record and passes
  // through the same gate, so the warning above does not itself end the command.
  const SyncSettings s = stored.value_or(SyncSettings{});
  // Open returns nullopt, which tells the caller to go on. The other outcomes print their reason
  // and fall through to kFailed, which the caller returns as its exit status.
  switch (sync_gate(s, now_text(), force)) {
    case SyncGate::Open: return std::nullopt;
    case SyncGate::Failing:
      error_line(fmt::format("sync is failing ({}); check the remote, then switch it on again with 'zib sync enable "
                             "--remote URL'",
                             redact_remote(reason_text_for_people(s.last_failure_reason.value_or("no reason recorded")))));
      break;
    case SyncGate::Off:
      error_line(fmt::format("sync is {}; switch it on with 'zib sync enable --remote URL'", sync_state_word(s.state)));
      break;
    case SyncGate::BackingOff:
      error_line(fmt::format("{} of agent {} not tried: backing off after {} failure(s) until {} (--force tries now)",
                             what, agent, s.consecutive_failures, s.next_retry_after_ts.value_or("")));
      break;
  }
  return kFailed;
}

}  // namespace

std::string settings_fault_text(const SettingsFault& fault) {
  return fault.describe() + "; sync stays off until it is repaired";
}

// Returns true when it has printed the warning and false when the settings could be read.
bool warn_if_settings_unreadable() {
  const auto stored = read_sync_settings();
  if (stored) return false;
  error_line("warning: " + settings_fault_text(stored.error()));
  return true;
}

// Works in a fixed order: judge the address, ask the remote, save the settings, then point the
// worktrees at it. A refusal or failure in the first two steps returns before anything is saved,
// so the earlier sync setting stays in force.
int cmd_sync_enable(const std::string& given, int timeout_seconds) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // If the current directory cannot be found, nullopt is passed in its place, and the message for
  // InsideHome below shows the address as typed instead of its absolute form.
  const auto kept = remote_to_keep(given, ec ? std::nullopt : std::optional<fs::path>(cwd), home_dir());
  if (!kept) {
    switch (kept.error()) {
      case RemoteRefusal::Empty: error_line("the remote address is empty"); break;
      case RemoteRefusal::Credentials:
        error_line("the remote address carries a password or a token; keep credentials in a git credential helper, "
                   "not in zib's settings");
        break;
      case RemoteRefusal::Query:
        error_line("the remote address carries a query string; git remotes need none, and tokens belong in a git "
                   "credential helper");
        break;
      case RemoteRefusal::InsideHome:
        error_line(fmt::format("the remote {} lies inside the store's home {}: nothing would leave this machine",
                               redact_remote(ec ? given : absolute_remote(given, cwd)), path_text(home_dir())));
        break;
    }
    return kUsage;
  }
  const std::string& remote = *kept;
  const std::chrono::seconds limit(timeout_seconds);
  auto answered = remote_answers(remote, limit);
  if (!answered) {
    error_line(fmt::format("remote {} does not answer: {}", redact_remote(remote),
                           redact_remote(git_failure_text(answered.error(), limit))));
    return kFailed;
  }
  // Has to come before the update: once the record is replaced, there is nothing left to warn
  // about.
  warn_if_sync_record_replaced();
  auto saved = update_sync_settings([&](SyncSettings& s) {
    s.state = SyncState::Enabled;
    s.remote_url = remote;
    s.acked_ts = now_text();
    // A fresh start: what failed against the old setting is no reason to wait now.
    s.consecutive_failures = 0;
    s.last_failure_ts.reset();
    s.last_failure_reason.reset();
    s.next_retry_after_ts.reset();
  });
  if (!saved) {
    error_line(fmt::format("cannot write {}: {}", path_text(settings_path()), settings_error_text(saved.error())));
    return kFailed;
  }
  // The setting is already saved at this point, so a failure here is a warning and the command
  // still returns kOk. The 5 s serve only the wording of a timeout.
  if (auto rewired = set_store_remote(remote); !rewired) {
    error_line(fmt::format("warning: the agents' worktrees still have their old remote: {}",
                           redact_remote(git_failure_text(rewired.error(), 5s))));
  }
  out_line(fmt::format("sync enabled with remote {}", redact_remote(remote)));
  return kOk;
}

int cmd_sync_disable() {
  warn_if_sync_record_replaced();
  // Changes just the state and the time of the decision. The remote address and the failure fields
  // keep their values.
  auto saved = update_sync_settings([](SyncSettings& s) {
    s.state = SyncState::Declined;
    s.acked_ts = now_text();
  });
  if (!saved) {
    error_line(fmt::format("cannot write {}: {}", path_text(settings_path()), settings_error_text(saved.error())));
    return kFailed;
  }
  out_line("sync disabled");
  return kOk;
}

// The checks run from cheap to costly: the identifier first, since the branch and worktree are
// derived from it, then the gate, then the worktree. A pull stopped by the gate therefore does not
// reach the worktree step.
int cmd_sync_pull(const std::string& agent, bool force) {
  if (!check_agent(agent)) return kUsage;
  if (auto stop = foreground_gate("pull", agent, force)) return *stop;
  auto wt = ensure_agent_worktree(agent);
  if (!wt) {
    error_line(fmt::format("pull of agent {} failed: {}", agent, wt.error().message()));
    return kFailed;
  }
  return report_round("pull", agent, sync_pull(agent_branch(agent), *wt));
}

int cmd_background_round(const std::optional<std::string>& agent) {
  // A round runs beside the person's work and the hooks of the next prompts: it gives way.
  platform::lower_own_priority();
  // These switches are set before a round starts, so that its git runs and its first log line
  // already fall under them.
  set_background_git(true);
  stamp_output_lines(true);
  const RoundLog log = [](const std::string& line) { out_line(line); };
  if (agent) {
    // A bad identifier is reported by check_agent and no round runs, yet the status is still kOk.
    if (check_agent(*agent)) run_agent_round(*agent, log);
  } else {
    // read_live_agents is handed over as a function, not called here, so the list is read when the
    // round asks for it.
    run_background_round(read_live_agents, log);
  }
  return kOk;
}

int cmd_sync_interval(int seconds) {
  // The cast relies on the caller's range check: -1 would become 4294967295 seconds.
  auto saved = update_zib_settings([&](ZibSettings& z) { z.pull_interval_s = static_cast<std::uint32_t>(seconds); });
  if (!saved) {
    error_line(fmt::format("cannot write {}: {}", path_text(settings_path()), settings_error_text(saved.error())));
    return kFailed;
  }
  out_line(fmt::format("background pulls leave an agent alone for {} s after pulling it", seconds));
  // The sync record is left as it was: a broken one still keeps sync off.
  (void)warn_if_settings_unreadable();
  return kOk;
}

// Follows the same steps as cmd_sync_pull, including ensure_agent_worktree, because the push also
// works from the agent's worktree.
int cmd_sync_push(const std::string& agent, bool force) {
  if (!check_agent(agent)) return kUsage;
  if (auto stop = foreground_gate("push", agent, force)) return *stop;
  auto wt = ensure_agent_worktree(agent);
  if (!wt) {
    error_line(fmt::format("push of agent {} failed: {}", agent, wt.error().message()));
    return kFailed;
  }
  return report_round("push", agent, sync_push(agent_branch(agent), *wt));
}

}  // namespace dwx::zib
