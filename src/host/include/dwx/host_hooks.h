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

/// Why the host's settings file was left as it was.
struct HookFileError {
  enum class Kind {
    Unreadable,  ///< not a regular file, or reading failed
    TooLarge,    ///< larger than kMaxHostSettingsBytes, or would be with zib's change (`detail`)
    TooDeep,     ///< nested deeper than kMaxJsonDepth
    NotAnObject, ///< not JSON (`detail` says what the parser found), or JSON that is not an object
    WrongType,   ///< a member on the way to the hooks is of another type (`detail` names it)
    ReadOnly,    ///< its owner may not write it
    WriteFailed, ///< writing the new contents failed
  };
  Kind kind;
  std::string detail;
  /// One line for a message, naming the file.
  std::string describe(const std::filesystem::path& file) const;
};

/// Whether a change wrote the file.
enum class HookFileChange { Written, Unchanged };

/// Makes `command` the file's one prompt hook of zib: an entry of zib (another zib's path, say)
/// is replaced where it stands, further ones are dropped, and without one a new entry goes last.
/// Every other member and hook stays as it was and where it was. The file (and its folder) is
/// made when missing; it is rewritten through a temporary sibling, keeping its permissions, and
/// not at all when it already says the same: compact when it held no line break, else with
/// two-space indentation and a final line break. A file that would come out larger than
/// kMaxHostSettingsBytes, or nested deeper than kMaxJsonDepth, is left as it is (an error).
std::expected<HookFileChange, HookFileError> install_prompt_hook(const std::filesystem::path& file,
                                                                 const std::string& command);
/// Removes zib's prompt hooks, and the groups, arrays and objects that this leaves empty. A
/// missing file, or one without zib's hook, is left as it is.
std::expected<HookFileChange, HookFileError> uninstall_prompt_hook(const std::filesystem::path& file);
/// The commands of zib's prompt hooks in the file: empty when there are none or no file.
std::expected<std::vector<std::string>, HookFileError> installed_prompt_hooks(const std::filesystem::path& file);

}  // namespace dwx
