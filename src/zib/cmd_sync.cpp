// zib sync enable (then a sync of every agent there is already), disable, interval and
// checkpoints: switching sync on and off, how often it pulls, and checkpoints on prompts.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include <dwx/agent_sync.h>
#include <dwx/agents.h>
#include <dwx/platform/env.h>
#include <dwx/settings.h>
#include <dwx/sync_control.h>
#include <dwx/sync_gate.h>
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

// The one progress line on a terminal, redrawn in place and wiped before any other line, so
// that it never ends up in the middle of one. Off the terminal it draws nothing.
class Progress {
 public:
  explicit Progress(std::size_t total) : total_(total), on_(platform::is_terminal(platform::StdStream::Err)) {}
  void show(std::size_t synced) {
    if (!on_) return;
    std::fputs(fmt::format("\r\x1b[Ksynced {} of {} agents", synced, total_).c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
  }
  void wipe() {
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  std::size_t total_;
  bool on_;
  bool shown_ = false;
};

// "synced 38 of 40 agents; 2 failed (see above); sync is on and the next rounds retry them".
std::string synced_line(std::size_t synced, std::size_t total, std::size_t failed, std::size_t left, bool stopped) {
  std::string line = fmt::format("synced {} of {} agents", synced, total);
  if (failed > 0) line += fmt::format("; {} failed (see above)", failed);
  if (left > 0) line += fmt::format("; {} left to another sync (see above)", left);
  if (stopped) {
    line += fmt::format("; {} not tried: sync stopped (see above)", total - synced - failed - left);
  } else if (failed > 0 || left > 0) {
    line += "; sync is on and the next rounds retry them";
  }
  return line;
}

// A first enable brings the agents that exist already, each a pull round and the push it ends
// with: a pull first, since on a second machine the branches may be on the remote already and
// a push alone would be refused. Forced: the enable has just cleared the failures, and one
// agent's failure must not hold back the others. Only a shut gate (the remote went missing
// and sync turned failing) stops the loop: every further round would be refused the same way.
int sync_existing_agents() {
  const std::vector<std::string> ids = list_agents();
  if (ids.empty()) return kOk;
  Progress progress(ids.size());
  std::size_t synced = 0, failed = 0, left = 0;
  bool stopped = false;
  progress.show(0);
  for (const auto& id : ids) {
    std::vector<std::string> said;
    auto round = pull_agent(id, /*force=*/true, &said);
    const bool done = round && *round == SyncRound::Done;
    if (!said.empty() || !done) {
      progress.wipe();
      if (done) {
        for (const auto& line : said) out_line(line);
      } else {
        report_round("sync", id, round, said);
      }
      std::fflush(stdout);
    }
    if (done) {
      ++synced;
    } else if (round) {
      ++left;  // skipped or pushed by another machine first: a later round pushes it
    } else if (round.error().step == kGateStep) {
      stopped = true;
      break;
    } else {
      ++failed;
    }
    progress.show(synced);
  }
  progress.wipe();
  out_line(synced_line(synced, ids.size(), failed, left, stopped));
  return stopped ? kFailed : kOk;
}

int enable(const SyncArgs& a) {
  auto done = enable_sync(a.remote, std::chrono::seconds(a.timeout));
  if (!done) return failed(done.error());
  for (const auto& w : done->warnings) warn(w);
  out_line(fmt::format("sync enabled with remote {}", done->remote));
  std::fflush(stdout);
  return sync_existing_agents();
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
      "Check that the remote answers and takes pushes, switch sync on, point the origin of every agent worktree, "
      "now and later, at it, and sync every agent that exists already, one after another: a pull, which pushes what "
      "the remote lacks (progress on a terminal; an agent that fails is named and the others go on)");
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
