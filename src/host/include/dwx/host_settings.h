// The host agent's settings file, where zib registers itself as the hook of each host event it
// serves. The file belongs to the user and the host: zib changes its own entries and nothing else.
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

/// The host's events that zib serves, in the order install writes them.
enum class HookEvent { SessionStart, Prompt, Stop, PreCompact, SessionEnd };
inline constexpr HookEvent kHookEvents[] = {HookEvent::SessionStart, HookEvent::Prompt, HookEvent::Stop,
                                            HookEvent::PreCompact, HookEvent::SessionEnd};
/// The host's name of the event: "SessionStart", "UserPromptSubmit", "Stop", "PreCompact",
/// "SessionEnd".
std::string_view host_event_name(HookEvent event);
/// The word `zib hook` takes for it: "session-start", "prompt", "stop", "pre-compact",
/// "session-end".
std::string_view hook_event_word(HookEvent event);
/// The event of a word of `zib hook`; nothing for any other word.
std::optional<HookEvent> hook_event_of_word(std::string_view word);

/// `program` as the shell the host hands a command to must be given it: as it is when no
/// character in it needs quoting, else in single quotes (POSIX, a quote inside as '\'') or
/// double quotes (Windows, whose paths hold none).
std::string shell_quoted_program(const std::filesystem::path& program);
/// The command the host runs for `event`: the quoted program, " hook <word>", and
/// " --agent <agent>" when one is given (a valid identifier, which needs no quoting: the caller
/// checks it).
std::string zib_hook_command(const std::filesystem::path& program, HookEvent event,
                             const std::optional<std::string>& agent = std::nullopt);

/// A hook command of zib, taken apart.
struct ZibHookCommand {
  std::string program;  ///< the program's path as the command names it, quotes removed
  HookEvent event = HookEvent::Prompt;
  bool older_form = false;           ///< `<zib> hook-prompt`, which serves the prompt
  std::optional<std::string> agent;  ///< the word after --agent
  bool operator==(const ZibHookCommand&) const = default;
};
/// The command taken apart when it is one of zib's: `<zib> hook <word>`, `<zib> hook <word>
/// --agent <id>` or `<zib> hook-prompt`, where `<zib>` runs a program named zib or zib.exe (any
/// path, quoted or not; blanks around the words do not count). Nothing for any other command.
std::optional<ZibHookCommand> parse_zib_hook(std::string_view command);

/// Whether the host's shell would find a program it can run at `program` (as a hook command
/// names it, quotes removed): a regular file that this user may execute (on Windows: one that
/// exists). A name without a separator is looked for on PATH, a relative path from `cwd`.
bool hook_program_runs(std::string_view program, const std::filesystem::path& cwd);

/// The most zib reads, and writes, of the host's settings file: the host keeps every permission
/// a user granted there, and real files reach megabytes.
inline constexpr std::size_t kMaxHostSettingsBytes = 16 << 20;

// The calls below leave the file as it was when they fail. The failure names the file and what
// is wrong: Refused for a file larger than kMaxHostSettingsBytes (or that zib's change would
// make so), nested deeper than kMaxJsonDepth, no JSON object, a member on the way to the hooks
// of another type, or read-only for its owner ("<file> ...; left as it is"); Io when reading or
// writing failed ("cannot read <file>: ...", "cannot write <file>: ...").
//
// `record` is where zib notes the host settings files that its install made because they were
// missing, and the folders made for them (`<home>/host-files.json`): uninstall removes a file
// only when the record names it and zib's entries were all it held, so that a file the user
// made is never removed. The record is read as outside input (at most kMaxOutsideFileBytes);
// one that cannot be read names no file. It also notes each `autoMemoryDirectory` that install
// wrote, file by file, the only ones uninstall removes.

