// zib's hooks in the host's process: the session's agent known, the live list kept, the detached
// work started, and the host's JSON given back. Only a session's start waits on anything (its
// agent's pull, bounded); every other moment returns as soon as its work is started.
#include "dwx/host_hook.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "dwx/conflict_copy.h"
#include "dwx/clash.h"
#include "dwx/git.h"
#include "dwx/host_session.h"
#include "dwx/ids.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/platform/process.h"
#include "dwx/projects.h"
#include "dwx/prompt.h"
#include "dwx/store_files.h"
#include "dwx/sync.h"
#include "dwx/text.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The causes already in the sync log: a cause a line each, the newest last.
constexpr std::size_t kMaxLoggedCauses = 64;
fs::path logged_causes_path() { return sync_log_path().parent_path() / "hook-causes"; }

// How often a session's start looks whether its agent's pull is done.
constexpr auto kReadyPoll = 1ms;
// A session seen this recently is not written again for a prompt: a write reaches the disk.
constexpr std::int64_t kLastSeenRefreshSeconds = 3600;

std::optional<std::uint32_t> pid_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (ec != std::errc() || end != text->data() + text->size() || pid == 0) return std::nullopt;
  return pid;
}

// The project the session works in: the host's project folder, else the hook's folder.
std::optional<fs::path> project_of(const HookCall& call, const HostHookInput& input) {
  if (call.project_dir && !call.project_dir->empty() && platform::is_valid_utf8(*call.project_dir)) {
    fs::path dir = path_from_text(*call.project_dir);
    if (dir.is_absolute()) return dir.lexically_normal();
  }
  return input.cwd;
}

// The session's agent, or nothing (and the reason in the sync log).
std::optional<std::string> agent_of(const HookCall& call, const HostHookInput& input, std::string_view event) {
  if (call.agent) {
    if (is_valid_id(*call.agent)) return *call.agent;
    log_hook_problem(fmt::format("bad agent {}", *call.agent),
                     fmt::format("zib hook {}: --agent {} is no valid agent id (letters, digits, '_' and '-' only); "
                                 "nothing was done",
                                 event, *call.agent));
    return std::nullopt;
  }
  const auto project = project_of(call, input);
  if (!project) {
    log_hook_problem("no project", fmt::format("zib hook {}: the host named no project folder (no cwd, no "
                                               "CLAUDE_PROJECT_DIR), so the session's agent cannot be known; "
                                               "install the hooks with --agent ID",
                                               event));
    return std::nullopt;
  }
  auto agent = project_agent(*project, [&]() -> std::optional<std::string> {
    auto url = git_probe(*project, {"config", "--get", "remote.origin.url"});
    if (!url || url->empty()) return std::nullopt;
    return url;
  });
  if (!agent) {
    log_hook_problem("no agent " + path_text(*project), fmt::format("zib hook {}: {}", event, agent.error().cause));
    return std::nullopt;
  }
  if (agent->note) log_hook_problem("project " + path_text(*project), *agent->note);
  return agent->id;
}

std::string joined(const std::vector<std::string>& paths);

// A kept reason holds git's words, lines of them: one short line for the host.
std::string short_reason(const std::optional<std::string>& reason) {
  constexpr std::size_t kShownChars = 160;
  const std::string line = one_line(reason.value_or("unknown"));
  const std::string_view shown = take_chars(line, kShownChars);
  return shown.size() < line.size() ? std::string(shown) + "..." : line;
}

// What holds this agent back that the person at the host should hear of, with the record's time
// (each record is told once per session).
struct FailureToTell {
  std::string when;
  std::string line;
};

std::optional<FailureToTell> failure_to_tell(const Settings& settings, const std::string& agent, std::string_view now) {
  const SyncSettings& sync = settings.sync;
  if (sync.state == SyncState::Failing || (sync.state == SyncState::Enabled && sync.consecutive_failures > 0)) {
    const std::string reason = short_reason(sync.last_failure_reason);
    const std::string what = sync.state == SyncState::Failing ? "sync is failing"
                             : in_backoff(sync, now)          ? "sync is backing off"
                                                              : "the last sync failed";
    return FailureToTell{sync.last_failure_ts.value_or(reason),
                         fmt::format("zib: agent {}'s memory is not syncing: {} ({}, {} failure(s)); see zib status",
                                     agent, what, reason, sync.consecutive_failures)};
  }
  if (sync.state != SyncState::Enabled) return std::nullopt;
  // The remote refuses this agent's branch alone: each refusal is told once.
  if (const AgentFailure* refused = agent_failure(settings.zib, agent)) {
    return FailureToTell{
        refused->last_failure_ts.value_or("refused"),
        fmt::format("zib: agent {}'s memory is not syncing: the remote refuses its branch {} ({}, {} failure(s)); "
                    "see zib status",
                    agent, agent_branch(agent), short_reason(refused->last_failure_reason),
                    refused->consecutive_failures)};
  }
  if (auto clash = read_pull_clash(agent_branch(agent))) {
    return FailureToTell{clash->since,
                         fmt::format("zib: agent {} stays behind origin: its uncommitted files are in the way of "
                                     "the pull ({}); see zib status",
                                     agent, joined(clash->paths))};
  }
  const BackgroundFetch& fetch = settings.zib.background_fetch;
  if (fetch.consecutive_failures > 0) {
    return FailureToTell{
        fetch.last_failure_ts.value_or("fetch"),
        fmt::format("zib: agent {}'s memory is not being brought up to date: fetches from the remote fail ({}, {} "
                    "failure(s)); see zib status",
                    agent, short_reason(fetch.last_failure_reason), fetch.consecutive_failures)};
  }
  return std::nullopt;
}

