// zib's entry in the host agent's settings file.
#include "dwx/host_hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "outside_json.h"
#include "dwx/error.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/store_files.h"
#include "dwx/text.h"

namespace dwx {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kHookSuffix = " hook-prompt";
constexpr const char* kPromptEvent = "UserPromptSubmit";

// The program a hook command runs, its quotes removed: POSIX single quotes (with '\'' for a
// quote inside) or double quotes, else the text as it is.
std::string unquoted_program(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return std::string(text.substr(1, text.size() - 2));
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      if (text.substr(i).starts_with("'\\''")) {
        out += '\'';
        i += 3;
      } else {
        out += text[i];
      }
    }
    return out;
  }
  return std::string(text);
}

bool zib_hook(const json& hook) {
  if (!hook.is_object()) return false;
  const auto type = hook.find("type");
  const auto command = hook.find("command");
  return type != hook.end() && *type == "command" && command != hook.end() && command->is_string() &&
         is_zib_prompt_hook(command->get_ref<const std::string&>());
}

struct HostFile {
  fs::path target;  // where the bytes are (through symbolic links)
  bool present = false;
  bool compact = false;  // held no line break: written back the same way
  json doc = json::object();
};

constexpr const char* kInstallStep = "install the prompt hook";
constexpr const char* kUninstallStep = "remove the prompt hook";

// Why the host's settings file was left as it was.
struct HookFault {
  enum class Kind {
    Unreadable,   // not a regular file, or reading failed
    TooLarge,     // larger than kMaxHostSettingsBytes, or would be with zib's change (`detail`)
    TooDeep,      // nested deeper than kMaxJsonDepth
    NotAnObject,  // not JSON (`detail` says what the parser found), or JSON that is not an object
    WrongType,    // a member on the way to the hooks is of another type (`detail` names it)
    ReadOnly,     // its owner may not write it
    WriteFailed,  // writing the new contents failed
  };
  Kind kind;
  std::string detail;
  // One line for a message, naming the file.
  std::string describe(const fs::path& file) const;
  // As the public calls give it.
  Failure failure(const fs::path& file, const char* step) const {
    const bool io = kind == Kind::Unreadable || kind == Kind::WriteFailed;
    return Failure{io ? Failure::Kind::Io : Failure::Kind::Refused, describe(file), step, {}};
  }
};

std::string size_text() { return fmt::format("{} MiB", kMaxHostSettingsBytes >> 20); }

std::expected<HostFile, HookFault> read_host_file(const fs::path& file) {
  HostFile host;
  host.target = write_target(file);
  auto bytes = platform::read_regular_file(host.target, kMaxHostSettingsBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return host;
    if (bytes.error() == std::errc::file_too_large) {
      return std::unexpected(HookFault{HookFault::Kind::TooLarge, "is larger than " + size_text()});
    }
    return std::unexpected(HookFault{HookFault::Kind::Unreadable, io_error_text(bytes.error())});
  }
  host.present = true;
  host.compact = bytes->find_first_of("\r\n") == std::string::npos;
  auto doc = parse_outside_json(*bytes);
  if (!doc) {
    if (doc.error().kind == JsonDefect::Kind::TooDeep) {
      return std::unexpected(HookFault{HookFault::Kind::TooDeep, {}});
    }
    return std::unexpected(HookFault{HookFault::Kind::NotAnObject, doc.error().detail});
  }
  host.doc = std::move(*doc);
  if (!host.doc.is_object()) return std::unexpected(HookFault{HookFault::Kind::NotAnObject, {}});
  if (auto hooks = host.doc.find("hooks"); hooks != host.doc.end()) {
    if (!hooks->is_object()) return std::unexpected(HookFault{HookFault::Kind::WrongType, "\"hooks\" is no object"});
    if (auto event = hooks->find(kPromptEvent); event != hooks->end() && !event->is_array()) {
      return std::unexpected(
          HookFault{HookFault::Kind::WrongType, fmt::format("\"hooks\".\"{}\" is no array", kPromptEvent)});
    }
  }
  return host;
}

