// zib's sync commands: switching sync on and off, foreground rounds, and the background pulls
// that host agents fire on every prompt.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "common/git.h"
#include "common/remote.h"
#include "common/sync.h"
#include "common/text.h"
#include "common/tracked.h"
#include "common/vardle.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "zib/commands.h"

namespace dwx::zib {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxHookInput = 1 << 20;
constexpr auto kHookInputDeadline = 2s;
constexpr std::uintmax_t kMaxLogBytes = 1 << 20;
// A damaged live-agents file must not turn one prompt into a storm of processes.
constexpr std::size_t kMaxLivePulls = 32;

bool check_agent(const std::string& agent) {
  if (is_valid_id(agent)) return true;
  error_line(TrackedError::invalid_id(agent).message());
  return false;
}

// The background pull: a detached `zib sync-pull` whose output goes to a log under the home.
// Its standard streams are the null device and the log, and it runs in a session of its own,
// so neither the caller's terminal nor the pipes a host agent waits on ever reach it.
void start_background_pull(const std::string& agent) {
  auto exe = platform::current_executable();
  if (!exe) return;
  const fs::path log = sync_log_path();
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (auto size = fs::file_size(log, ec); !ec && size > kMaxLogBytes) {
    fs::rename(log, fs::path(log).concat(".1"), ec);
  }
  platform::Command cmd;
  cmd.program = path_text(*exe);
  cmd.args = {"sync-pull", "--agent", agent, "--background"};
  cmd.stdin_mode = platform::StreamMode::Null;
  cmd.stdout_mode = platform::StreamMode::File;
  cmd.stderr_mode = platform::StreamMode::File;
  cmd.stdout_file = log;
  cmd.stderr_file = log;
  cmd.own_group = true;
  if (auto child = platform::Process::start(cmd)) child->detach();
}

// Sync is on, and neither sync failures nor failing background fetches are backing off.
bool sync_ready() {
  const SyncSettings s = load_sync_settings();
  if (s.state != SyncState::Enabled) return false;
  const std::string now = now_text();
  return !in_backoff(s, now) && !in_backoff(load_background_fetch(), now);
}

// A file of the host agent's: a regular file (or a link to one) of at most 1 MiB, read without
// blocking; anything else reads as absent.
std::optional<std::string> read_text_file(const fs::path& p) {
  auto bytes = platform::read_regular_file(p, kMaxOutsideFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Why the settings could not be saved, in the user's terms.
std::string settings_error_text(const std::error_code& ec) {
  if (ec == std::errc::invalid_argument) return "it is not a regular file; nothing was written";
  if (ec == std::errc::file_too_large) return "it is larger than 1 MiB; nothing was written";
  if (ec == std::errc::timed_out) return "another process kept the settings locked";
  return io_error_text(ec);
}

// The user's own home, where the host agent keeps its per-user files.
std::optional<fs::path> user_home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = platform::get_env(name); v && !v->empty()) return path_from_text(*v);
  }
  return std::nullopt;
}

// The identifiers in the host agent's live-agents file: {"ids": [...]} (or a bare array).
// Anything that is not a valid identifier is skipped.
std::vector<std::string> live_agent_ids() {
  std::vector<std::string> ids;
  auto home = user_home();
  if (!home) return ids;
  auto text = read_text_file(*home / ".claude" / "LIVE_AGENT_IDS.json");
  if (!text) return ids;
  const auto doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  const json* list = &doc;
  if (doc.is_object()) {
    auto it = doc.find("ids");
    if (it == doc.end()) return ids;
    list = &*it;
  }
  if (!list->is_array()) return ids;
  for (const auto& v : *list) {
    if (v.is_string() && is_valid_id(v.get_ref<const std::string&>())) ids.push_back(v.get<std::string>());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kMaxLivePulls) ids.resize(kMaxLivePulls);
  return ids;
}

std::string git_failure_text(const GitRunError& e, std::chrono::seconds limit) {
  switch (e.kind) {
    case GitRunError::Kind::SpawnFailed: return "git cannot be run";
    case GitRunError::Kind::Timeout: return fmt::format("no answer within {} s", limit.count());
    case GitRunError::Kind::NonZero: return one_line(e.stderr_text);
    case GitRunError::Kind::Io: return failure_reason(e);
  }
  return failure_reason(e);
}

int report_round(const char* what, const std::string& agent, const std::expected<SyncRound, SyncError>& r) {
  if (!r) {
    // A stash failure stops the pull before its rebase; unlike the other steps, git's words
    // would not say which command failed.
    const char* step = r.error().step == SyncStep::Stash ? "stashing its uncommitted work failed: " : "";
    error_line(fmt::format("{} of agent {} failed: {}{}", what, agent, step, redact_remote(failure_reason(r.error()))));
    return kFailed;
  }
  if (*r == SyncRound::Skipped) {
    out_line(fmt::format("{} of agent {} skipped: another sync of this agent is running", what, agent));
  } else {
    out_line(fmt::format("{} of agent {} done", what, agent));
  }
  return kOk;
}

