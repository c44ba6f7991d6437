// The hooks: their input drained, the library decides whether a background round is needed and
// starts it; they return at once.
#include "hooks.h"

#include <chrono>

#include <dwx/background.h>
#include <dwx/paths.h>
#include <dwx/platform/env.h>
#include <dwx/platform/process.h>
#include "output.h"

namespace dwx::zib {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxHookInput = 1 << 20;
constexpr auto kHookInputDeadline = 2s;

// `zib-cli background-round [--agent ID]`, run from beside this program.
std::vector<std::string> round_command(const std::optional<std::string>& agent) {
  auto program = full_program();
  if (!program) return {};
  std::vector<std::string> command{path_text(*program), "background-round"};
  if (agent) command.insert(command.end(), {"--agent", *agent});
  return command;
}

}  // namespace

std::optional<fs::path> full_program() { return platform::sibling_program("zib-cli"); }

int cmd_sync_pull_async(const std::string& agent) {
  if (check_agent(agent)) serve_agent_pull(agent, round_command);
  return kOk;
}

int cmd_hook_prompt() {
  // The payload is informational: it is drained so the host never writes into a closed pipe,
  // and whatever it holds (or fails to hold) changes nothing.
  if (!platform::is_terminal(platform::StdStream::In)) {
    bool truncated = false;
    (void)platform::read_stdin(kMaxHookInput, kHookInputDeadline, truncated);
  }
  serve_prompt(round_command);
  return kOk;
}

}  // namespace dwx::zib
