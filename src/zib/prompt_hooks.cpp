// The hooks: their input drained, the library decides whether a background round is needed and
// starts it; they return at once.
#include "prompt_hooks.h"

#include <chrono>

#include <cstdio>

#include <dwx/background.h>
#include <dwx/host_hook.h>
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

// `zib-cli hook-work EVENT --agent ID [--ready PATH]`, run from beside this program.
std::vector<std::string> work_command(HookEvent event, const std::string& agent, const std::optional<fs::path>& ready) {
  auto program = full_program();
  if (!program) return {};
  std::vector<std::string> command{path_text(*program), "hook-work", std::string(hook_event_word(event)), "--agent",
                                   agent};
  if (ready) command.insert(command.end(), {"--ready", path_text(*ready)});
  return command;
}

// The host's JSON, drained whatever it holds so that the host never writes into a closed pipe.
std::string hook_input() {
  if (platform::is_terminal(platform::StdStream::In)) return {};
  bool truncated = false;
  auto text = platform::read_stdin(kMaxHookInput, kHookInputDeadline, truncated);
  return truncated ? std::string() : text;
}

}  // namespace

std::optional<fs::path> full_program() { return platform::sibling_program("zib-cli"); }

int cmd_sync_pull_async(const std::string& agent) {
  if (check_agent(agent)) serve_agent_pull(agent, round_command);
  return kOk;
}

int cmd_hook(const std::string& event, const std::optional<std::string>& agent) {
  HookCall call;
  call.event_word = event;
  call.agent = agent;
  call.input = hook_input();
  if (auto dir = platform::get_env("CLAUDE_PROJECT_DIR")) call.project_dir = *dir;
  if (auto pid = platform::get_env("CLAUDE_PID")) call.host_pid = *pid;
  const std::string reply = serve_host_hook(call, work_command, round_command);
  // Standard output is the host's: its JSON, and nothing else.
  if (!reply.empty()) {
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fflush(stdout);
  }
  return kOk;
}

int cmd_hook_prompt() {
  // The payload is informational: it is drained so the host never writes into a closed pipe,
  // and whatever it holds (or fails to hold) changes nothing.
  (void)hook_input();
  serve_prompt(round_command);
  return kOk;
}

}  // namespace dwx::zib