// The first few paths: the line is one line at the host.
std::string joined(const std::vector<std::string>& paths) {
  constexpr std::size_t kShown = 3;
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < kShown; ++i) out += (i ? ", " : "") + paths[i];
  if (paths.size() > kShown) out += fmt::format(" and {} more", paths.size() - kShown);
  return out;
}

// The failure line for this session, once: the session's record notes what it was told.
std::optional<std::string> tell_once(HostSession* session, const Settings& settings, const std::string& agent,
                                     std::string_view now) {
  auto failure = failure_to_tell(settings, agent, now);
  if (!failure) return std::nullopt;
  if (session && session->warned_failure_ts == failure->when) return std::nullopt;
  const bool told_before = told_failure(agent) == failure->when;
  if (session) {
    session->warned_failure_ts = failure->when;
    (void)save_session(*session);
  }
  if (told_before) return std::nullopt;
  note_told_failure(agent, failure->when);
  // Told once: a mark that cannot be written must not turn into a line on every prompt.
  if (told_failure(agent) != failure->when) return std::nullopt;
  return failure->line;
}

std::string context_line(const std::string& agent, const fs::path& worktree, const Settings& settings,
                         bool pull_pending) {
  const bool syncing = settings.sync.state == SyncState::Enabled;
  std::string line =
      fmt::format("Your persistent memory (zib agent {}) is the folder {}. Files you write there are kept", agent,
                  path_text(worktree));
  if (settings.zib.hook_checkpoints) line += ", committed to git at the end of each turn";
  line += syncing ? " and synced with your other machines." : " (sync between machines is off).";
  if (pull_pending) line += " It is still being brought up to date from the other machines.";
  // Another machine's version of a file changed on both sides at once: the agent is the one who
  // can merge it.
  if (const auto copies = conflict_copies(worktree); !copies.empty()) {
    line += fmt::format(
        " Another machine changed some of the same files at the same time; its versions are kept beside yours as {}. "
        "Merge what you need from them into your files, then delete the copies.",
        joined(copies));
  }
  return line;
}

bool worktree_present(const fs::path& worktree) {
  std::error_code ec;
  return fs::is_regular_file(worktree / ".git", ec);
}

// Starts the session's start work and waits, up to `bound`, until it has pulled. True when it
// was done within the bound.
bool start_and_wait(const HookWorkCommand& work, const std::string& agent, std::chrono::seconds bound) {
  std::error_code ec;
  fs::create_directories(sessions_dir(), ec);
  const fs::path ready = sessions_dir() / fmt::format("start-{}-{}.wait", platform::current_process_id(),
                                                      std::chrono::steady_clock::now().time_since_epoch().count());
  if (!std::ofstream(ready, std::ios::binary)) return false;  // its presence is the mark
  auto command = work(HookEvent::SessionStart, agent, ready);
  if (!start_detached(command, false)) {
    fs::remove(ready, ec);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (fs::exists(ready, ec) && !ec) {
    if (std::chrono::steady_clock::now() >= deadline) {
      fs::remove(ready, ec);  // the work goes on detached; nobody waits for its mark
      return false;
    }
    std::this_thread::sleep_for(kReadyPoll);
  }
  return true;
}

std::string host_json(const std::optional<std::string>& context, const std::optional<std::string>& message) {
  json out = json::object();
  if (context) {
    out["hookSpecificOutput"] = {{"hookEventName", "SessionStart"}, {"additionalContext", *context}};
  }
  if (message) out["systemMessage"] = *message;
  return out.empty() ? std::string() : out.dump() + "\n";
}

}  // namespace

