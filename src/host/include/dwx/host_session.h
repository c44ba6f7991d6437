// The host agent's sessions as zib knows them: what the host hands a hook on standard input, and
// the live list, one file per session below the store's home, so that sessions starting and
// ending at once never rewrite a shared file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dwx {

/// The fields zib reads of the host's hook input (outside input: anything else is ignored, and a
/// field that is missing or of another type reads as empty).
struct HostHookInput {
  std::string session_id;                    ///< empty unless a valid identifier of at most kMaxSessionIdBytes
  std::optional<std::filesystem::path> cwd;  ///< absolute only
  std::string hook_event_name;
  std::string source;  ///< SessionStart: "startup", "resume", "clear", "compact"
  std::string reason;  ///< SessionEnd: why it ended
};
inline constexpr std::size_t kMaxSessionIdBytes = 128;

/// Reads the host's hook input: JSON of at most kMaxOutsideFileBytes, nested no deeper than
/// kMaxJsonDepth; anything unreadable gives the empty input.
HostHookInput parse_host_hook_input(std::string_view text);

/// One session of the host, from its start until its end: `<home>/sessions/<id>.json`.
struct HostSession {
  std::string id;
  std::string agent;
  std::optional<std::uint32_t> host_pid;      ///< the host's process, when it named it
  std::optional<std::uint64_t> host_started;  ///< that process's start (`process_start_time`)
  std::string since;
  std::string last_seen;
  std::optional<std::string> warned_failure_ts;  ///< the failure this session was told of

  bool operator==(const HostSession&) const = default;
};

/// The session's JSON, and the session read back from it (nothing when it is not one).
std::string session_json(const HostSession& session);
std::optional<HostSession> session_from_json(std::string_view id, std::string_view text);

/// Writes the session's file whole (the folder made when missing). False when it cannot.
bool save_session(const HostSession& session);
/// The session's file, when it is there and readable.
std::optional<HostSession> read_session(std::string_view id);
/// Removes the session's file; nothing when there is none.
void end_session(std::string_view id);

/// The failure record last told to a session of `agent` (its time), on this machine: one person
/// at one host hears of a record once, however many sessions (`claude -p` starts one per
/// prompt) come after it.
std::optional<std::string> told_failure(std::string_view agent);
void note_told_failure(std::string_view agent, std::string_view when);

/// How long a session whose host process is unknown stays live unseen.
inline constexpr std::int64_t kUnseenSessionSeconds = 24 * 3600;
/// Whether the session still runs: its host process is there and started when it did (process
/// ids are given again); without a host process, it was seen within kUnseenSessionSeconds.
bool session_alive(const HostSession& session, std::string_view now);

/// The most session files a reader takes: a folder full of them must not turn a prompt into a
/// storm.
inline constexpr std::size_t kMaxSessions = 256;
/// Every readable session file, in name order (at most kMaxSessions).
std::vector<HostSession> recorded_sessions();
/// The agents of the recorded sessions that are alive, sorted, each once. With `prune`, the files
/// of dead sessions are removed.
std::vector<std::string> live_session_agents(bool prune);

/// The agents a round pulls: the host's own list (`read_live_agents`) and the agents of the live
/// sessions, sorted, each once.
std::vector<std::string> live_agent_ids(bool prune_sessions);

}  // namespace dwx
