// The settings file and its sync record: strict reading, ordered pretty writing, atomic
// replacement under the settings lock.
#include <fmt/format.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "outside_json.h"
#include "settings_file.h"
#include "dwx/error.h"
#include "dwx/paths.h"
#include "dwx/platform/file_lock.h"
#include "dwx/platform/files.h"
#include "dwx/settings.h"
#include "dwx/store_files.h"

namespace dwx {
namespace fs = std::filesystem;
using json = settings_file::json;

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
  for (auto s :
       {SyncState::Unset, SyncState::Enabled, SyncState::Declined, SyncState::RemindLater, SyncState::Failing}) {
    if (sync_state_word(s) == word) return s;
  }
  return std::nullopt;
}

namespace {

constexpr std::array<const char*, 10> kKeys = {"state",
                                               "remote_url",
                                               "last_prompted_ts",
                                               "remind_after_ts",
                                               "acked_ts",
                                               "consecutive_failures",
                                               "recovered_aborts",
                                               "last_failure_ts",
                                               "last_failure_reason",
                                               "next_retry_after_ts"};

// Parses a whole file: valid UTF-8, no byte-order mark, no NUL, nested no deeper than the store
// reads, no duplicate keys in any object (which of two values was meant cannot be known).
// Anything else gives what is wrong with it, as the rest of a sentence about the file.
std::expected<json, std::string> parse_document(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected("is empty");
  if (!platform::is_valid_utf8(bytes)) return std::unexpected("is not UTF-8 text");
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected("starts with a byte-order mark");
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected("holds a NUL byte");
  auto doc = parse_outside_json(bytes, DuplicateKeys::Refused);
  if (!doc) return std::unexpected(doc.error().text());
  return std::move(*doc);
}

// What the settings file holds, or why it gives nothing: nothing at all for a missing file (the
// fresh state), else the fault. Never blocks: a FIFO in its place must not hold up a hook.
struct RootRead {
  std::optional<json> root;
  std::optional<Failure> fault;
  std::string what;         // the fault's words, as the rest of a sentence that begins "it"
  std::error_code refusal;  // for a save: a file that must not be replaced
};

constexpr const char* kReadFile = "read the settings file";

// "settings file <file> cannot be read: it <what>"
Failure unreadable(Failure::Kind kind, const fs::path& path, const std::string& what, std::string_view step,
                   std::error_code io = {}) {
  return Failure{kind, fmt::format("settings file {} cannot be read: it {}", display_path(path), what),
                 std::string(step), io};
}

RootRead read_root_at(const fs::path& path) {
  RootRead r;
  auto fault = [&](Failure::Kind kind, std::string what, std::error_code io = {}) {
    r.fault = unreadable(kind, path, what, kReadFile, io);
    r.what = std::move(what);
  };
  auto bytes = platform::read_regular_file(path, kMaxOutsideFileBytes);
  if (!bytes) {
    const std::error_code ec = bytes.error();
    if (ec == std::errc::no_such_file_or_directory) return r;
    if (ec == std::errc::invalid_argument) {
      fault(Failure::Kind::Refused, "is not a regular file", ec);
      r.refusal = ec;
    } else if (ec == std::errc::file_too_large) {
      fault(Failure::Kind::Refused, fmt::format("is larger than {} MiB", kMaxOutsideFileBytes >> 20), ec);
      r.refusal = ec;
    } else {
      fault(Failure::Kind::Io, io_error_text(ec), ec);
    }
    return r;
  }
  // Refused before anything is built; a save must not replace it either: it is JSON, perhaps
  // the user's own, and what the store cannot read it must not rewrite.
  if (json_nesting_depth(*bytes) > kMaxJsonDepth) {
    fault(Failure::Kind::Refused, fmt::format("is nested deeper than {} levels", kMaxJsonDepth));
    r.refusal = StoreFileError::NestedTooDeep;
    return r;
  }
  auto doc = parse_document(*bytes);
  if (!doc) {
    fault(Failure::Kind::Refused, doc.error());
  } else if (!doc->is_object()) {
    fault(Failure::Kind::Refused, fmt::format("holds a JSON {}, not an object", doc->type_name()));
  } else {
    r.root = std::move(*doc);
  }
  return r;
}

}  // namespace