void log_hook_problem(const std::string& cause, const std::string& line) {
  std::error_code ec;
  fs::create_directories(sync_log_path().parent_path(), ec);  // the causes' file and lock live there
  auto lock = hook_log_lock();
  std::vector<std::string> causes;
  if (auto text = platform::read_regular_file(logged_causes_path(), kMaxOutsideFileBytes)) {
    for (auto part : split(*text, '\n')) {
      if (!part.empty()) causes.emplace_back(part);
    }
  }
  const std::string key = one_line(cause);
  if (std::find(causes.begin(), causes.end(), key) != causes.end()) return;
  causes.push_back(key);
  if (causes.size() > kMaxLoggedCauses) causes.erase(causes.begin(), causes.end() - kMaxLoggedCauses);
  std::string kept;
  for (const auto& c : causes) kept += c + "\n";
  (void)write_atomic(logged_causes_path(), kept, TempName::Unique, FileAccess::Default, Flush::No);
  append_to_sync_log(line);
}

std::string serve_host_hook(const HookCall& call, const HookWorkCommand& work, const RoundCommand& round) {
  const auto event = hook_event_of_word(call.event_word);
  if (!event) {
    log_hook_problem("event " + call.event_word,
                     fmt::format("zib hook {}: no such moment (session-start, prompt, stop, pre-compact or "
                                 "session-end); nothing was done",
                                 call.event_word));
    return {};
  }
  const std::string_view word = hook_event_word(*event);
  const HostHookInput input = parse_host_hook_input(call.input);
  const auto agent = agent_of(call, input, word);
  if (!agent) {
    // The prompt's round still pulls the agents the host and the other sessions keep live.
    if (*event == HookEvent::Prompt) serve_prompt(round, [] { return live_agent_ids(false); });
    return {};
  }
  const std::string now = now_text();
  const Settings settings = load_settings();

  // The session's record: made at its start, and by the first prompt of one that began before
  // the hooks were installed.
  std::optional<HostSession> session;
  if (!input.session_id.empty() && *event != HookEvent::SessionEnd) {
    session = read_session(input.session_id);
    const bool fresh = !session || session->agent != *agent;
    if (fresh) {
      session = HostSession{input.session_id, *agent, std::nullopt, std::nullopt, now, now, std::nullopt};
      if (auto pid = pid_of(call.host_pid)) {
        session->host_pid = pid;
        session->host_started = platform::process_start_time(*pid);
      }
    }
    if (fresh || *event == HookEvent::SessionStart || now >= add_seconds(session->last_seen, kLastSeenRefreshSeconds)) {
      session->last_seen = now;
      if (!save_session(*session)) {
        log_hook_problem("session file", fmt::format("zib hook {}: cannot write the session's file in {}", word,
                                                     display_path(sessions_dir())));
      }
    }
  }
  HostSession* record = session ? &*session : nullptr;

  switch (*event) {
    case HookEvent::SessionStart: {
      const fs::path worktree = agent_dir(*agent);
      const bool sync_open = background_sync_ready(settings, now);
      bool pending = false;
      Settings after = settings;
      if (sync_open || !worktree_present(worktree)) {
        pending = !start_and_wait(work, *agent, std::chrono::seconds(settings.zib.session_pull_seconds));
        after = load_settings();  // the pull may have failed, or succeeded after failures
      } else {
        // Nothing to wait for: the agent's info (a machine or project new to it) is kept detached.
        (void)start_background_round(work(*event, *agent, std::nullopt));
      }
      std::optional<std::string> context;
      if (settings.zib.session_context) context = context_line(*agent, worktree, after, pending && sync_open);
      return host_json(context, tell_once(record, after, *agent, now));
    }
    case HookEvent::Prompt: {
      // The live agents as rounds read them: the session's own among them through its record,
      // made above. Without one (no session id, a record that could not be written) no round
      // reads the agent, so the prompt counts it for none: it would stay due and ask for rounds
      // that never pull it.
      const auto live = [] { return live_agent_ids(false); };
      serve_prompt(round, live, settings);
      return host_json(std::nullopt, tell_once(record, settings, *agent, now));
    }
    case HookEvent::Stop:
      if (settings.zib.hook_checkpoints) {
        (void)start_background_round(work(*event, *agent, std::nullopt));
      } else {
        serve_agent_pull(*agent, round);
      }
      return {};
    case HookEvent::PreCompact:
      if (settings.zib.hook_checkpoints) (void)start_background_round(work(*event, *agent, std::nullopt));
      return {};
    case HookEvent::SessionEnd:
      if (settings.zib.hook_checkpoints) (void)start_background_round(work(*event, *agent, std::nullopt));
      end_session(input.session_id);
      return {};
  }
  return {};
}

}  // namespace dwx
