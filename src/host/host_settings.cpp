// zib's entries in the host agent's settings file, and the record of the ones zib made.
#include "dwx/host_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "outside_json.h"
#include "dwx/error.h"
#include "dwx/ids.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/store_files.h"
#include "dwx/text.h"

namespace dwx {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

struct EventNames {
  HookEvent event;
  std::string_view host;  // the host's name of the event
  std::string_view word;  // what `zib hook` takes
};
constexpr EventNames kEventNames[] = {
    {HookEvent::SessionStart, "SessionStart", "session-start"},
    {HookEvent::Prompt, "UserPromptSubmit", "prompt"},
    {HookEvent::Stop, "Stop", "stop"},
    {HookEvent::PreCompact, "PreCompact", "pre-compact"},
    {HookEvent::SessionEnd, "SessionEnd", "session-end"},
};

constexpr std::string_view kOlderPromptWord = "hook-prompt";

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

bool blank(char c) { return c == ' ' || c == '\t'; }

// Takes the last blank-separated word off `rest` (which holds no blank at either end) into
// `word`, leaving what stood before it without its trailing blanks.
bool pop_word(std::string_view& rest, std::string_view& word) {
  if (rest.empty()) return false;
  std::size_t at = rest.size();
  while (at > 0 && !blank(rest[at - 1])) --at;
  word = rest.substr(at);
  rest = rest.substr(0, at);
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
  return true;
}

bool zib_hook(const json& hook) {
  if (!hook.is_object()) return false;
  const auto type = hook.find("type");
  const auto command = hook.find("command");
  return type != hook.end() && *type == "command" && command != hook.end() && command->is_string() &&
         parse_zib_hook(command->get_ref<const std::string&>()).has_value();
}

struct HostFile {
  fs::path target;  // where the bytes are (through symbolic links)
  bool present = false;
  bool compact = false;  // held no line break: written back the same way
  json doc = json::object();
};

constexpr const char* kInstallStep = "install zib's hooks";
constexpr const char* kUninstallStep = "remove zib's hooks";

// Why the host's settings file was left as it was.
struct HookFault {
  enum class Kind {
    Unreadable,    // not a regular file, or reading failed
    TooLarge,      // larger than kMaxHostSettingsBytes, or would be with zib's change (`detail`)
    TooDeep,       // nested deeper than kMaxJsonDepth
    NotAnObject,   // not JSON (`detail` says what the parser found), or JSON that is not an object
    WrongType,     // a member on the way to the hooks is of another type (`detail` names it)
    ReadOnly,      // its owner may not write it
    WriteFailed,   // writing the new contents failed
    RemoveFailed,  // removing the file that zib had made failed
  };
  Kind kind;
  std::string detail;
  // One line for a message, naming the file.
  std::string describe(const fs::path& file) const;
  // As the public calls give it.
  Failure failure(const fs::path& file, const char* step) const {
    const bool io = kind == Kind::Unreadable || kind == Kind::WriteFailed || kind == Kind::RemoveFailed;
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
    for (const auto& names : kEventNames) {
      if (auto event = hooks->find(names.host); event != hooks->end() && !event->is_array()) {
        return std::unexpected(
            HookFault{HookFault::Kind::WrongType, fmt::format("\"hooks\".\"{}\" is no array", names.host)});
      }
    }
  }
  return host;
}

bool read_only(const fs::path& target) {
  std::error_code ec;
  const auto perms = fs::status(target, ec).permissions();
  return !ec && (perms & fs::perms::owner_write) == fs::perms::none;
}

std::expected<HookFileChange, HookFault> write_host_file(const HostFile& host, const json& before) {
  if (host.present && host.doc == before) return HookFileChange::Unchanged;
  std::error_code ec;
  if (host.present) {
    if (read_only(host.target)) return std::unexpected(HookFault{HookFault::Kind::ReadOnly, {}});
  } else {
    fs::create_directories(host.target.parent_path(), ec);
    if (ec) return std::unexpected(HookFault{HookFault::Kind::WriteFailed, io_error_text(ec)});
  }
  // The layout the file had: a person's file stays readable, a compact one (written by a tool)
  // does not grow by a third with indentation.
  const std::string text = host.compact ? host.doc.dump() : host.doc.dump(2) + "\n";
  // Never a file that zib itself could not read again, and so never remove its hooks from.
  if (text.size() > kMaxHostSettingsBytes) {
    return std::unexpected(
        HookFault{HookFault::Kind::TooLarge, "would be larger than " + size_text() + " with zib's change"});
  }
  if (json_nesting_depth(text) > kMaxJsonDepth) return std::unexpected(HookFault{HookFault::Kind::TooDeep, {}});
  auto written = write_atomic(host.target, text, TempName::Unique, FileAccess::AsBefore);
  if (!written) return std::unexpected(HookFault{HookFault::Kind::WriteFailed, written.error().cause});
  return HookFileChange::Written;
}

// Calls `visit` with each hooks array of an event's groups (an element that is no group of
// hooks is none of zib's business and stays as it is); drops the groups that `visit` emptied.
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

// ---- The record of the host files that zib made ----------------------------------------

// A settings file that install made, and the folders it made for it (the deepest first).
struct MadeFile {
  std::string file;
  std::vector<std::string> folders;
};

// An autoMemoryDirectory that install wrote in a settings file, as it wrote it.
struct WrittenMemory {
  std::string file;
  std::string dir;
};

struct Record {
  std::vector<MadeFile> made;
  std::vector<WrittenMemory> memory;
};

// A file as the record names it: where its bytes are, spelled one way.
std::string record_key(const fs::path& target) { return path_text(target.lexically_normal()); }

// The record's entries; a record that is missing or cannot be read names nothing, so that
// nothing is removed on its word.
Record read_record(const fs::path& record) {
  Record rec;
  auto bytes = platform::read_regular_file(record, kMaxOutsideFileBytes);
  if (!bytes) return rec;
  const json doc = parse_outside_json_or_discarded(*bytes);
  if (!doc.is_object()) return rec;
  if (doc.contains("created") && doc["created"].is_array()) {
    for (const auto& entry : doc["created"]) {
      if (!entry.is_object() || !entry.contains("file") || !entry["file"].is_string()) continue;
      MadeFile one{entry["file"].get<std::string>(), {}};
      if (entry.contains("folders") && entry["folders"].is_array()) {
        for (const auto& folder : entry["folders"]) {
          if (folder.is_string()) one.folders.push_back(folder.get<std::string>());
        }
      }
      rec.made.push_back(std::move(one));
    }
  }
  if (doc.contains("memory") && doc["memory"].is_array()) {
    for (const auto& entry : doc["memory"]) {
      if (!entry.is_object() || !entry.contains("file") || !entry["file"].is_string() || !entry.contains("dir") ||
          !entry["dir"].is_string()) {
        continue;
      }
      rec.memory.push_back(WrittenMemory{entry["file"].get<std::string>(), entry["dir"].get<std::string>()});
    }
  }
  return rec;
}

std::expected<void, std::error_code> write_record(const fs::path& record, const Record& rec) {
  std::error_code ec;
  if (rec.made.empty() && rec.memory.empty()) {
    fs::remove(record, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }
  json doc = json::object();
  if (!rec.made.empty()) {
    json created = json::array();
    for (const auto& one : rec.made) created.push_back({{"file", one.file}, {"folders", one.folders}});
    doc["created"] = std::move(created);
  }
  if (!rec.memory.empty()) {
    json memory = json::array();
    for (const auto& one : rec.memory) memory.push_back({{"file", one.file}, {"dir", one.dir}});
    doc["memory"] = std::move(memory);
  }
  if (auto written = write_atomic(record, doc.dump(2) + "\n", TempName::Unique); !written) {
    return std::unexpected(written.error().io);
  }
  return {};
}

// The memory folder the record says zib wrote in the file, if any.
const WrittenMemory* written_memory(const Record& rec, const std::string& key) {
  const auto found =
      std::find_if(rec.memory.begin(), rec.memory.end(), [&](const WrittenMemory& one) { return one.file == key; });
  return found == rec.memory.end() ? nullptr : &*found;
}

// A memory folder as the host reads it: `~/` from the host's home, spelled one way and without
// a final separator, so that two spellings of one folder compare equal.
fs::path memory_folder(const std::string& value) {
  fs::path path = path_from_text(value);
  if (value == "~" || value.starts_with("~/")) {
    if (auto home = host_home()) path = *home / path_from_text(value.size() > 2 ? value.substr(2) : std::string());
  }
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path;
}

std::string record_warning(const fs::path& file, const fs::path& record, const std::error_code& ec, bool made) {
  if (made) {
    return fmt::format("zib made {} but could not note so in {} ({}): zib hooks uninstall will leave the file",
                       display_path(file), display_path(record), io_error_text(ec));
  }
  return fmt::format("zib removed {} but could not say so in {} ({})", display_path(file), display_path(record),
                     io_error_text(ec));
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

std::string_view host_event_name(HookEvent event) {
  for (const auto& names : kEventNames) {
    if (names.event == event) return names.host;
  }
  return {};
}

std::string_view hook_event_word(HookEvent event) {
  for (const auto& names : kEventNames) {
    if (names.event == event) return names.word;
  }
  return {};
}

std::optional<HookEvent> hook_event_of_word(std::string_view word) {
  for (const auto& names : kEventNames) {
    if (names.word == word) return names.event;
  }
  return std::nullopt;
}

std::string shell_quoted_program(const fs::path& program) {
  const std::string text = path_text(program);
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:@%=,").find(static_cast<char>(c)) != std::string_view::npos ||
           (platform::kWindows && c == '\\');
  });
  if (plain) return text;
  if (platform::kWindows) {
    // A Windows path holds no double quote; inside double quotes neither cmd nor a POSIX shell
    // changes a backslash that precedes an ordinary character.
    return fmt::format("\"{}\"", text);
  }
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string zib_hook_command(const fs::path& program, HookEvent event, const std::optional<std::string>& agent) {
  std::string command = fmt::format("{} hook {}", shell_quoted_program(program), hook_event_word(event));
  if (agent) command += " --agent " + *agent;
  return command;
}

std::optional<ZibHookCommand> parse_zib_hook(std::string_view command) {
  const std::string text = trim(command);
  std::string_view rest = text;
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
  ZibHookCommand parsed;
  std::string_view last;
  if (!pop_word(rest, last)) return std::nullopt;
  if (last == kOlderPromptWord) {
    parsed.older_form = true;
  } else {
    std::string_view before;
    if (!pop_word(rest, before)) return std::nullopt;
    std::string_view event_word = last;
    if (before == "--agent") {
      parsed.agent = std::string(last);
      if (!pop_word(rest, event_word) || !pop_word(rest, before)) return std::nullopt;
    }
    if (before != "hook") return std::nullopt;
    auto event = hook_event_of_word(event_word);
    if (!event) return std::nullopt;
    parsed.event = *event;
  }
  parsed.program = unquoted_program(rest);
  const auto slash = parsed.program.find_last_of("/\\");
  const std::string name = to_lower(slash == std::string::npos ? parsed.program : parsed.program.substr(slash + 1));
  if (name != "zib" && name != "zib.exe") return std::nullopt;
  return parsed;
}

bool hook_program_runs(std::string_view program, const fs::path& cwd) {
  if (program.empty()) return false;
  const fs::path path = path_from_text(program);
  if (path.is_absolute()) return platform::runnable_file(path);
  if (program.find_first_of(platform::kWindows ? "/\\" : "/") != std::string_view::npos) {
    return platform::runnable_file(cwd / path);
  }
  // A bare name, as the shell finds it: on PATH (where an empty entry is the current folder).
  const std::string dirs = platform::get_env("PATH").value_or("");
  const char separator = platform::kWindows ? ';' : ':';
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(separator, start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    const fs::path folder = dir.empty() ? cwd : path_from_text(dir);
    if (platform::runnable_file(folder / path)) return true;
    if (platform::kWindows && !path.has_extension() && platform::runnable_file(folder / (path_text(path) + ".exe"))) {
      return true;
    }
    start = end + 1;
  }
  return false;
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
    case Kind::RemoveFailed: return fmt::format("cannot remove {}: {}", where, detail);
  }
  return where;
}

namespace {

// Points the document's autoMemoryDirectory at `dir` (see install_zib_hooks); nothing changes
// when that would move a memory that is not zib's.
Outcome<HookFileOutcome> place_memory(json& doc, const fs::path& file, const std::string& dir,
                                      const WrittenMemory* ours) {
  HookFileOutcome outcome;
  const std::string key(kHostMemoryKey);
  auto member = doc.find(key);
  if (member == doc.end()) {
    doc[key] = dir;
    outcome.memory = MemoryChange::Set;
  } else if (member->is_string() && memory_folder(member->get<std::string>()) == memory_folder(dir)) {
    outcome.memory = MemoryChange::Unchanged;
  } else if (member->is_string() && ours && member->get<std::string>() == ours->dir) {
    outcome.previous_memory = member->get<std::string>();
    *member = dir;
    outcome.memory = MemoryChange::Replaced;
  } else {
    // The host keeps a person's memory there: pointing it elsewhere would hide every memory
    // file from the host without a word, so the person decides, and moves the files.
    const std::string value = member->is_string() ? member->get<std::string>() : member->dump();
    return std::unexpected(Failure{
        Failure::Kind::Refused,
        fmt::format("{} already sets {} to {}, which zib did not write; left as it is (the host keeps its memory "
                    "there). To keep it with the agent instead, move its files into {}, remove {} from the file "
                    "and run zib hooks install --host-memory again",
                    display_path(file), kHostMemoryKey, value, dir, kHostMemoryKey),
        kInstallStep,
        {}});
  }
  return outcome;
}

}  // namespace

Outcome<HookFileOutcome> install_zib_hooks(const fs::path& file, const fs::path& program,
                                           const std::optional<std::string>& agent, const fs::path& record,
                                           const std::optional<fs::path>& memory) {
  // The id goes into a shell command as it is: only an identifier needs no quoting.
  if (agent && !is_valid_id(*agent)) {
    return std::unexpected(Failure{Failure::Kind::Invalid, invalid_id_text(*agent), kInstallStep, {}});
  }
  std::optional<std::string> memory_text;
  if (memory) {
    // The host ignores a relative folder, and a path spelled with U+FFFD names another one.
    memory_text = path_unicode(*memory);
    if (!memory->is_absolute() || !memory_text) {
      return std::unexpected(Failure{
          Failure::Kind::Invalid,
          fmt::format("the host's memory folder must be an absolute path in Unicode: {}", display_path(*memory)),
          kInstallStep,
          {}});
    }
  }
  auto host = read_host_file(file);
  if (!host) return std::unexpected(host.error().failure(file, kInstallStep));
  const std::string key = record_key(host->target);
  Record rec = read_record(record);
  const json before = host->doc;
  HookFileOutcome outcome;
  if (memory_text) {
    auto placed = place_memory(host->doc, file, *memory_text, written_memory(rec, key));
    if (!placed) return std::unexpected(placed.error());
    outcome = *placed;
  }
  json& hooks = host->doc["hooks"];
  if (hooks.is_null()) hooks = json::object();
  for (HookEvent e : kHookEvents) {
    const std::string command = zib_hook_command(program, e, agent);
    json& event = hooks[std::string(host_event_name(e))];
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
  }
  // The folders that writing the file makes, the deepest first: uninstall takes them away again.
  std::vector<std::string> folders;
  if (!host->present) {
    std::error_code ec;
    for (fs::path folder = host->target.parent_path();
         !folder.empty() && folder != folder.parent_path() && !fs::exists(folder, ec) && !ec;
         folder = folder.parent_path()) {
      folders.push_back(record_key(folder));
    }
  }
  auto written = write_host_file(*host, before);
  if (!written) return std::unexpected(written.error().failure(file, kInstallStep));
  outcome.change = *written;
  bool noting = false;
  if (!host->present) {
    std::erase_if(rec.made, [&](const MadeFile& one) { return one.file == key; });
    rec.made.push_back(MadeFile{key, folders});
    noting = true;
  }
  if (outcome.memory == MemoryChange::Set || outcome.memory == MemoryChange::Replaced) {
    std::erase_if(rec.memory, [&](const WrittenMemory& one) { return one.file == key; });
    rec.memory.push_back(WrittenMemory{key, *memory_text});
    noting = true;
  }
  if (noting) {
    if (auto noted = write_record(record, rec); !noted) {
      outcome.warning = record_warning(file, record, noted.error(), !host->present);
    }
  }
  return outcome;
}

Outcome<HookFileOutcome> uninstall_zib_hooks(const fs::path& file, const fs::path& record) {
  auto host = read_host_file(file);
  if (!host) return std::unexpected(host.error().failure(file, kUninstallStep));
  const std::string key = record_key(host->target);
  Record rec = read_record(record);
  const auto ours =
      std::find_if(rec.made.begin(), rec.made.end(), [&](const MadeFile& one) { return one.file == key; });
  const WrittenMemory* memory = written_memory(rec, key);
  // Whatever happens to the file, the record's word on its memory member is spent: a value that
  // differs now was put there by someone else, and is theirs from now on.
  const bool forget_memory = memory != nullptr;
  std::optional<std::string> memory_dir;
  if (memory) memory_dir = memory->dir;
  std::erase_if(rec.memory, [&](const WrittenMemory& one) { return one.file == key; });
  if (!host->present) {
    // Gone since: a file someone makes there later is theirs.
    if (ours != rec.made.end() || forget_memory) {
      std::erase_if(rec.made, [&](const MadeFile& one) { return one.file == key; });
      (void)write_record(record, rec);
    }
    return HookFileOutcome{};
  }
  const json before = host->doc;
  bool changed = false;
  HookFileOutcome outcome;
  if (auto hooks = host->doc.find("hooks"); hooks != host->doc.end()) {
    for (const auto& names : kEventNames) {
      auto event = hooks->find(names.host);
      if (event == hooks->end()) continue;
      const bool event_changed = edit_groups(*event, [](json& group_hooks) {
        const auto size = group_hooks.size();
        for (auto hook = group_hooks.begin(); hook != group_hooks.end();) {
          hook = zib_hook(*hook) ? group_hooks.erase(hook) : hook + 1;
        }
        return group_hooks.size() != size;
      });
      if (event_changed && event->empty()) hooks->erase(event);
      changed = changed || event_changed;
    }
    if (changed && hooks->empty()) host->doc.erase(hooks);
  }
  if (auto member = host->doc.find(std::string(kHostMemoryKey));
      memory_dir && member != host->doc.end() && member->is_string() && member->get<std::string>() == *memory_dir) {
    host->doc.erase(member);
    changed = true;
    outcome.memory = MemoryChange::Removed;
  }
  const auto note = [&](bool removed) {
    if (auto noted = write_record(record, rec); !noted) {
      outcome.warning =
          removed ? record_warning(file, record, noted.error(), false)
                  : fmt::format("zib could not update {} ({})", display_path(record), io_error_text(noted.error()));
    }
  };
  if (ours != rec.made.end() && host->doc.empty()) {
    // zib made the file, and nothing but zib's entries was ever put in it.
    if (read_only(host->target)) {
      return std::unexpected(HookFault{HookFault::Kind::ReadOnly, {}}.failure(file, kUninstallStep));
    }
    std::error_code ec;
    fs::remove(host->target, ec);
    if (ec)
      return std::unexpected(HookFault{HookFault::Kind::RemoveFailed, io_error_text(ec)}.failure(file, kUninstallStep));
    for (const auto& folder : ours->folders) {
      // Only while empty: whatever else came to live there stays.
      if (!fs::is_empty(path_from_text(folder), ec) || ec || !fs::remove(path_from_text(folder), ec)) break;
    }
    rec.made.erase(ours);
    outcome.change = HookFileChange::Removed;
    note(true);
    return outcome;
  }
  if (changed) {
    auto written = write_host_file(*host, before);
    if (!written) return std::unexpected(written.error().failure(file, kUninstallStep));
    outcome.change = *written;
  }
  if (forget_memory) note(false);
  return outcome;
}

Outcome<std::optional<HostMemorySetting>> installed_host_memory(const fs::path& file, const fs::path& record) {
  auto host = read_host_file(file);
  if (!host) return std::unexpected(host.error().failure(file, "read the host's settings file"));
  auto member = host->doc.find(std::string(kHostMemoryKey));
  if (member == host->doc.end()) return std::optional<HostMemorySetting>{};
  HostMemorySetting setting{member->is_string() ? member->get<std::string>() : member->dump(), false};
  const Record rec = read_record(record);
  const WrittenMemory* ours = written_memory(rec, record_key(host->target));
  setting.zibs = member->is_string() && ours && ours->dir == setting.value;
  return std::optional<HostMemorySetting>{setting};
}

Outcome<std::vector<InstalledHook>> installed_zib_hooks(const fs::path& file) {
  auto host = read_host_file(file);
  if (!host) return std::unexpected(host.error().failure(file, "read the host's settings file"));
  std::vector<InstalledHook> found;
  auto hooks = host->doc.find("hooks");
  if (hooks == host->doc.end()) return found;
  for (const auto& names : kEventNames) {
    auto event = hooks->find(names.host);
    if (event == hooks->end()) continue;
    for (const auto& group : *event) {
      if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
      for (const auto& hook : group["hooks"]) {
        if (zib_hook(hook)) found.push_back(InstalledHook{names.event, hook["command"].get<std::string>()});
      }
    }
  }
  return found;
}

}  // namespace dwx
