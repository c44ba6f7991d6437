// zib's member of the settings file: the background fetch record and the state of the
// background rounds, each part read on its own and written under the settings lock.
#include "dwx/settings.h"

#include <array>
#include <nlohmann/json.hpp>

#include "settings_file.h"
#include "dwx/ids.h"

namespace dwx {
using namespace settings_file;

namespace {

constexpr std::array<const char*, 4> kFetchKeys = {"consecutive_failures", "last_failure_ts", "last_failure_reason",
                                                   "next_retry_after_ts"};

// A record of failures (the background fetch's, an agent's): the four fields, or nothing when
// one of them is malformed.
template <class Record>
std::optional<Record> read_failure_record(const json& rec) {
  if (!rec.is_object()) return std::nullopt;
  Record read;
  bool ok = true;
  if (auto it = rec.find(kFetchKeys[0]); it != rec.end()) ok = ok && read_counter(*it, read.consecutive_failures);
  if (auto it = rec.find(kFetchKeys[1]); it != rec.end()) ok = ok && read_optional(*it, read.last_failure_ts);
  if (auto it = rec.find(kFetchKeys[2]); it != rec.end()) ok = ok && read_optional(*it, read.last_failure_reason);
  if (auto it = rec.find(kFetchKeys[3]); it != rec.end()) ok = ok && read_optional(*it, read.next_retry_after_ts);
  if (!ok) return std::nullopt;
  return read;
}

template <class Record>
json failure_record_json(const Record& r) {
  json o = json::object();
  o[kFetchKeys[0]] = r.consecutive_failures;
  o[kFetchKeys[1]] = json(r.last_failure_ts);
  o[kFetchKeys[2]] = json(r.last_failure_reason);
  o[kFetchKeys[3]] = json(r.next_retry_after_ts);
  return o;
}

BackgroundFetch read_fetch_record(const json& zib) {
  auto rec = zib.find("background_fetch");
  if (rec == zib.end()) return {};
  return read_failure_record<BackgroundFetch>(*rec).value_or(BackgroundFetch{});
}

json zib_member_json(json member, const ZibSettings& z) {
  if (!member.is_object()) member = json::object();
  member["background_fetch"] = failure_record_json(z.background_fetch);
  member["pull_interval_s"] = z.pull_interval_s;
  json pulled = json::object();
  for (const auto& [id, when] : z.last_pulled) pulled[id] = when;
  member["last_pulled"] = std::move(pulled);
  // Written only while on: a member of a store that never switched them on stays as it was.
  if (z.checkpoints) {
    member["checkpoints"] = true;
  } else {
    member.erase("checkpoints");
  }
  // The hooks' switches likewise: written only while they differ from their defaults.
  if (z.hook_checkpoints) {
    member.erase("hook_checkpoints");
  } else {
    member["hook_checkpoints"] = false;
  }
  if (z.session_context) {
    member.erase("session_context");
  } else {
    member["session_context"] = false;
  }
  if (z.session_pull_seconds == kDefaultSessionPullSeconds) {
    member.erase("session_pull_seconds");
  } else {
    member["session_pull_seconds"] = z.session_pull_seconds;
  }
  if (z.agent_failures.empty()) {
    member.erase("agent_failures");
  } else {
    json failures = json::object();
    for (const auto& [id, record] : z.agent_failures) failures[id] = failure_record_json(record);
    member["agent_failures"] = std::move(failures);
  }
  member.erase("round_wanted");  // where earlier versions kept the mark that is a file now
  return member;
}

// zib's member changed by a process that holds the settings lock.
std::expected<ZibSettings, std::error_code> update_zib_locked(const ZibSettingsChangeSeeingSync& change) {
  const auto root = load_root();
  const ZibSettings before = root ? read_zib_member(*root) : ZibSettings{};
  ZibSettings record = before;
  change(record, root ? sync_member(*root).value_or(SyncSettings{}) : SyncSettings{});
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

namespace settings_file {

ZibSettings read_zib_member(const json& root) {
  ZibSettings z;
  auto zib = root.find("zib");
  if (zib == root.end() || !zib->is_object()) return z;
  z.background_fetch = read_fetch_record(*zib);
  if (auto it = zib->find("pull_interval_s"); it != zib->end()) {
    std::uint32_t v = 0;
    if (read_counter(*it, v) && v <= kMaxPullInterval) z.pull_interval_s = v;
  }
  if (auto it = zib->find("checkpoints"); it != zib->end() && it->is_boolean()) z.checkpoints = it->get<bool>();
  if (auto it = zib->find("hook_checkpoints"); it != zib->end() && it->is_boolean()) {
    z.hook_checkpoints = it->get<bool>();
  }
  if (auto it = zib->find("session_context"); it != zib->end() && it->is_boolean()) {
    z.session_context = it->get<bool>();
  }
  if (auto it = zib->find("session_pull_seconds"); it != zib->end()) {
    std::uint32_t v = 0;
    if (read_counter(*it, v) && v <= kMaxSessionPullSeconds) z.session_pull_seconds = v;
  }
  if (auto it = zib->find("agent_failures"); it != zib->end() && it->is_object()) {
    for (const auto& [id, record] : it->items()) {
      // A malformed record is dropped alone: the agent's next push tries again.
      if (!is_valid_id(id)) continue;
      if (auto read = read_failure_record<AgentFailure>(record)) z.agent_failures.emplace(id, *read);
    }
  }
  if (auto it = zib->find("last_pulled"); it != zib->end() && it->is_object()) {
    for (const auto& [id, when] : it->items()) {
      // The keys come back as branch and file names: only valid identifiers are kept.
      if (is_valid_id(id) && when.is_string()) z.last_pulled.emplace(id, when.get<std::string>());
    }
  }
  return z;
}

}  // namespace settings_file

ZibSettings load_zib_settings() {
  auto root = load_root();
  return root ? read_zib_member(*root) : ZibSettings{};
}

Outcome<ZibSettings> update_zib_settings(const ZibSettingsChange& change) {
  return update_zib_settings_seeing_sync([&](ZibSettings& z, const SyncSettings&) { change(z); });
}

Outcome<ZibSettings> update_zib_settings_seeing_sync(const ZibSettingsChangeSeeingSync& change) {
  auto lock = settings_lock();
  if (!lock) return std::unexpected(write_failure(lock.error()));
  auto updated = update_zib_locked(change);
  if (!updated) return std::unexpected(write_failure(updated.error()));
  return *updated;
}

BackgroundFetch load_background_fetch() { return load_zib_settings().background_fetch; }

Outcome<BackgroundFetch> update_background_fetch(const BackgroundFetchChange& change) {
  auto updated = update_zib_settings([&](ZibSettings& z) { change(z.background_fetch); });
  if (!updated) return std::unexpected(updated.error());
  return updated->background_fetch;
}

}  // namespace dwx
