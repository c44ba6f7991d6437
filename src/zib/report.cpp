// Lines that several commands print alike.
#include "report.h"

#include <fmt/format.h>

#include <dwx/agents.h>
#include <dwx/clash.h>
#include <dwx/settings.h>
#include <dwx/text.h>
#include "output.h"

namespace dwx::zib {

void warn(std::string_view text) { error_line(fmt::format("warning: {}", text)); }

void warn_if_settings_unreadable() {
  if (auto fault = settings_fault_text()) warn(*fault);
}

std::string restore_command(std::string_view agent) { return fmt::format("zib restore --agent {}", agent); }

std::string with_worktree_hint(const Failure& failure, std::string_view agent) {
  if (failure.step != kOpenWorktreeStep) return failure.cause;
  const char* mends = failure.kind == Failure::Kind::Missing ? "creates it" : "repairs what it can";
  return fmt::format("{} ('zib worktree --agent {}' {})", failure.cause, agent, mends);
}

int report_round(std::string_view what, const std::string& agent, const std::expected<SyncRound, SyncError>& round) {
  if (round) {
    out_line(*round == SyncRound::Skipped
                 ? fmt::format("{} of agent {} skipped: another sync of this agent is running", what, agent)
                 : fmt::format("{} of agent {} done", what, agent));
    return kOk;
  }
  const SyncError& e = round.error();
  switch (e.step) {
    case SyncStep::Gate:
      switch (e.gate) {
        case SyncGate::BackingOff:
          error_line(fmt::format("{} of agent {} not tried: {} (--force tries now)", what, agent, e.failure.cause));
          break;
        case SyncGate::Failing:
          error_line(fmt::format("{}; check the remote, then switch it on again with 'zib sync enable --remote URL'",
                                 e.failure.cause));
          break;
        default: error_line(fmt::format("{}; switch it on with 'zib sync enable --remote URL'", e.failure.cause));
      }
      break;
    case SyncStep::Clash: error_line(pull_clash_text(agent, {{}, {}, e.paths, {}})); break;
    case SyncStep::Worktree:
      error_line(fmt::format("{} of agent {} not tried: {}", what, agent, one_line(e.failure.cause)));
      break;
    default: error_line(fmt::format("{} of agent {} failed: {}", what, agent, e.failure.cause));
  }
  return kFailed;
}

}  // namespace dwx::zib
