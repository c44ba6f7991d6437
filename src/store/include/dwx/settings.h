// The settings file's records: the sync settings and zib's own member, read, changed under the
// settings lock and saved.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "dwx/error.h"

namespace dwx {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

/// The word stored in the file: "unset", "enabled", "declined", "remind-later", "failing".
std::string_view sync_state_word(SyncState s);
/// The state for a stored word; exact and case-sensitive.
std::optional<SyncState> sync_state_from_word(std::string_view word);

/// The "sync" member of `<home>/settings.json`. Field order is the file's member order.
struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  bool operator==(const SyncSettings&) const = default;
};

/// Reads the record. Never fails on the file (it may throw `FatalError` through `home_dir`): any
/// problem of the file gives the default record, and so does
/// a file that is not a regular one (a FIFO never blocks it), is larger than
/// `kMaxOutsideFileBytes` or is nested deeper than `kMaxJsonDepth`.
SyncSettings load_sync_settings();

/// The record as `load_sync_settings` reads it, or why a file that is there gives none (sync is
/// then off, and a person must be told; the hooks stay silent). A missing file, a file without a
/// "sync" member, and a "sync" of null are no fault: sync was never switched on. Unknown members
/// are skipped as by the loader. The failure's cause reads "settings file <file> cannot be read:
/// it <what>", where <what> is "is empty", "is not JSON (<where>)", "holds no valid value in
/// "sync"."state"" and the like; its kind is Io when reading failed, else Refused; its step is
/// `kReadSyncRecordStep` when only the "sync" member breaks the reading rules, else "read the
/// settings file".
Outcome<SyncSettings> read_sync_settings();
/// The step of a `read_sync_settings` failure where only the "sync" member breaks the rules: a
/// change of the record replaces it whole.
inline constexpr std::string_view kReadSyncRecordStep = "read the sync record";

/// What a person is told of a settings file that is there but cannot be read: "settings file
/// <file> cannot be read: it <what>; sync stays off until it is repaired". Nothing when it can be
/// read (or is not there). For the commands a person runs; the hooks stay silent.
std::optional<std::string> settings_fault_text();
/// The same, for the failure `read_sync_settings` gave.
std::string settings_fault_text(const Failure& unreadable);

/// Writes the record as member "sync" of the settings file, keeping every other member in
/// order, through a temporary sibling and a rename, readable by the owner only. A settings
/// file that is a symbolic link is written through to its target. One that is not a regular
/// file, or is larger than `kMaxOutsideFileBytes`, is left alone and the save fails (Refused, with
/// `io` std::errc::invalid_argument or std::errc::file_too_large), and so is JSON nested deeper
/// than `kMaxJsonDepth` (StoreFileError::NestedTooDeep): it cannot be read, and rewriting it would
/// lose every other member. A save whose text would be more than the loader reads fails with
/// StoreFileError::WouldBeTooLarge, writing nothing. A file that is there but is not a JSON
/// object is first copied to "settings.json.bak" (one WARNING line that says what is wrong with
/// it); if that copy fails the file is left alone and the copy's error returned. The cause reads
/// "cannot write <file>: <why>; nothing was written" (or the system's words).
Outcome<void> save_sync_settings(const SyncSettings& settings);

/// A change of the record, made by `update_sync_settings`.
using SyncSettingsChange = std::function<void(SyncSettings&)>;

/// Every change to the settings: load, change and save under the settings lock
/// ("settings.json.lock" beside the file, waited for up to 10 s), so that two processes that
/// change the record at once both keep their change. Gives the record saved. A lock that
/// cannot be had in time is Busy (`io` std::errc::timed_out) and changes nothing; a lock file
/// that cannot be made at all does not stop the change. A save fails as `save_sync_settings`.
Outcome<SyncSettings> update_sync_settings(const SyncSettingsChange& change);