/// What a change did to the file.
enum class HookFileChange {
  Written,    ///< rewritten with the change
  Unchanged,  ///< already said the same (or, for uninstall, held nothing of zib's)
  Removed,    ///< zib had made it, and with zib's entries gone it held nothing: removed
};
/// What install did to the host's `autoMemoryDirectory`, the folder of its own automatic memory.
enum class MemoryChange {
  None,       ///< not asked for (uninstall: nothing of zib's to remove)
  Set,        ///< written where the file had none
  Unchanged,  ///< already named that folder
  Replaced,   ///< named another folder that zib had written (another agent's): `previous`
  Removed,    ///< uninstall: the one zib wrote, taken out
};
struct HookFileOutcome {
  HookFileChange change = HookFileChange::Unchanged;
  /// Set when the file was changed but the record could not be: what a person should know.
  std::optional<std::string> warning;
  MemoryChange memory = MemoryChange::None;
  std::optional<std::string> previous_memory;  ///< the folder a Replaced one named
};

/// The settings member that points the host's automatic memory (MEMORY.md and a file a memory)
/// at a folder of its own: an absolute path, or `~/` and a path below the host's home.
inline constexpr std::string_view kHostMemoryKey = "autoMemoryDirectory";

/// Makes `zib_hook_command(program, event, agent)` the file's one hook of zib for every event
/// of kHookEvents: in each event, the first entry of zib (another zib's path, another agent,
/// the older `hook-prompt`) is replaced where it stands, with whatever else the user gave it,
/// further ones are dropped, and without one a new entry goes last. Every other member and hook
/// stays as it was and where it was. The file (and its folder) is made when missing, and then
/// noted in `record`; it is rewritten through a temporary sibling, keeping its permissions, and
/// not at all when it already says the same: compact when it held no line break, else with
/// two-space indentation and a final line break. A file that would come out larger than
/// kMaxHostSettingsBytes, or nested deeper than kMaxJsonDepth, is left as it is (an error).
/// An agent that is no valid identifier is refused (Invalid) before anything is read.
///
/// With `memory` (an absolute folder, valid Unicode; else Invalid), the same write also makes
/// `autoMemoryDirectory` name it, and `record` notes that zib wrote it. A value already naming
/// it (`~/` expanded, a final separator aside) stays as it is, and so unnoted when zib did not
/// write it; one that `record` says zib wrote in this file (another agent's folder) is replaced
/// and given as `previous_memory`. Any other value is the user's memory, which zib never moves:
/// the call is refused (Refused, naming the value and what to do) and the file left as it was.
Outcome<HookFileOutcome> install_zib_hooks(const std::filesystem::path& file, const std::filesystem::path& program,
                                           const std::optional<std::string>& agent, const std::filesystem::path& record,
                                           const std::optional<std::filesystem::path>& memory = std::nullopt);
/// Removes zib's hooks (either form, every event), and the groups, arrays and objects that
/// this leaves empty, and `autoMemoryDirectory` while it still names the folder that `record`
/// says zib wrote in this file (a value changed since is the user's and stays). A file that
/// then holds nothing and that `record` names as zib's is removed, with the folders zib made
/// for it that are empty. A missing file, or one with nothing of zib's, is left as it is.
Outcome<HookFileOutcome> uninstall_zib_hooks(const std::filesystem::path& file, const std::filesystem::path& record);

/// The file's `autoMemoryDirectory`, and whether zib wrote it there.
struct HostMemorySetting {
  std::string value;  ///< the string as the file gives it; another JSON value as JSON text
  bool zibs = false;  ///< `record` says zib wrote this value in this file
};
/// Nothing when the file, or the member, is missing.
Outcome<std::optional<HostMemorySetting>> installed_host_memory(const std::filesystem::path& file,
                                                                const std::filesystem::path& record);

/// A hook of zib found in the file.
struct InstalledHook {
  HookEvent event;      ///< the host event it stands under
  std::string command;  ///< as the file gives it
};
/// zib's hooks in the file, event by event in the order of kHookEvents: empty when there are
/// none or no file.
Outcome<std::vector<InstalledHook>> installed_zib_hooks(const std::filesystem::path& file);

}  // namespace dwx
