// Lines that several commands print alike.
#include "report.h"

#include <fmt/format.h>

#include <dwx/agents.h>
#include <dwx/clash.h>
#include <dwx/paths.h>
#include <dwx/settings.h>
#include <dwx/text.h>
#include "output.h"

namespace dwx::zib {

// Turns results from the library into the messages that commands print, so that the wording for a
// given outcome is settled in one place. Some functions only build a string for the caller to
// print; the others print through error_line or out_line themselves. report_round goes furthest:
// it maps a finished or failed sync round to both a message and an exit code.
void warn(std::string_view text) { error_line(fmt::format("warning: {}", text)); }

void warn_if_settings_unreadable() {
  if (auto fault = settings_fault_text()) warn(*fault);
}

std::string restore_command(std::string_view agent) { return fmt::format("zib restore --agent {}", agent); }

// The hint is added only when opening the worktree was the step that failed; for another step the
// cause comes back unchanged. Only a missing worktree is said to be created, any other kind to be
// repaired.
std::string with_worktree_hint(const Failure& failure, std::string_view agent) {
  if (failure.step != kOpenWorktreeStep) return failure.cause;
  const char* mends = failure.kind == Failure::Kind::Missing ? "creates it" : "repairs what it can";
  return fmt::format("{} ('zib worktree --agent {}' {})", failure.cause, agent, mends);
}

std::string conflict_copy_line(std::string_view copy) {
  return fmt::format(
      "conflict copy {}: another machine's version of a file changed on both sides; merge it, then "
      "remove it",
      copy);
}

std::string refused_line(std::string_view id, const AgentFailure& failure) {
  return fmt::format("the remote refused {} {} time(s), last {}: {}; next try {}", agent_branch(id),
                     failure.consecutive_failures, failure.last_failure_ts.value_or("-"),
                     one_line(failure.last_failure_reason.value_or("no reason recorded")),
                     failure.next_retry_after_ts.value_or("-"));
}

void say_not_pushed(std::string_view what, const std::optional<NotPushed>& not_pushed) {
  if (!not_pushed) return;
  error_line(fmt::format("{}; not pushed: {} (next try {})", what, not_pushed->why, not_pushed->next_try));
}

// The lines in said come first, whether the round worked or not. A round that returned a value
// gives kOk, even one skipped or left unpushed; kFailed is kept for errors.
int report_round(std::string_view what, const std::string& agent, const Outcome<SyncRound>& round,
                 const std::vector<std::string>& said) {
  for (const auto& line : said) out_line(line);
  if (round) {
    switch (*round) {
      case SyncRound::Skipped:
        out_line(fmt::format("{} of agent {} skipped: another sync of this agent is running", what, agent));
        break;
      case SyncRound::PushLeft:
        out_line(
            fmt::format("{} of agent {}: another machine kept pushing first; its work is here, and the next "
                        "round pushes this side's",
                        what, agent));
        break;
      case SyncRound::Done: out_line(fmt::format("{} of agent {} done", what, agent)); break;
    }
    return kOk;
  }
  const Failure& e = round.error();
  // The step is tested before the kind because the gate uses the kinds in its own sense: Busy
  // means backing off here, and Missing means failing. The clash test below therefore never sees a
  // gate error.
  if (e.step == kGateStep) {
    switch (e.kind) {
      case Failure::Kind::Busy:  // backing off
        error_line(fmt::format("{} of agent {} not tried: {} (--force tries now)", what, agent, e.cause));
        break;
      case Failure::Kind::Missing:  // failing
        error_line(
            fmt::format("{}; check the remote, then switch it on again with 'zib sync enable --remote URL'", e.cause));
        break;
      default: error_line(fmt::format("{}; switch it on with 'zib sync enable --remote URL'", e.cause));
    }
  } else if (e.kind == Failure::Kind::Clash) {
    error_line(pull_clash_text(agent, {{}, {}, e.about, {}}));
  } else if (e.step == kLookAtWorktreeStep) {
    error_line(fmt::format("{} of agent {} not tried: {}", what, agent, one_line(e.cause)));
  } else {
    error_line(fmt::format("{} of agent {} failed: {}", what, agent, e.cause));
  }
  return kFailed;
}

}  // namespace dwx::zib
