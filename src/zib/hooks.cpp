// The hooks: they decide whether a background round is needed, start it detached, and return.
#include "hooks.h"

#include <chrono>
#include <functional>
#include <system_error>

#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/process.h"
#include "dwx/prompt.h"
#include "dwx/round.h"
#include "dwx/settings.h"
#include "dwx/timestamps.h"
#include "output.h"

namespace dwx::zib {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxHookInput = 1 << 20;
constexpr auto kHookInputDeadline = 2s;
constexpr std::uintmax_t kMaxLogBytes = 1 << 20;

// The background round: a detached `zib-cli background-round` whose output goes to the log
// under the home. Its standard streams are the null device and the log, and it runs in a session
// of its own, so neither the caller's terminal nor the pipes a host agent waits on reach it.
std::optional<std::uint32_t> start_background_round(const std::optional<std::string>& agent) {
  auto program = full_program();
  if (!program) return std::nullopt;
  const fs::path log = sync_log_path();
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (auto size = fs::file_size(log, ec); !ec && size > kMaxLogBytes) {
    fs::rename(log, fs::path(log).concat(".1"), ec);
  }
  platform::Command cmd;
  cmd.program = path_text(*program);
  cmd.args = {"background-round"};
  if (agent) cmd.args.insert(cmd.args.end(), {"--agent", *agent});
  cmd.stdin_mode = platform::StreamMode::Null;
  cmd.stdout_mode = platform::StreamMode::File;
  cmd.stderr_mode = platform::StreamMode::File;
  cmd.stdout_file = log;
  cmd.stderr_file = log;
  cmd.own_group = true;
  cmd.low_priority = true;
  auto child = platform::Process::start(cmd);
  if (!child) return std::nullopt;
  const std::uint32_t pid = child->pid();
  child->detach();
  return pid;
}

// Sync is ready and one of the agents is due for a pull: only then is a round worth a process.
// The settings come first: with sync off, nothing else is read.
bool round_worth_starting(const std::function<std::vector<std::string>()>& agents) {
  const Settings settings = load_settings();
  const std::string now = now_text();
  return background_sync_ready(settings, now) && !due_agents(settings.zib, agents(), now).empty();
}

}  // namespace

std::optional<fs::path> full_program() { return platform::sibling_program("zib-cli"); }

int cmd_sync_pull_async(const std::string& agent) {
  if (!check_agent(agent)) return kOk;
  if (round_worth_starting([&] { return std::vector<std::string>{agent}; })) (void)start_background_round(agent);
  return kOk;
}

int cmd_hook_prompt() {
  // The payload is informational: it is drained so the host never writes into a closed pipe,
  // and whatever it holds (or fails to hold) changes nothing.
  if (!platform::is_terminal(platform::StdStream::In)) {
    bool truncated = false;
    (void)platform::read_stdin(kMaxHookInput, kHookInputDeadline, truncated);
  }
  // One process at most, however many agents are live; none when every live agent was pulled
  // within the interval, or while a round runs (it is asked for one more pass instead).
  if (!round_worth_starting(read_live_agents)) return kOk;
  // Held while the round starts, and noted until the round holds it itself: the prompts that
  // come meanwhile leave the work to that round instead of starting rounds of their own.
  if (auto claim = claim_prompt_round()) {
    if (auto round = start_background_round(std::nullopt)) note_round_starting(*round);
  }
  return kOk;
}

}  // namespace dwx::zib