namespace settings_file {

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

// The file's root object, or nothing when it cannot be read or is no JSON object.
std::optional<json> load_root() { return read_root_at(settings_path()).root; }

// Replaces the settings file with `change` applied to its root object, keeping every member it
// does not touch in its place.
std::expected<void, std::error_code> save_root(const std::function<void(json&)>& change) {
  const fs::path path = write_target(settings_path());
  const bool present = path_present(path);
  RootRead found = read_root_at(path);
  if (found.refusal) return std::unexpected(found.refusal);
  if (present && !found.root) {
    // Never destroy what we cannot read: it may be the user's own file, damaged or not.
    const fs::path backup = fs::path(path).concat(".bak");
    std::error_code ec;
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fmt::print(stderr, "WARNING: cannot keep a copy of unreadable settings file {}: {} (not overwriting it)\n",
                 display_path(path), io_error_text(ec));
      return std::unexpected(ec);
    }
    const std::string why = found.fault ? found.what : "cannot be read";
    fmt::print(stderr, "WARNING: settings file {} {}; kept a copy at {} and wrote a new one\n", display_path(path), why,
               display_path(backup));
  }
  json root = found.root ? std::move(*found.root) : json::object();
  change(root);
  const std::string text = root.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  // What the store writes it must be able to read again: a file of many members written compact
  // by someone else grows with the indentation.
  if (text.size() > kMaxOutsideFileBytes) return std::unexpected(make_error_code(StoreFileError::WouldBeTooLarge));
  if (json_nesting_depth(text) > kMaxJsonDepth) return std::unexpected(make_error_code(StoreFileError::NestedTooDeep));
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  // Background pulls of several agents may save at once: each replaces the file whole.
  if (auto written = write_atomic(path, text, TempName::Unique, FileAccess::OwnerOnly); !written) {
    return std::unexpected(written.error().io);
  }
  return {};
}

// The settings lock, beside the file; a lock file that cannot be made does not stop a change.
// `settled` (see FileLock::acquire) ends the wait with std::errc::operation_canceled.
std::expected<std::optional<platform::FileLock>, std::error_code> settings_lock(const std::function<bool()>& settled) {
  const fs::path path = settings_path();
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  auto lock =
      platform::FileLock::acquire(fs::path(path).concat(".lock"), platform::FileLock::Wait::Yes,
                                  std::chrono::milliseconds(10000), platform::FileLock::Mode::Exclusive, settled);
  if (lock) return std::optional<platform::FileLock>(std::move(*lock));
  if (lock.error() == std::errc::timed_out || lock.error() == std::errc::operation_canceled) {
    return std::unexpected(lock.error());
  }
  return std::optional<platform::FileLock>();
}

Failure write_failure(const std::error_code& ec) {
  const std::string file = display_path(settings_path());
  auto refused = [&](std::string why) {
    return Failure{Failure::Kind::Refused, fmt::format("cannot write {}: it {}; nothing was written", file, why),
                   "write the settings file", ec};
  };
  if (ec == std::errc::invalid_argument) return refused("is not a regular file");
  if (ec == std::errc::file_too_large) return refused(fmt::format("is larger than {} MiB", kMaxOutsideFileBytes >> 20));
  if (ec == StoreFileError::NestedTooDeep)
    return refused(fmt::format("is nested deeper than {} levels", kMaxJsonDepth));
  if (ec == StoreFileError::WouldBeTooLarge) {
    return refused(fmt::format("would be larger than {} MiB", kMaxOutsideFileBytes >> 20));
  }
  if (ec == std::errc::timed_out || ec == std::errc::operation_canceled) {
    return Failure{Failure::Kind::Busy, fmt::format("cannot write {}: another process kept the settings locked", file),
                   "lock the settings file", ec};
  }
  return Failure{Failure::Kind::Io, fmt::format("cannot write {}: {}", file, io_error_text(ec)),
                 "write the settings file", ec};
}

}  // namespace settings_file

