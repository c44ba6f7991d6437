// The sync settings record: strict reading, ordered pretty writing, atomic replacement.
#include <fmt/format.h>

#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/tracked.h"
#include "common/vardle.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace dwx {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::string_view sync_state_word(SyncState s) {
  switch (s) {
    case SyncState::Unset: return "unset";
    case SyncState::Enabled: return "enabled";
    case SyncState::Declined: return "declined";
    case SyncState::RemindLater: return "remind-later";
    case SyncState::Failing: return "failing";
  }
  return "unset";
}

std::optional<SyncState> sync_state_from_word(std::string_view word) {
  for (auto s : {SyncState::Unset, SyncState::Enabled, SyncState::Declined, SyncState::RemindLater,
                 SyncState::Failing}) {
    if (sync_state_word(s) == word) return s;
  }
  return std::nullopt;
}

namespace {

constexpr std::array<const char*, 10> kKeys = {
    "state",           "remote_url",       "last_prompted_ts",     "remind_after_ts",
    "acked_ts",        "consecutive_failures", "recovered_aborts", "last_failure_ts",
    "last_failure_reason", "next_retry_after_ts"};

// Parses a whole file: valid UTF-8, no byte-order mark, no NUL, no duplicate keys in any
// object (which of two values was meant cannot be known). Anything else gives nothing.
std::optional<json> parse_document(std::string_view bytes) {
  if (!platform::is_valid_utf8(bytes)) return std::nullopt;
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default: break;
    }
    return true;
  };
  json doc = json::parse(bytes.begin(), bytes.end(), check, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  return doc;
}

bool read_optional(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_counter(const json& v, std::uint32_t& out) {
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

// Reads member `index` (table order) from `v` into `s`.
bool read_member(std::size_t index, const json& v, SyncSettings& s) {
  switch (index) {
    case 0: {
      if (!v.is_string()) return false;
      auto state = sync_state_from_word(v.get<std::string>());
      if (!state) return false;
      s.state = *state;
      return true;
    }
    case 1: return read_optional(v, s.remote_url);
    case 2: return read_optional(v, s.last_prompted_ts);
    case 3: return read_optional(v, s.remind_after_ts);
    case 4: return read_optional(v, s.acked_ts);
    case 5: return read_counter(v, s.consecutive_failures);
    case 6: return read_counter(v, s.recovered_aborts);
    case 7: return read_optional(v, s.last_failure_ts);
    case 8: return read_optional(v, s.last_failure_reason);
    case 9: return read_optional(v, s.next_retry_after_ts);
    default: return false;
  }
}

std::optional<SyncSettings> read_record(const json& v) {
  SyncSettings s;
  if (v.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = v.find(kKeys[i]);
      if (it != v.end() && !read_member(i, *it, s)) return std::nullopt;
    }
    return s;
  }
  if (v.is_array()) {
    if (v.size() > kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!read_member(i, v[i], s)) return std::nullopt;
    }
    return s;
  }
  return std::nullopt;
}

