// Home resolution and store paths.
#include "dwx/paths.h"

#include <fmt/format.h>

#include <algorithm>

#include "dwx/ids.h"
#include "dwx/platform/files.h"

namespace dwx {
namespace fs = std::filesystem;

// Follows links, so a link whose destination is gone counts as absent. A status query that fails,
// for lack of permission for instance, counts as absent too.
bool path_present(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

namespace {

// Creates an absent directory with its parents. A directory made meanwhile by another caller
// counts as success; an existing path is returned as it is, whatever it is.
fs::path ensure_dir(fs::path dir, const char* fatal_message, bool owner_only = false) {
  if (path_present(dir)) return dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An error matters only while the path is still absent. When someone else made the directory, ec
  // stays set and the permission step below is skipped along with the throw.
  if (ec && !path_present(dir)) throw FatalError(fatal_message, io_error_text(ec));
  // Under a permissive umask another local user could otherwise change the settings (and point
  // sync at a remote of theirs) or read agents' notes. A home that exists is left as it is.
  if (!ec && owner_only) (void)platform::make_private(dir);
  return dir;
}

// Treats an empty variable like an unset one. The reason for a failed lookup is dropped here, so a
// caller that reports it asks env directly.
std::optional<std::string> usable(const platform::EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

}  // namespace

// An empty LOCALAPPDATA falls through to USERPROFILE, where C:\Users\x gives
// C:\Users\x\AppData\Local\dwx. It throws only when USERPROFILE cannot be had either.
fs::path default_home_windows(const platform::EnvLookup& env) {
  if (auto local = usable(env, "LOCALAPPDATA")) return path_from_text(*local) / "dwx";
  auto profile = env("USERPROFILE");
  if (!profile) {
    throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows", profile.error().describe());
  }
  // An empty USERPROFILE is taken as it is: the home becomes relative.
  return path_from_text(*profile) / "AppData" / "Local" / "dwx";
}

fs::path default_home_posix(const platform::EnvLookup& env) {
  if (auto data = usable(env, "XDG_DATA_HOME")) return path_from_text(*data) / "dwx";
  if (auto home = usable(env, "HOME")) return path_from_text(*home) / ".local" / "share" / "dwx";
  // Looked up again because usable() gave no reason. Reaching this line means HOME is unset or
  // empty, so a value found here can only be the empty one.
  auto home = env("HOME");
  throw FatalError("XDG_DATA_HOME or HOME must be set", home ? std::string("empty") : home.error().describe());
}

fs::path default_home_dir() {
  return platform::kWindows ? default_home_windows(platform::get_env) : default_home_posix(platform::get_env);
}

// Words for the rule that home_path() and the two default_home functions carry out; a change to
// their order or directories must be made here as well.
std::string_view home_rule_text() {
  return platform::kWindows ? "DWX_HOME, else %LOCALAPPDATA%\\dwx, else %USERPROFILE%\\AppData\\Local\\dwx"
                            : "DWX_HOME, else $XDG_DATA_HOME/dwx, else ~/.local/share/dwx";
}

// Resolves the home without touching the disk, though it still throws FatalError when no variable
// yields one. An empty DWX_HOME counts as unset.
fs::path home_path() {
  if (auto v = platform::get_env("DWX_HOME"); v && !v->empty()) return path_from_text(*v);
  return default_home_dir();
}

fs::path home_dir() {
  if (auto v = platform::get_env("DWX_HOME"); v && !v->empty()) {
    return ensure_dir(path_from_text(*v), "Failed to create DWX_HOME directory", true);
  }
  return ensure_dir(default_home_dir(), "Failed to create dwx home directory", true);
}

// Built on home_dir(), so even asking for this path creates the home and can throw; the file
// itself need not exist. The same holds for the paths below.
fs::path settings_path() { return home_dir() / "settings.json"; }
fs::path sync_log_path() { return home_dir() / "logs" / "sync.log"; }
fs::path sessions_dir() { return home_dir() / "sessions"; }
fs::path projects_path() { return home_dir() / "projects.json"; }
fs::path vardle_dir() { return ensure_dir(home_dir() / "vardle", "Failed to create vardle directory"); }
fs::path tracked_root() { return ensure_dir(tracked_root_path(), "Failed to create psyche directory"); }
// Leaves psyches/tracked uncreated, unlike tracked_root(), so a caller can test whether it is
// there. The two seed_repo functions differ in the same way.
fs::path tracked_root_path() { return home_dir() / "psyches" / "tracked"; }
fs::path seed_repo_dir() { return tracked_root() / "seed"; }
fs::path seed_repo_path() { return tracked_root_path() / "seed"; }
fs::path agent_dir(std::string_view id) { return tracked_root() / "agents" / fs::path(std::string(id)); }
fs::path project_dir(std::string_view id) { return tracked_root() / "projects" / fs::path(std::string(id)); }
fs::path info_path_in(const fs::path& dir) { return dir / "info.json"; }
fs::path agent_info_path(std::string_view id) { return info_path_in(agent_dir(id)); }
fs::path legacy_agent_dir(std::string_view id) { return vardle_dir() / fs::path(std::string(id)); }
fs::path legacy_info_path(std::string_view id) { return info_path_in(legacy_agent_dir(id)); }
std::string agent_branch(std::string_view id) { return fmt::format("a-{}", id); }

// Inverse of agent_branch(): drops the two-character prefix and accepts the rest only if it is a
// valid id. A project's "p-" branch or a bare "a-" prefix with an invalid id gives nothing.
std::optional<std::string> agent_of_branch(std::string_view branch) {
  if (!branch.starts_with("a-") || !is_valid_id(branch.substr(2))) return std::nullopt;
  return std::string(branch.substr(2));
}
std::string project_branch(std::string_view id) { return fmt::format("p-{}", id); }

std::optional<std::string> path_unicode(const fs::path& p) { return platform::path_unicode(p); }
std::string path_text(const fs::path& p) { return platform::path_text(p); }
fs::path path_from_text(std::string_view text) { return platform::path_from_text(text); }

// Slashes are turned first, so the Windows long-path prefix is tested in its turned form: \\?\C:\x
// becomes //?/C:/x, then C:/x. The result is for messages; on POSIX a backslash can be part of a
// file name, so it may not open the same file.
std::string display_path(const fs::path& p) {
  std::string text = path_text(p);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

}  // namespace dwx