using namespace settings_file;

namespace {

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

// The record, or which part of it is wrong (as the rest of a sentence about the file).
std::expected<SyncSettings, std::string> read_record(const json& v) {
  SyncSettings s;
  if (v.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = v.find(kKeys[i]);
      if (it != v.end() && !read_member(i, *it, s)) {
        return std::unexpected(fmt::format("holds no valid value in \"sync\".\"{}\"", kKeys[i]));
      }
    }
    return s;
  }
  if (v.is_array()) {
    if (v.size() > kKeys.size()) {
      return std::unexpected(fmt::format("holds more than {} values in \"sync\"", kKeys.size()));
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!read_member(i, v[i], s)) {
        return std::unexpected(fmt::format("holds no valid value in \"sync\"[{}] (\"{}\")", i, kKeys[i]));
      }
    }
    return s;
  }
  return std::unexpected(fmt::format("holds a JSON {} as \"sync\", not an object", v.type_name()));
}

json record_json(const SyncSettings& s) {
  json o = json::object();
  o["state"] = std::string(sync_state_word(s.state));
  o["remote_url"] = json(s.remote_url);
  o["last_prompted_ts"] = json(s.last_prompted_ts);
  o["remind_after_ts"] = json(s.remind_after_ts);
  o["acked_ts"] = json(s.acked_ts);
  o["consecutive_failures"] = s.consecutive_failures;
  o["recovered_aborts"] = s.recovered_aborts;
  o["last_failure_ts"] = json(s.last_failure_ts);
  o["last_failure_reason"] = json(s.last_failure_reason);
  o["next_retry_after_ts"] = json(s.next_retry_after_ts);
  return o;
}

}  // namespace

namespace settings_file {

std::optional<SyncSettings> sync_member(const json& root) {
  auto it = root.find("sync");
  if (it == root.end()) return std::nullopt;
  auto record = read_record(*it);
  if (!record) return std::nullopt;
  return *record;
}

}  // namespace settings_file

std::optional<SyncSettings> parse_sync_settings(std::string_view file_bytes) {
  auto doc = parse_document(file_bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  return sync_member(*doc);
}

Outcome<SyncSettings> read_sync_settings() {
  const fs::path path = settings_path();
  RootRead found = read_root_at(path);
  if (found.fault) return std::unexpected(std::move(*found.fault));
  if (!found.root) return SyncSettings{};
  auto it = found.root->find("sync");
  // No record yet, or one cleared by hand: sync was never switched on, nothing is wrong.
  if (it == found.root->end() || it->is_null()) return SyncSettings{};
  auto record = read_record(*it);
  if (!record) return std::unexpected(unreadable(Failure::Kind::Refused, path, record.error(), kReadSyncRecordStep));
  return *record;
}

std::optional<std::string> settings_fault_text() {
  auto read = read_sync_settings();
  if (read) return std::nullopt;
  return settings_fault_text(read.error());
}

std::string settings_fault_text(const Failure& unreadable) {
  return unreadable.cause + "; sync stays off until it is repaired";
}

SyncSettings load_sync_settings() { return read_sync_settings().value_or(SyncSettings{}); }

Outcome<void> save_sync_settings(const SyncSettings& settings) {
  // operator[] keeps an existing "sync" in its place and appends a new one last.
  if (auto saved = save_root([&](json& root) { root["sync"] = record_json(settings); }); !saved) {
    return std::unexpected(write_failure(saved.error()));
  }
  return {};
}

Settings load_settings() {
  Settings all;
  auto root = load_root();
  if (!root) return all;
  all.sync = sync_member(*root).value_or(SyncSettings{});
  all.zib = read_zib_member(*root);
  return all;
}

Outcome<SyncSettings> update_sync_settings(const SyncSettingsChange& change) {
  auto lock = settings_lock();
  if (!lock) return std::unexpected(write_failure(lock.error()));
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
