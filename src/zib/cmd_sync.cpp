// zib sync enable | disable | interval: switching sync on and off, and how often it pulls.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "cli.h"
#include <dwx/settings.h>
#include <dwx/sync_control.h>
#include "output.h"
#include "report.h"

namespace dwx::zib {

namespace {

struct SyncArgs {
  std::string remote;
  int timeout = 15;
  int seconds = 0;
  std::string checkpoints;
};

// A failure's exit code: an address refused is bad usage.
int failed(const Failure& f) {
  error_line(f.cause);
  return f.kind == Failure::Kind::Invalid ? kUsage : kFailed;
}

int enable(const SyncArgs& a) {
  auto done = enable_sync(a.remote, std::chrono::seconds(a.timeout));
  if (!done) return failed(done.error());
  for (const auto& w : done->warnings) warn(w);
  out_line(fmt::format("sync enabled with remote {}", done->remote));
  return kOk;
}

int disable() {
  auto done = disable_sync();
  if (!done) return failed(done.error());
  for (const auto& w : done->warnings) warn(w);
  out_line("sync disabled");
  return kOk;
}

int interval(int seconds) {
  auto warnings = set_pull_interval(static_cast<std::uint32_t>(seconds));
  if (!warnings) return failed(warnings.error());
  out_line(fmt::format("background pulls leave an agent alone for {} s after pulling it", seconds));
  for (const auto& w : *warnings) warn(w);
  return kOk;
}

int checkpoints(const std::string& state) {
  const bool on = state == "on";
  auto warnings = set_prompt_checkpoints(on);
  if (!warnings) return failed(warnings.error());
  out_line(on ? "checkpoints on prompts are on: each background round commits the live agents' changes before it pulls"
              : "checkpoints on prompts are off");
  for (const auto& w : *warnings) warn(w);
  return kOk;
}

}  // namespace

void add_sync_command(Cmd& root, int& code) {
  auto args = std::make_shared<SyncArgs>();
  Cmd sync = root.command(
      "sync",
      "Switch sync with a remote on or off, set how often it pulls, or switch checkpoints on prompts on or off");
  sync.needs_command();
  Cmd on = sync.command(
      "enable",
      "Check that the remote answers and takes pushes, switch sync on and point the origin of every agent worktree, "
      "now and later, at it");
  on.option("--remote", args->remote, "Remote repository address; no password in it (use a git credential helper)")
      .required();
  on.option("--timeout", args->timeout, "Seconds to wait for the remote to answer").range(1, 600).show_default();
  on.runs([args, &code] { code = enable(*args); });
  Cmd off = sync.command("disable", "Switch sync off (the remote address is kept)");
  off.runs([&code] { code = disable(); });
  Cmd every =
      sync.command("interval",
                   "Set the least time between two background pulls of one agent (default 30 s; 0 pulls on every "
                   "prompt); a foreground 'zib sync-pull' ignores it");
  every.option("SECONDS", args->seconds, "Seconds").required().range(0, static_cast<int>(kMaxPullInterval));
  every.runs([args, &code] { code = interval(args->seconds); });
  Cmd marks =
      sync.command("checkpoints",
                   "Switch checkpoints on prompts on or off (off by default): while on, each background round first "
                   "commits what every due live agent wrote, as a 'pulse' checkpoint, then pulls and pushes it");
  marks.option("STATE", args->checkpoints, "on or off").required().one_of({"on", "off"});
  marks.runs([args, &code] { code = checkpoints(args->checkpoints); });
}

}  // namespace dwx::zib
