// The store's home directory, every path below it, and the sync settings record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/env.h"

namespace dwx {

/// A failure that does not return to the caller: the fixed message, ": " and the cause.
/// The library never catches it; `zib` prints it as one line, a test fails with it.
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string message, std::string cause);
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }

 private:
  std::string message_;
  std::string cause_;
};

/// "<system text> (os error <code>)": how an I/O error reads in messages.
std::string io_error_text(const std::error_code& ec);

// ---- Home resolution -----------------------------------------------------------------

/// The home directory: `DWX_HOME` when it is set, Unicode and not empty, otherwise
/// `default_home_dir()`. Created with its parents when absent. Fatal when that fails
/// ("Failed to create DWX_HOME directory" / "Failed to create dwx home directory").
std::filesystem::path home_dir();

/// The platform's default home, not created here. Fatal when no variable gives one.
std::filesystem::path default_home_dir();
/// The rule `home_dir` follows, in words, for help texts.
std::string_view home_rule_text();

/// Windows rule: `<LOCALAPPDATA>\dwx`, else `<USERPROFILE>\AppData\Local\dwx` (an empty
/// USERPROFILE gives the relative `AppData\Local\dwx`), else fatal
/// "LOCALAPPDATA or USERPROFILE must be set on Windows".
std::filesystem::path default_home_windows(const platform::EnvLookup& env);

/// POSIX rule: `$XDG_DATA_HOME/dwx`, else `$HOME/.local/share/dwx` (empty or non-Unicode
/// values count as unset), else fatal "XDG_DATA_HOME or HOME must be set".
std::filesystem::path default_home_posix(const platform::EnvLookup& env);

// ---- Store paths (each resolves the home anew; see the table in ARCHITECTURE.md) ------

/// `<home>/logs/sync.log`: what the background rounds have to tell.
std::filesystem::path sync_log_path();
std::filesystem::path settings_path();
std::filesystem::path vardle_dir();    ///< created when absent; fatal "Failed to create vardle directory"
std::filesystem::path tracked_root();  ///< created when absent; fatal "Failed to create psyche directory"
/// Where the tracked root is, made by nobody: for what only looks at the store.
std::filesystem::path tracked_root_path();
std::filesystem::path seed_repo_dir();
std::filesystem::path agent_dir(std::string_view id);
std::filesystem::path project_dir(std::string_view id);
std::filesystem::path agent_info_path(std::string_view id);
std::filesystem::path legacy_agent_dir(std::string_view id);
std::filesystem::path legacy_info_path(std::string_view id);
std::filesystem::path info_path_in(const std::filesystem::path& dir);
std::string agent_branch(std::string_view id);    ///< "a-<id>"
std::string project_branch(std::string_view id);  ///< "p-<id>"

/// True when the path's status (following links) can be read.
bool path_present(const std::filesystem::path& p);

/// The path's text when it is valid Unicode, otherwise nothing.
std::optional<std::string> path_unicode(const std::filesystem::path& p);

/// The path as text for git and for messages: invalid Unicode replaced by U+FFFD,
/// separators as they are.
std::string path_text(const std::filesystem::path& p);

/// The path that UTF-8 text names: the bytes as they are on POSIX, converted to UTF-16 on
/// Windows (never through the ANSI code page, which would name a different file).
std::filesystem::path path_from_text(std::string_view text);

/// The path for notes and warnings: `path_text` with backslashes turned into slashes and a
/// leading "//?/" removed.
std::string display_path(const std::filesystem::path& p);

/// How `write_atomic` names its temporary sibling.
enum class TempName {
  Fixed,   ///< "<name>.tmp": one writer per target at a time
  Unique,  ///< "<name>.<random>.tmp": writers in several processes each replace the target whole
};

/// Who may read a file `write_atomic` writes.
enum class FileAccess {
  Default,    ///< as the umask says
  OwnerOnly,  ///< the owner only (POSIX 0600), from before the first byte is written
};

/// Writes `contents` to a temporary sibling of the target, then renames it onto the target.
/// Returns the error of the step that failed; nothing is created when the directory is missing.
/// A Unique temporary file is removed again when the write or the rename fails.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::string_view contents, TempName temp = TempName::Fixed,
                                                  FileAccess access = FileAccess::Default);

/// The most the store reads of a file that comes from outside (settings, the host's files).
inline constexpr std::size_t kMaxOutsideFileBytes = 1 << 20;

// ---- Sync settings ------------------------------------------------------------------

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

/// Reads the record. Never fails: any problem of the file gives the default record, and so does
/// a file that is not a regular one (a FIFO never blocks it) or is larger than
/// `kMaxOutsideFileBytes`.
SyncSettings load_sync_settings();

/// Writes the record as member "sync" of the settings file, keeping every other member in
/// order, through a temporary sibling and a rename, readable by the owner only. A settings
/// file that is a symbolic link is written through to its target. One that is not a regular
/// file, or is larger than `kMaxOutsideFileBytes`, is left alone and the save fails with
/// std::errc::invalid_argument or std::errc::file_too_large: it cannot be read, and rewriting
/// it would lose every other member. A file that is there but is not a JSON
/// object is first copied to "settings.json.bak" (one WARNING line); if that copy fails the
/// file is left alone and the copy's error returned.
std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);

/// A change of the record, made by `update_sync_settings`.
using SyncSettingsChange = std::function<void(SyncSettings&)>;

/// Every change to the settings: load, change and save under the settings lock
/// ("settings.json.lock" beside the file, waited for up to 10 s), so that two processes that
/// change the record at once both keep their change. Gives the record saved. A lock that
/// cannot be had in time gives std::errc::timed_out and changes nothing; a lock file that
/// cannot be made at all does not stop the change.
std::expected<SyncSettings, std::error_code> update_sync_settings(const SyncSettingsChange& change);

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
std::expected<BackgroundFetch, std::error_code> update_background_fetch(const BackgroundFetchChange& change);

/// How long, by default, a background round leaves an agent alone after pulling it.
inline constexpr std::uint32_t kDefaultPullInterval = 30;
/// The longest interval accepted (a week); a larger stored value reads as the default.
inline constexpr std::uint32_t kMaxPullInterval = 7 * 24 * 3600;

/// zib's member "zib" of the settings file: the background fetch record ("background_fetch")
/// and the state of the background rounds that prompts start. Each member is read on its own:
/// one that is missing or malformed gives its default and leaves the others as they are.
struct ZibSettings {
  BackgroundFetch background_fetch;
  /// "pull_interval_s": the least time between two background pulls of one agent.
  std::uint32_t pull_interval_s = kDefaultPullInterval;
  /// "last_pulled": when each agent was last pulled successfully ("<id>": timestamp).
  std::map<std::string, std::string> last_pulled;
  /// "round_wanted": a prompt came while a background round ran, so one more round is wanted.
  bool round_wanted = false;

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
/// Changes zib's member under the settings lock, keeping every other member (of the file and of
/// "zib"). A change that leaves the record as it was writes nothing.
std::expected<ZibSettings, std::error_code> update_zib_settings(const ZibSettingsChange& change);
/// Marks one more background round wanted ("round_wanted"): true once the file shows the mark,
/// made here under the settings lock or found there, made by another process, while this one
/// waited for the lock. Call it only after finding the round lock held, and probe that lock again
/// afterwards: a round that ended meanwhile has nobody left to see the mark.
bool mark_round_wanted();

/// The reading rules on a whole file's bytes (exposed for tests): the record, or nothing
/// when the text gives none (the loader then uses the defaults).
std::optional<SyncSettings> parse_sync_settings(std::string_view file_bytes);

}  // namespace dwx
