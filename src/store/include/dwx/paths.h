// The store's home directory, every path below it, and paths as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dwx/error.h"
#include "dwx/platform/env.h"

namespace dwx {

// ---- Home resolution -----------------------------------------------------------------

/// The home directory: `DWX_HOME` when it is set, Unicode and not empty, otherwise
/// `default_home_dir()`. Created with its parents when absent. Fatal when that fails
/// ("Failed to create DWX_HOME directory" / "Failed to create dwx home directory").
std::filesystem::path home_dir();

/// Where `home_dir` is, made by nobody: for what only looks. Fatal as `default_home_dir`.
std::filesystem::path home_path();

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

// ---- Store paths (each resolves the home anew; see the table in docs/store.md) ------

/// `<home>/logs/sync.log`: what the background rounds have to tell.
std::filesystem::path sync_log_path();
std::filesystem::path settings_path();
/// `<home>/sessions`: one file per live session of the host agent; made on demand by writers.
std::filesystem::path sessions_dir();
/// `<home>/projects.json`: which agent each project folder of this machine is.
std::filesystem::path projects_path();
std::filesystem::path vardle_dir();    ///< created when absent; fatal "Failed to create vardle directory"
std::filesystem::path tracked_root();  ///< created when absent; fatal "Failed to create psyche directory"
/// Where the tracked root is, made by nobody: for what only looks at the store.
std::filesystem::path tracked_root_path();
/// The seed repository, in the tracked root that `seed_repo_dir` makes first when absent.
std::filesystem::path seed_repo_dir();
/// Where the seed is, made by nobody: for what only looks at the store.
std::filesystem::path seed_repo_path();
std::filesystem::path agent_dir(std::string_view id);
std::filesystem::path project_dir(std::string_view id);
std::filesystem::path agent_info_path(std::string_view id);
std::filesystem::path legacy_agent_dir(std::string_view id);
std::filesystem::path legacy_info_path(std::string_view id);
std::filesystem::path info_path_in(const std::filesystem::path& dir);
std::string agent_branch(std::string_view id);  ///< "a-<id>"
/// The agent whose branch `branch` is: the id of "a-<id>", when it is a valid one.
std::optional<std::string> agent_of_branch(std::string_view branch);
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

}  // namespace dwx
