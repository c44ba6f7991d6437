// zib's commands: thin wrappers that print what the library did.
#include "zib/commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/git.h"
#include "common/sync.h"
#include "common/text.h"
#include "common/tracked.h"
#include "common/vardle.h"
#include "platform/env.h"
#include "platform/process.h"

namespace dwx::zib {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxHookInput = 1 << 20;
constexpr std::uintmax_t kMaxLogBytes = 1 << 20;

void out_line(const std::string& text) { std::fputs((text + "\n").c_str(), stdout); }

int tracked_failure(const TrackedError& e) {
  error_line(e.message());
  return kFailed;
}

bool check_agent(const std::string& agent) {
  if (is_valid_id(agent)) return true;
  error_line(TrackedError::invalid_id(agent).message());
  return false;
}

// The background pull: a detached `zib sync-pull` with its output appended to a log under
// the home, never to the caller's terminal.
void start_background_pull(const std::string& agent) {
  auto exe = platform::current_executable();
  if (!exe) return;
  const fs::path logs = home_dir() / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  const fs::path log = logs / "sync.log";
  if (auto size = fs::file_size(log, ec); !ec && size > kMaxLogBytes) {
    fs::rename(log, fs::path(log).concat(".1"), ec);
  }
  platform::Command cmd;
  cmd.program = path_text(*exe);
  cmd.args = {"sync-pull", "--agent", agent};
  cmd.stdin_mode = platform::StreamMode::Null;
  cmd.stdout_mode = platform::StreamMode::File;
  cmd.stderr_mode = platform::StreamMode::File;
  cmd.stdout_file = log;
  cmd.stderr_file = log;
  if (auto child = platform::Process::start(cmd)) child->detach();
}

// Sync is on and no failure is backing off.
bool sync_ready() {
  const SyncSettings s = load_sync_settings();
  return s.state == SyncState::Enabled && !in_backoff(s, now_text());
}

std::optional<std::string> read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The user's own home, where the host agent keeps its per-user settings.
std::optional<fs::path> user_home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = platform::get_env(name); v && !v->empty()) return fs::path(*v);
  }
  return std::nullopt;
}