// What stops a foreground round before it starts: sync not on, or a back-off (unless forced).
std::optional<int> foreground_gate(const char* what, const std::string& agent, bool force) {
  const SyncSettings s = load_sync_settings();
  if (s.state == SyncState::Failing) {
    error_line(fmt::format("sync is failing ({}); check the remote, then switch it on again with 'zib sync enable "
                           "--remote URL'",
                           redact_remote(s.last_failure_reason.value_or("no reason recorded"))));
    return kFailed;
  }
  if (s.state != SyncState::Enabled) {
    error_line(fmt::format("sync is {}; switch it on with 'zib sync enable --remote URL'", sync_state_word(s.state)));
    return kFailed;
  }
  if (!force && in_backoff(s, now_text())) {
    error_line(fmt::format("{} of agent {} not tried: backing off after {} failure(s) until {} (--force tries now)",
                           what, agent, s.consecutive_failures, *s.next_retry_after_ts));
    return kFailed;
  }
  return std::nullopt;
}

// Points the store's origin at `remote`. Every agent worktree reads the seed repository's
// configuration, so this one change reaches them all: those made later, and those whose
// directory is gone (going through the worktrees would miss the origin when none is left).
// A store not made yet gets its origin from the library's wiring.
void rewire_store(const std::string& remote) {
  const fs::path seed = seed_repo_dir();
  if (!path_present(seed / "HEAD")) return;
  // --git-dir, not -C: a seed that is not a repository must never let git go looking upwards
  // and change whatever repository encloses the home.
  const std::string dir = "--git-dir=" + path_text(seed);
  bool has_origin = false;
  if (auto listed = run_git({dir, "remote"}, std::nullopt, 5s)) {
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) has_origin = has_origin || trim(line) == "origin";
  }
  // "--" ends the options, so no address can be read as one.
  auto changed = run_git({dir, "remote", has_origin ? "set-url" : "add", "--", "origin", remote}, std::nullopt, 5s);
  if (!changed) {
    error_line(fmt::format("warning: the agents' worktrees still have their old remote: {}",
                           redact_remote(git_failure_text(changed.error(), 5s))));
  }
}

}  // namespace

int cmd_sync_enable(const std::string& given, int timeout_seconds) {
  if (given.empty()) {
    error_line("the remote address is empty");
    return kUsage;
  }
  // Whatever is in the address is kept in plain text in the settings and the seed's
  // configuration, and quoted by git in its messages.
  if (remote_has_credentials(given)) {
    error_line("the remote address carries a password or a token; keep credentials in a git credential helper, not "
               "in zib's settings");
    return kUsage;
  }
  if (remote_has_query(given)) {
    error_line("the remote address carries a query string; git remotes need none, and tokens belong in a git "
               "credential helper");
    return kUsage;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const std::string remote = ec ? given : absolute_remote(given, cwd);
  if (remote_inside(remote, home_dir())) {
    error_line(fmt::format("the remote {} lies inside the store's home {}: nothing would leave this machine",
                           redact_remote(remote), path_text(home_dir())));
    return kUsage;
  }
  const std::chrono::seconds limit(timeout_seconds);
  auto answered = run_git({"ls-remote", "--", remote}, std::nullopt, limit);
  if (!answered) {
    error_line(fmt::format("remote {} does not answer: {}", redact_remote(remote),
                           redact_remote(git_failure_text(answered.error(), limit))));
    return kFailed;
  }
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
  rewire_store(remote);
  out_line(fmt::format("sync enabled with remote {}", redact_remote(remote)));
  return kOk;
}

int cmd_sync_disable() {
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

int cmd_sync_pull(const std::string& agent, bool force, bool background) {
  if (!check_agent(agent)) return kFailed;
  if (background) {
    set_background_git(true);
    // Started before a failure was recorded: the back-off holds for it too.
    const BackgroundFetch fetches = load_background_fetch();
    if (in_backoff(fetches, now_text())) {
      out_line(fmt::format("pull of agent {} not tried: background fetches back off after {} failure(s) until {}", agent,
                           fetches.consecutive_failures, *fetches.next_retry_after_ts));
      return kOk;
    }
  }
  if (auto stop = foreground_gate("pull", agent, force)) return *stop;
  auto wt = ensure_agent_worktree(agent);
  if (!wt) {
    error_line(fmt::format("pull of agent {} failed: {}", agent, wt.error().message()));
    return kFailed;
  }
  const auto round = sync_pull(agent_branch(agent), *wt);
  if (background) {
    // A round that got past its fetch clears the record; one skipped says nothing either way.
    if (!round && round.error().step == SyncStep::Fetch) {
      record_background_fetch(round.error());
    } else if (!round || *round == SyncRound::Done) {
      if (load_background_fetch().consecutive_failures > 0) record_background_fetch(std::nullopt);
    }
  }
  return report_round("pull", agent, round);
}

int cmd_sync_push(const std::string& agent, bool force) {
  if (!check_agent(agent)) return kFailed;
  if (auto stop = foreground_gate("push", agent, force)) return *stop;
  auto wt = ensure_agent_worktree(agent);
  if (!wt) {
    error_line(fmt::format("push of agent {} failed: {}", agent, wt.error().message()));
    return kFailed;
  }
  return report_round("push", agent, sync_push(agent_branch(agent), *wt));
}

int cmd_sync_pull_async(const std::string& agent) {
  if (!check_agent(agent)) return kOk;
  if (sync_ready()) start_background_pull(agent);
  return kOk;
}

int cmd_hook_prompt() {
  // The payload is informational: it is drained so the host never writes into a closed pipe,
  // and whatever it holds (or fails to hold) changes nothing.
  if (!platform::is_terminal(platform::StdStream::In)) {
    bool truncated = false;
    (void)platform::read_stdin(kMaxHookInput, kHookInputDeadline, truncated);
  }
  if (!sync_ready()) return kOk;
  for (const auto& id : live_agent_ids()) start_background_pull(id);
  return kOk;
}

}  // namespace dwx::zib
