// The host agent's settings file, where zib registers itself as the hook that runs on every
// prompt. The file belongs to the user and the host: zib changes its own entry and nothing else.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/error.h"

namespace dwx {

/// The user's home as the host agent sees it: HOME, else USERPROFILE; nothing when neither is
/// set and Unicode.
std::optional<std::filesystem::path> host_home();

/// Where the host keeps its settings.
enum class HookScope {
  User,     ///< `<host home>/.claude/settings.json`, for every project
  Project,  ///< `<project>/.claude/settings.json`, for one project
};
std::string_view hook_scope_word(HookScope scope);  ///< "user", "project"
/// The scope's settings file; nothing for the user scope without a home.
std::optional<std::filesystem::path> host_settings_path(HookScope scope, const std::filesystem::path& project);

/// The command the host runs on every prompt: `program` (quoted for the shell the host hands the
/// string to, where it needs quoting) followed by " hook-prompt".
std::string prompt_hook_command(const std::filesystem::path& program);
/// Whether a hook command is zib's prompt hook: it ends in " hook-prompt" and runs a program
/// named zib (any path, quoted or not).
bool is_zib_prompt_hook(std::string_view command);

/// The most zib reads, and writes, of the host's settings file: the host keeps every permission
/// a user granted there, and real files reach megabytes.
inline constexpr std::size_t kMaxHostSettingsBytes = 16 << 20;

// The calls below leave the file as it was when they fail. The failure names the file and what
// is wrong: Refused for a file larger than kMaxHostSettingsBytes (or that zib's change would
// make so), nested deeper than kMaxJsonDepth, no JSON object, a member on the way to the hooks
// of another type, or read-only for its owner ("<file> ...; left as it is"); Io when reading or
// writing failed ("cannot read <file>: ...", "cannot write <file>: ...").

/// Whether a change wrote the file.
enum class HookFileChange { Written, Unchanged };

/// Makes `command` the file's one prompt hook of zib: an entry of zib (another zib's path, say)
/// is replaced where it stands, further ones are dropped, and without one a new entry goes last.
/// Every other member and hook stays as it was and where it was. The file (and its folder) is
/// made when missing; it is rewritten through a temporary sibling, keeping its permissions, and
/// not at all when it already says the same: compact when it held no line break, else with
/// two-space indentation and a final line break. A file that would come out larger than
/// kMaxHostSettingsBytes, or nested deeper than kMaxJsonDepth, is left as it is (an error).
Outcome<HookFileChange> install_prompt_hook(const std::filesystem::path& file, const std::string& command);
/// Removes zib's prompt hooks, and the groups, arrays and objects that this leaves empty. A
/// missing file, or one without zib's hook, is left as it is.
Outcome<HookFileChange> uninstall_prompt_hook(const std::filesystem::path& file);
/// The commands of zib's prompt hooks in the file: empty when there are none or no file.
Outcome<std::vector<std::string>> installed_prompt_hooks(const std::filesystem::path& file);

}  // namespace dwx