std::vector<std::string> live_agent_ids() {
  std::vector<std::string> ids;
  auto home = user_home();
  if (!home) return ids;
  auto text = read_text_file(*home / ".claude" / "LIVE_AGENT_IDS.json");
  if (!text) return ids;
  auto doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return ids;
  auto it = doc.find("ids");
  if (it == doc.end() || !it->is_array()) return ids;
  for (const auto& v : *it) {
    if (v.is_string() && is_valid_id(v.get<std::string>())) ids.push_back(v.get<std::string>());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::string> known_agents() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(tracked_root() / "agents", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = path_unicode(it->path().filename());
    if (name && is_valid_id(*name) && path_present(it->path() / ".git")) ids.push_back(*name);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string optional_text(const std::optional<std::string>& v) { return v ? *v : "-"; }

int report_round(const char* what, const std::string& agent, const std::expected<SyncRound, GitRunError>& r) {
  if (!r) {
    error_line(fmt::format("{} of agent {} failed: {}", what, agent, failure_reason(r.error())));
    return kFailed;
  }
  if (*r == SyncRound::Skipped) {
    out_line(fmt::format("{} of agent {} skipped: another sync of this agent is running", what, agent));
  } else {
    out_line(fmt::format("{} of agent {} done", what, agent));
  }
  return kOk;
}

// Common gate of the foreground rounds: sync on, not backing off unless forced.
std::optional<int> foreground_gate(bool force) {
  const SyncSettings s = load_sync_settings();
  if (s.state != SyncState::Enabled) {
    error_line(fmt::format("sync is {} (switch it on with 'zib sync enable --remote URL')", sync_state_word(s.state)));
    return kFailed;
  }
  if (!force && in_backoff(s, now_text())) {
    out_line(fmt::format("backing off after {} failure(s) until {} (use --force to try now)", s.consecutive_failures,
                         *s.next_retry_after_ts));
    return kOk;
  }
  return std::nullopt;
}

}  // namespace

void error_line(const std::string& text) {
  std::string line = "zib: " + text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // One line: git's multi-line texts are folded.
  for (auto& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fputs((line + "\n").c_str(), stderr);
}

bool remote_has_password(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const auto at = authority.rfind('@');
  return at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos;
}

std::string redact_remote(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto authority_end = end == std::string::npos ? url.size() : end;
  const auto at = url.rfind('@', authority_end - 1);
  if (at == std::string::npos || at < start || at >= authority_end) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

int cmd_worktree(const std::string& agent) {
  if (!check_agent(agent)) return kFailed;
  auto wt = ensure_agent_worktree(agent);
  if (!wt) return tracked_failure(wt.error());
  out_line(path_text(*wt));
  return kOk;
}

int cmd_commit(const std::string& agent, const std::string& message, const std::vector<std::string>& files) {
  if (!check_agent(agent)) return kFailed;
  auto r = commit_agent_payload(agent, files, message);
  if (!r) return tracked_failure(r.error());
  auto head = run_git({"-C", path_text(agent_dir(agent)), "rev-parse", "--short", "HEAD"}, std::nullopt, 5s);
  out_line(fmt::format("committed {} file(s) to {}{}", files.size(), agent_branch(agent),
                       head ? " at " + *head : std::string()));
  return kOk;
}

int cmd_log(const std::string& agent, int count) {
  if (!check_agent(agent)) return kFailed;
  auto wt = ensure_agent_worktree(agent);
  if (!wt) return tracked_failure(wt.error());
  auto r = run_git({"-C", path_text(*wt), "log", fmt::format("--max-count={}", count),
                    "--format=commit %H%nDate:   %aI%n%n%w(0,4,4)%B"},
                   std::nullopt, 10s);
  if (!r) return tracked_failure(map_git_error(r.error()));
  if (!r->empty()) out_line(*r);
  return kOk;
}

int cmd_status(bool as_json) {
  const SyncSettings s = load_sync_settings();
  const auto agents = known_agents();
  const std::string now = now_text();
  const bool backing_off = in_backoff(s, now);
  if (as_json) {
    json o = json::object();
    o["home"] = path_text(home_dir());
    o["agents"] = agents;
    json sync = json::object();
    sync["state"] = std::string(sync_state_word(s.state));
    sync["remote"] = s.remote_url ? json(redact_remote(*s.remote_url)) : json(nullptr);
    sync["consecutive_failures"] = s.consecutive_failures;
    sync["last_failure_ts"] = s.last_failure_ts ? json(*s.last_failure_ts) : json(nullptr);
    sync["last_failure_reason"] = s.last_failure_reason ? json(*s.last_failure_reason) : json(nullptr);
    sync["next_retry_after_ts"] = s.next_retry_after_ts ? json(*s.next_retry_after_ts) : json(nullptr);
    sync["backing_off"] = backing_off;
    sync["recovered_aborts"] = s.recovered_aborts;
    o["sync"] = std::move(sync);
    out_line(o.dump(2, ' ', false, json::error_handler_t::replace));
    return kOk;
  }
  out_line("home:                 " + path_text(home_dir()));
  out_line(fmt::format("agents:               {}", agents.size()));
  for (const auto& a : agents) out_line("  " + a);
  out_line(fmt::format("sync:                 {}", sync_state_word(s.state)));
  out_line("remote:               " + (s.remote_url ? redact_remote(*s.remote_url) : std::string("-")));
  out_line(fmt::format("consecutive failures: {}", s.consecutive_failures));
  out_line("last failure:         " + optional_text(s.last_failure_ts));
  std::string reason = optional_text(s.last_failure_reason);
  for (auto& c : reason) {
    if (c == '\n') c = ' ';
  }
  out_line("last failure reason:  " + reason);
  out_line("next retry:           " + optional_text(s.next_retry_after_ts) + (backing_off ? " (backing off)" : ""));
  out_line(fmt::format("rebases recovered:    {}", s.recovered_aborts));
  return kOk;
}

int cmd_sync_enable(const std::string& remote, int timeout_seconds) {
  if (remote.empty()) {
    error_line("the remote address is empty");
    return kUsage;
  }
  if (remote_has_password(remote)) {
    error_line("the remote address carries a password; keep credentials in a git credential helper, not in zib's "
               "settings");
    return kUsage;
  }
  auto answered = run_git({"ls-remote", "--", remote}, std::nullopt, std::chrono::seconds(timeout_seconds));
  if (!answered) {
    const auto& e = answered.error();
    std::string why = e.kind == GitRunError::Kind::Timeout
                          ? fmt::format("no answer within {} s", timeout_seconds)
                          : e.kind == GitRunError::Kind::NonZero ? trim(e.stderr_text) : failure_reason(e);
    error_line(fmt::format("remote {} does not answer: {}", redact_remote(remote), why));
    return kFailed;
  }
  SyncSettings s = load_sync_settings();
  s.state = SyncState::Enabled;
  s.remote_url = remote;
  s.acked_ts = now_text();
  // A fresh start: whatever failed before is no reason to wait now.
  s.consecutive_failures = 0;
  s.last_failure_ts.reset();
  s.last_failure_reason.reset();
  s.next_retry_after_ts.reset();
  if (auto saved = save_sync_settings(s); !saved) {
    error_line(fmt::format("cannot write {}: {}", path_text(settings_path()), io_error_text(saved.error())));
    return kFailed;
  }
  out_line(fmt::format("sync enabled with remote {}", redact_remote(remote)));
  return kOk;
}

int cmd_sync_disable() {
  SyncSettings s = load_sync_settings();
  s.state = SyncState::Declined;
  s.acked_ts = now_text();
  if (auto saved = save_sync_settings(s); !saved) {
    error_line(fmt::format("cannot write {}: {}", path_text(settings_path()), io_error_text(saved.error())));
    return kFailed;
  }
  out_line("sync disabled");
  return kOk;
}

int cmd_sync_pull(const std::string& agent, bool force) {
  if (!check_agent(agent)) return kFailed;
  if (auto gate = foreground_gate(force)) return *gate;
  auto wt = ensure_agent_worktree(agent);
  if (!wt) return tracked_failure(wt.error());
  return report_round("pull", agent, sync_pull(agent_branch(agent), *wt));
}

int cmd_sync_push(const std::string& agent, bool force) {
  if (!check_agent(agent)) return kFailed;
  if (auto gate = foreground_gate(force)) return *gate;
  auto wt = ensure_agent_worktree(agent);
  if (!wt) return tracked_failure(wt.error());
  return report_round("push", agent, sync_push(agent_branch(agent), *wt));
}

int cmd_sync_pull_async(const std::string& agent) {
  if (!check_agent(agent)) return kOk;
  if (sync_ready()) start_background_pull(agent);
  return kOk;
}

int cmd_hook_prompt() {
  // The payload is informational; malformed or oversized input changes nothing.
  if (!platform::is_terminal(platform::StdStream::In)) {
    bool truncated = false;
    (void)platform::read_stdin(kMaxHookInput, 2s, truncated);
  }
  if (!sync_ready()) return kOk;
  for (const auto& id : live_agent_ids()) start_background_pull(id);
  return kOk;
}

int cmd_migrate() {
  const bool existed = path_present(seed_repo_dir() / "HEAD");
  const bool show = platform::is_terminal(platform::StdStream::Err);
  MigrationProgress progress;
  if (show) {
    progress = [](std::size_t done, std::size_t total, std::string_view id) {
      if (id.empty()) {
        std::fprintf(stderr, "\r\x1b[Kmigrating: %zu/%zu agents\n", done, total);
      } else {
        std::fprintf(stderr, "\r\x1b[Kmigrating: %zu/%zu agents (%.*s)", done, total, static_cast<int>(id.size()),
                     id.data());
      }
      std::fflush(stderr);
    };
  }
  auto r = migrate_legacy_layout(existed, progress);
  if (!r) return tracked_failure(r.error());
  if (*r == 0) out_line("nothing to migrate");
  else out_line(fmt::format("migrated {} agent(s)", *r));
  return kOk;
}

}  // namespace dwx::zib