std::expected<HookFileChange, HookFault> write_host_file(const HostFile& host, const json& before) {
  if (host.present && host.doc == before) return HookFileChange::Unchanged;
  std::error_code ec;
  if (host.present) {
    const auto perms = fs::status(host.target, ec).permissions();
    if (!ec && (perms & fs::perms::owner_write) == fs::perms::none) {
      return std::unexpected(HookFault{HookFault::Kind::ReadOnly, {}});
    }
  } else {
    fs::create_directories(host.target.parent_path(), ec);
    if (ec) return std::unexpected(HookFault{HookFault::Kind::WriteFailed, io_error_text(ec)});
  }
  // The layout the file had: a person's file stays readable, a compact one (written by a tool)
  // does not grow by a third with indentation.
  const std::string text = host.compact ? host.doc.dump() : host.doc.dump(2) + "\n";
  // Never a file that zib itself could not read again, and so never remove its hook from.
  if (text.size() > kMaxHostSettingsBytes) {
    return std::unexpected(
        HookFault{HookFault::Kind::TooLarge, "would be larger than " + size_text() + " with zib's change"});
  }
  if (json_nesting_depth(text) > kMaxJsonDepth) return std::unexpected(HookFault{HookFault::Kind::TooDeep, {}});
  auto written = write_atomic(host.target, text, TempName::Unique, FileAccess::AsBefore);
  if (!written) return std::unexpected(HookFault{HookFault::Kind::WriteFailed, io_error_text(written.error())});
  return HookFileChange::Written;
}

// Calls `visit` with each hooks array of the prompt event's groups (an element that is no group
// of hooks is none of zib's business and stays as it is); drops the groups that `visit` emptied.
template <typename Visit>
bool edit_groups(json& event, Visit visit) {
  bool changed = false;
  for (auto group = event.begin(); group != event.end();) {
    if (!group->is_object() || !group->contains("hooks") || !(*group)["hooks"].is_array()) {
      ++group;
      continue;
    }
    json& hooks = (*group)["hooks"];
    if (visit(hooks)) {
      changed = true;
      if (hooks.empty()) {
        group = event.erase(group);
        continue;
      }
    }
    ++group;
  }
  return changed;
}

}  // namespace

std::optional<fs::path> host_home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = platform::get_env(name); v && !v->empty()) return path_from_text(*v);
  }
  return std::nullopt;
}

std::string_view hook_scope_word(HookScope scope) { return scope == HookScope::User ? "user" : "project"; }

std::optional<fs::path> host_settings_path(HookScope scope, const fs::path& project) {
  if (scope == HookScope::Project) return project / ".claude" / "settings.json";
  auto home = host_home();
  if (!home) return std::nullopt;
  return *home / ".claude" / "settings.json";
}

std::string prompt_hook_command(const fs::path& program) {
  const std::string text = path_text(program);
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:@%=,").find(static_cast<char>(c)) != std::string_view::npos ||
           (platform::kWindows && c == '\\');
  });
  if (plain) return text + std::string(kHookSuffix);
  if (platform::kWindows) {
    // A Windows path holds no double quote; inside double quotes neither cmd nor a POSIX shell
    // changes a backslash that precedes an ordinary character.
    return fmt::format("\"{}\"{}", text, kHookSuffix);
  }
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'" + std::string(kHookSuffix);
}

bool is_zib_prompt_hook(std::string_view command) {
  const std::string text = trim(command);
  if (!std::string_view(text).ends_with(kHookSuffix)) return false;
  const std::string program =
      unquoted_program(trim(std::string_view(text).substr(0, text.size() - kHookSuffix.size())));
  const auto slash = program.find_last_of("/\\");
  const std::string name = to_lower(slash == std::string::npos ? program : program.substr(slash + 1));
  return name == "zib" || name == "zib.exe";
}