// The "sync" member of a settings document's root object, when it holds a valid record.
std::optional<SyncSettings> sync_member(const json& root) {
  auto it = root.find("sync");
  if (it == root.end()) return std::nullopt;
  return read_record(*it);
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json record_json(const SyncSettings& s) {
  json o = json::object();
  o["state"] = std::string(sync_state_word(s.state));
  o["remote_url"] = optional_json(s.remote_url);
  o["last_prompted_ts"] = optional_json(s.last_prompted_ts);
  o["remind_after_ts"] = optional_json(s.remind_after_ts);
  o["acked_ts"] = optional_json(s.acked_ts);
  o["consecutive_failures"] = s.consecutive_failures;
  o["recovered_aborts"] = s.recovered_aborts;
  o["last_failure_ts"] = optional_json(s.last_failure_ts);
  o["last_failure_reason"] = optional_json(s.last_failure_reason);
  o["next_retry_after_ts"] = optional_json(s.next_retry_after_ts);
  return o;
}

// The whole file, or nothing when it cannot be read (absent, no access, not a regular file,
// too large). Never blocks: a FIFO in its place must not hold up a hook.
std::optional<std::string> read_file(const fs::path& p) {
  auto bytes = platform::read_regular_file(p, kMaxOutsideFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Where a save writes: through symbolic links (a dotfile manager's) to the file they name.
fs::path save_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return path;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

}  // namespace

std::optional<SyncSettings> parse_sync_settings(std::string_view file_bytes) {
  auto doc = parse_document(file_bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  return sync_member(*doc);
}

SyncSettings load_sync_settings() {
  auto bytes = read_file(settings_path());
  if (!bytes) return {};
  return parse_sync_settings(*bytes).value_or(SyncSettings{});
}

namespace {

// Replaces the settings file with `change` applied to its root object, keeping every member it
// does not touch in its place.
std::expected<void, std::error_code> save_root(const std::function<void(json&)>& change) {
  const fs::path path = save_target(settings_path());
  const bool present = path_present(path);
  auto read = platform::read_regular_file(path, kMaxOutsideFileBytes);
  if (present && !read &&
      (read.error() == std::errc::invalid_argument || read.error() == std::errc::file_too_large)) {
    return std::unexpected(read.error());
  }
  std::optional<json> doc;
  if (read) doc = parse_document(*read);
  const bool usable = doc && doc->is_object();
  if (present && !usable) {
    // Never destroy what we cannot read: it may be the user's own file, damaged or not.
    const fs::path backup = fs::path(path).concat(".bak");
    std::error_code ec;
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fmt::print(stderr, "WARNING: cannot keep a copy of unreadable settings file {}: {} (not overwriting it)\n",
                 display_path(path), io_error_text(ec));
      return std::unexpected(ec);
    }
    fmt::print(stderr, "WARNING: settings file {} was not a JSON object; kept a copy at {}\n",
               display_path(path), display_path(backup));
  }
  json root = usable ? std::move(*doc) : json::object();
  change(root);
  const std::string text = root.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  // Background pulls of several agents may save at once: each replaces the file whole.
  return write_atomic(path, text, TempName::Unique, FileAccess::OwnerOnly);
}

// The settings lock, beside the file; a lock file that cannot be made does not stop a change.
// `settled` (see FileLock::acquire) ends the wait with std::errc::operation_canceled.
std::expected<std::optional<platform::FileLock>, std::error_code> settings_lock(
    const std::function<bool()>& settled = {}) {
  const fs::path path = settings_path();
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  auto lock = platform::FileLock::acquire(fs::path(path).concat(".lock"), platform::FileLock::Wait::Yes,
                                          std::chrono::milliseconds(10000), platform::FileLock::Mode::Exclusive,
                                          settled);
  if (lock) return std::optional<platform::FileLock>(std::move(*lock));
  if (lock.error() == std::errc::timed_out || lock.error() == std::errc::operation_canceled) {
    return std::unexpected(lock.error());
  }
  return std::optional<platform::FileLock>();
}

constexpr std::array<const char*, 4> kFetchKeys = {"consecutive_failures", "last_failure_ts", "last_failure_reason",
                                                   "next_retry_after_ts"};

BackgroundFetch read_fetch_record(const json& zib) {
  auto rec = zib.find("background_fetch");
  if (rec == zib.end() || !rec->is_object()) return {};
  BackgroundFetch read;
  bool ok = true;
  if (auto it = rec->find(kFetchKeys[0]); it != rec->end()) ok = ok && read_counter(*it, read.consecutive_failures);
  if (auto it = rec->find(kFetchKeys[1]); it != rec->end()) ok = ok && read_optional(*it, read.last_failure_ts);
  if (auto it = rec->find(kFetchKeys[2]); it != rec->end()) ok = ok && read_optional(*it, read.last_failure_reason);
  if (auto it = rec->find(kFetchKeys[3]); it != rec->end()) ok = ok && read_optional(*it, read.next_retry_after_ts);
  return ok ? read : BackgroundFetch{};
}

ZibSettings read_zib_member(const json& root) {
  ZibSettings z;
  auto zib = root.find("zib");
  if (zib == root.end() || !zib->is_object()) return z;
  z.background_fetch = read_fetch_record(*zib);
  if (auto it = zib->find("pull_interval_s"); it != zib->end()) {
    std::uint32_t v = 0;
    if (read_counter(*it, v) && v <= kMaxPullInterval) z.pull_interval_s = v;
  }
  if (auto it = zib->find("last_pulled"); it != zib->end() && it->is_object()) {
    for (const auto& [id, when] : it->items()) {
      // The keys come back as branch and file names: only valid identifiers are kept.
      if (is_valid_id(id) && when.is_string()) z.last_pulled.emplace(id, when.get<std::string>());
    }
  }
  if (auto it = zib->find("round_wanted"); it != zib->end() && it->is_boolean()) z.round_wanted = it->get<bool>();
  return z;
}

json zib_member_json(json member, const ZibSettings& z) {
  if (!member.is_object()) member = json::object();
  json fetch = json::object();
  fetch[kFetchKeys[0]] = z.background_fetch.consecutive_failures;
  fetch[kFetchKeys[1]] = optional_json(z.background_fetch.last_failure_ts);
  fetch[kFetchKeys[2]] = optional_json(z.background_fetch.last_failure_reason);
  fetch[kFetchKeys[3]] = optional_json(z.background_fetch.next_retry_after_ts);
  member["background_fetch"] = std::move(fetch);
  member["pull_interval_s"] = z.pull_interval_s;
  json pulled = json::object();
  for (const auto& [id, when] : z.last_pulled) pulled[id] = when;
  member["last_pulled"] = std::move(pulled);
  member["round_wanted"] = z.round_wanted;
  return member;
}

// The file's root object, or nothing when it cannot be read or is no JSON object.
std::optional<json> load_root() {
  auto bytes = read_file(settings_path());
  if (!bytes) return std::nullopt;
  auto doc = parse_document(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

}  // namespace

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
  // operator[] keeps an existing "sync" in its place and appends a new one last.
  return save_root([&](json& root) { root["sync"] = record_json(settings); });
}

Settings load_settings() {
  Settings all;
  auto root = load_root();
  if (!root) return all;
  all.sync = sync_member(*root).value_or(SyncSettings{});
  all.zib = read_zib_member(*root);
  return all;
}

ZibSettings load_zib_settings() {
  auto root = load_root();
  return root ? read_zib_member(*root) : ZibSettings{};
}

namespace {

// zib's member changed by a process that holds the settings lock.
std::expected<ZibSettings, std::error_code> update_zib_locked(const ZibSettingsChange& change) {
  const auto root = load_root();
  const ZibSettings before = root ? read_zib_member(*root) : ZibSettings{};
  ZibSettings record = before;
  change(record);
  // Background rounds change the record on every prompt; an unchanged one costs no write.
  if (root && root->contains("zib") && record == before) return record;
  auto saved = save_root([&](json& r) {
    json member = r.contains("zib") ? r["zib"] : json::object();
    r["zib"] = zib_member_json(std::move(member), record);
  });
  if (!saved) return std::unexpected(saved.error());
  return record;
}

}  // namespace

std::expected<ZibSettings, std::error_code> update_zib_settings(const ZibSettingsChange& change) {
  auto lock = settings_lock();
  if (!lock) return std::unexpected(lock.error());
  return update_zib_locked(change);
}

bool mark_round_wanted() {
  // Prompts that come while a pass runs all come here. Queueing them on the settings lock, each
  // to find the mark that the first one made, kept the last one waiting for tens of milliseconds
  // on a busy machine (a holder's write waits for the disk): the file is read instead, before
  // the lock and between its tries. A mark seen there was made after this prompt came (it read the
  // file after it found the round busy), and the only one to clear it is a round, under this
  // lock, which then passes once more or lets the round lock go (which the caller probes next).
  const auto seen = [] { return load_zib_settings().round_wanted; };
  if (seen()) return true;
  auto lock = settings_lock(seen);
  if (!lock) return lock.error() == std::errc::operation_canceled;
  return update_zib_locked([](ZibSettings& z) { z.round_wanted = true; }).has_value();
}

BackgroundFetch load_background_fetch() { return load_zib_settings().background_fetch; }

std::expected<BackgroundFetch, std::error_code> update_background_fetch(const BackgroundFetchChange& change) {
  auto updated = update_zib_settings([&](ZibSettings& z) { change(z.background_fetch); });
  if (!updated) return std::unexpected(updated.error());
  return updated->background_fetch;
}

std::expected<SyncSettings, std::error_code> update_sync_settings(const SyncSettingsChange& change) {
  auto lock = settings_lock();
  if (!lock) return std::unexpected(lock.error());
  const auto root = load_root();
  const std::optional<SyncSettings> stored = root ? sync_member(*root) : std::nullopt;
  SyncSettings s = stored.value_or(SyncSettings{});
  change(s);
  // Every successful step of a round records itself: one that changes nothing writes nothing.
  if (stored && s == *stored) return s;
  if (auto saved = save_sync_settings(s); !saved) return std::unexpected(saved.error());
  return s;
}

}  // namespace dwx