/// zib's record of failed background fetches: member "zib", "background_fetch" of the
/// settings file. Fetch failures are no sync failures (the "sync" record leaves them out), but
/// a background round must not repeat a failing fetch on every prompt.
struct BackgroundFetch {
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  bool operator==(const BackgroundFetch&) const = default;
};
using BackgroundFetchChange = std::function<void(BackgroundFetch&)>;

/// The record; any problem of the file gives the empty one.
BackgroundFetch load_background_fetch();
/// Changes the record under the settings lock, keeping every other member.
Outcome<BackgroundFetch> update_background_fetch(const BackgroundFetchChange& change);

/// One agent's record of pushes the remote refused for its branch alone (a rule that denies the
/// ref, a hook that declined it): the other agents go on syncing. The same four fields as the
/// other records of failures; the agent's own next successful push clears it.
struct AgentFailure {
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  bool operator==(const AgentFailure&) const = default;
};

/// How long, by default, a background round leaves an agent alone after pulling it.
inline constexpr std::uint32_t kDefaultPullInterval = 30;
/// The longest interval accepted (a week); a larger stored value reads as the default.
inline constexpr std::uint32_t kMaxPullInterval = 7 * 24 * 3600;

/// How long, by default, a session's start waits for its agent's pull, and the longest accepted.
inline constexpr std::uint32_t kDefaultSessionPullSeconds = 3;
inline constexpr std::uint32_t kMaxSessionPullSeconds = 60;

/// zib's member "zib" of the settings file: the background fetch record ("background_fetch")
/// and the state of the background rounds that prompts start. Each member is read on its own:
/// one that is missing or malformed gives its default and leaves the others as they are.
struct ZibSettings {
  BackgroundFetch background_fetch;
  /// "pull_interval_s": the least time between two background pulls of one agent.
  std::uint32_t pull_interval_s = kDefaultPullInterval;
  /// "last_pulled": when each agent was last pulled successfully ("<id>": timestamp).
  std::map<std::string, std::string> last_pulled;
  /// "checkpoints": a background round commits each due agent's changes as a "pulse" checkpoint
  /// before it pulls; written only while true.
  bool checkpoints = false;
  /// "hook_checkpoints": the host's hooks commit the agent's worktree at the end of each turn,
  /// before a compaction and at a session's end; written only while false.
  bool hook_checkpoints = true;
  /// "session_context": a session's start tells the agent where its memory is; written only
  /// while false.
  bool session_context = true;
  /// "session_pull_seconds": how long a session's start waits for the pull of its agent before
  /// the pull goes on detached; written only while not the default.
  std::uint32_t session_pull_seconds = kDefaultSessionPullSeconds;
  /// "agent_failures": per agent ("<id>"), the pushes the remote refused for its branch alone;
  /// written only while there is one.
  std::map<std::string, AgentFailure> agent_failures;

  bool operator==(const ZibSettings&) const = default;
};
using ZibSettingsChange = std::function<void(ZibSettings&)>;

/// Both records from one read of the file (a prompt hook reads it once).
struct Settings {
  SyncSettings sync;
  ZibSettings zib;
};
/// Both records; any problem of the file gives the defaults, as the loaders above.
Settings load_settings();

ZibSettings load_zib_settings();
/// A change of zib's member that reads the sync record too, as the file holds it under the same
/// lock: the change can keep to the remote its outcome came from.
using ZibSettingsChangeSeeingSync = std::function<void(ZibSettings&, const SyncSettings&)>;
/// `update_zib_settings` with such a change.
Outcome<ZibSettings> update_zib_settings_seeing_sync(const ZibSettingsChangeSeeingSync& change);
/// Changes zib's member under the settings lock, keeping every other member (of the file and of
/// "zib"). A change that leaves the member as the file holds it writes nothing; without a member
/// in the file, the change writes one.
Outcome<ZibSettings> update_zib_settings(const ZibSettingsChange& change);

/// The reading rules on a whole file's bytes (exposed for tests): the record, or nothing
/// when the text gives none (the loader then uses the defaults).
std::optional<SyncSettings> parse_sync_settings(std::string_view file_bytes);

}  // namespace dwx