std::string HookFault::describe(const fs::path& file) const {
  const std::string where = display_path(file);
  switch (kind) {
    case Kind::Unreadable: return fmt::format("cannot read {}: {}", where, detail);
    case Kind::TooLarge: return fmt::format("{} {}; left as it is", where, detail);
    case Kind::TooDeep: return fmt::format("{} is nested deeper than {} levels; left as it is", where, kMaxJsonDepth);
    case Kind::NotAnObject:
      if (!detail.empty()) return fmt::format("{} is not a JSON object ({}); left as it is", where, detail);
      return fmt::format("{} is not a JSON object; left as it is", where);
    case Kind::WrongType:
      return fmt::format("{} is not laid out as the host reads it ({}); left as it is", where, detail);
    case Kind::ReadOnly: return fmt::format("{} is read-only for its owner; left as it is", where);
    case Kind::WriteFailed: return fmt::format("cannot write {}: {}", where, detail);
  }
  return where;
}

Outcome<HookFileChange> install_prompt_hook(const fs::path& file, const std::string& command) {
  auto host = read_host_file(file);
  if (!host) return std::unexpected(host.error().failure(file, kInstallStep));
  const json before = host->doc;
  json& hooks = host->doc["hooks"];
  if (hooks.is_null()) hooks = json::object();
  json& event = hooks[kPromptEvent];
  if (event.is_null()) event = json::array();
  bool placed = false;
  edit_groups(event, [&](json& group_hooks) {
    bool changed = false;
    for (auto hook = group_hooks.begin(); hook != group_hooks.end();) {
      if (!zib_hook(*hook)) {
        ++hook;
        continue;
      }
      if (!placed) {
        // Where the older entry stood, with whatever else the user gave it (a timeout, say).
        (*hook)["command"] = command;
        placed = true;
        ++hook;
      } else {
        hook = group_hooks.erase(hook);
        changed = true;
      }
    }
    return changed;
  });
  if (!placed) event.push_back({{"hooks", json::array({{{"type", "command"}, {"command", command}}})}});
  auto written = write_host_file(*host, before);
  if (!written) return std::unexpected(written.error().failure(file, kInstallStep));
  return *written;
}

Outcome<HookFileChange> uninstall_prompt_hook(const fs::path& file) {
  auto host = read_host_file(file);
  if (!host) return std::unexpected(host.error().failure(file, kUninstallStep));
  if (!host->present) return HookFileChange::Unchanged;
  const json before = host->doc;
  auto hooks = host->doc.find("hooks");
  if (hooks == host->doc.end()) return HookFileChange::Unchanged;
  auto event = hooks->find(kPromptEvent);
  if (event == hooks->end()) return HookFileChange::Unchanged;
  const bool changed = edit_groups(*event, [](json& group_hooks) {
    const auto size = group_hooks.size();
    for (auto hook = group_hooks.begin(); hook != group_hooks.end();) {
      hook = zib_hook(*hook) ? group_hooks.erase(hook) : hook + 1;
    }
    return group_hooks.size() != size;
  });
  if (!changed) return HookFileChange::Unchanged;
  if (event->empty()) hooks->erase(kPromptEvent);
  if (hooks->empty()) host->doc.erase("hooks");
  auto written = write_host_file(*host, before);
  if (!written) return std::unexpected(written.error().failure(file, kUninstallStep));
  return *written;
}

Outcome<std::vector<std::string>> installed_prompt_hooks(const fs::path& file) {
  auto host = read_host_file(file);
  if (!host) return std::unexpected(host.error().failure(file, "read the host's settings file"));
  std::vector<std::string> commands;
  auto hooks = host->doc.find("hooks");
  if (hooks == host->doc.end()) return commands;
  auto event = hooks->find(kPromptEvent);
  if (event == hooks->end()) return commands;
  for (const auto& group : *event) {
    if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
    for (const auto& hook : group["hooks"]) {
      if (zib_hook(hook)) commands.push_back(hook["command"].get<std::string>());
    }
  }
  return commands;
}

}  // namespace dwx
