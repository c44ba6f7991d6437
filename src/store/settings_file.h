// The settings file as both of its records use it (private to the library): its root object
// read and replaced whole, the lock that changes go under, and the readers of single values.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "json_optional.h"
#include "dwx/platform/file_lock.h"
#include "dwx/settings.h"

namespace dwx::settings_file {

using json = nlohmann::ordered_json;

/// The file's root object, or nothing when it cannot be read or is no JSON object.
std::optional<json> load_root();
/// Replaces the file with `change` applied to its root object, keeping every member it does not
/// touch in its place; a file that cannot be read is kept as "<file>.bak" first. Refuses, writing
/// nothing, what `save_sync_settings` refuses.
std::expected<void, std::error_code> save_root(const std::function<void(json&)>& change);
/// The settings lock, beside the file: up to 10 s (std::errc::timed_out), or until `settled`,
/// asked between tries, says so (std::errc::operation_canceled). A lock file that cannot be made
/// gives no lock and does not stop a change.
std::expected<std::optional<platform::FileLock>, std::error_code> settings_lock(
    const std::function<bool()>& settled = {});

/// Why a change of the file was not made, from the error of `save_root` or `settings_lock`:
/// "cannot write <file>: <why>", Busy for a lock not had in time.
Failure write_failure(const std::error_code& ec);

/// A string or null into `out`; false for any other value.
bool read_optional(const json& v, std::optional<std::string>& out);
/// An unsigned 32-bit count into `out`; false for any other value.
bool read_counter(const json& v, std::uint32_t& out);

/// The "sync" member of a root object, when it holds a valid record.
std::optional<SyncSettings> sync_member(const json& root);

/// zib's member of a root object; defaults for what is missing or malformed.
ZibSettings read_zib_member(const json& root);

}  // namespace dwx::settings_file
