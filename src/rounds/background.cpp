// The hooks' work: whether a round is worth a process, starting it detached, and running it.
#include "dwx/background.h"

#include <filesystem>
#include <system_error>

#include "dwx/ids.h"
#include "dwx/live_agents.h"
#include "dwx/paths.h"
#include "dwx/platform/process.h"
#include "dwx/prompt.h"
#include "dwx/settings.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxLogBytes = 1 << 20;

// Sync is ready and one of the agents is due for a pull: only then is a round worth a process.
// The settings come first: with sync off, nothing else is read.
bool round_worth_starting(const Settings& settings, const std::function<std::vector<std::string>()>& agents) {
  const std::string now = now_text();
  return background_sync_ready(settings, now) && !due_agents(settings.zib, agents(), now).empty();
}

}  // namespace

std::optional<std::uint32_t> start_background_round(const std::vector<std::string>& command) {
  return start_detached(command, true);
}

std::optional<std::uint32_t> start_detached(const std::vector<std::string>& command, bool low_priority) {
  if (command.empty()) return std::nullopt;
  const fs::path log = sync_log_path();
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (auto size = fs::file_size(log, ec); !ec && size > kMaxLogBytes) {
    fs::rename(log, fs::path(log).concat(".1"), ec);
  }
  platform::Command cmd;
  cmd.program = command.front();
  cmd.args.assign(command.begin() + 1, command.end());
  cmd.stdin_mode = platform::StreamMode::Null;
  cmd.stdout_mode = platform::StreamMode::File;
  cmd.stderr_mode = platform::StreamMode::File;
  cmd.stdout_file = log;
  cmd.stderr_file = log;
  cmd.own_group = true;
  cmd.low_priority = low_priority;
  auto child = platform::Process::start(cmd);
  if (!child) return std::nullopt;
  const std::uint32_t pid = child->pid();
  child->detach();
  return pid;
}

void serve_prompt(const RoundCommand& command) { serve_prompt(command, read_live_agents); }

void serve_prompt(const RoundCommand& command, const std::function<std::vector<std::string>()>& live_agents) {
  serve_prompt(command, live_agents, load_settings());
}

void serve_prompt(const RoundCommand& command, const std::function<std::vector<std::string>()>& live_agents,
                  const Settings& settings) {
  // One process at most, however many agents are live; none when every live agent was pulled
  // within the interval, or while a round runs (it is asked for one more pass instead).
  if (!round_worth_starting(settings, live_agents)) return;
  // Held while the round starts, and noted until the round holds it itself: the prompts that
  // come meanwhile leave the work to that round instead of starting rounds of their own.
  if (auto claim = claim_prompt_round()) {
    if (auto round = start_background_round(command(std::nullopt))) note_round_starting(*round);
  }
}

void serve_agent_pull(const std::string& agent, const RoundCommand& command) {
  if (!is_valid_id(agent)) return;
  if (round_worth_starting(load_settings(), [&] { return std::vector<std::string>{agent}; })) {
    (void)start_background_round(command(agent));
  }
}

}  // namespace dwx
