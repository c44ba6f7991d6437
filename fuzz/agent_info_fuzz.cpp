// An agent's legacy info file, as an older version or a person left it, and an info.json as
// another machine or a person left it: the input is the whole file. The migration reads it into
// info.json (seed_agent_info), upgrading its project history; a session's start and a pull's
// merge read it as a record (agent_info_from_text). The upgrade, the readers, the merge and the
// record's JSON are checked against their promises.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dwx/migrate.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/store_files.h"
#include "dwx/tracked.h"
#include "dwx/agent_info.h"
#include "fuzz_support.h"

namespace {
namespace fs = std::filesystem;
using dwx::fuzz::require;
using json = nlohmann::ordered_json;

constexpr const char* kId = "fuzz-agent";

std::vector<std::string> member_names(const json& o) {
  std::vector<std::string> names;
  for (const auto& [key, value] : o.items()) names.push_back(key);
  return names;
}

// The record read back from its JSON by the member names the header documents; nothing when a
// member is missing or of another type.
std::optional<dwx::TrackedAgentInfo> info_from_json(const json& o) {
  dwx::TrackedAgentInfo info;
  try {
    info.agent_id = o.at("agent_id").get<std::string>();
    info.last_started = o.at("last_started").get<std::string>();
    info.last_machine_name = o.at("last_machine_name").get<std::string>();
    if (o.contains("last_project_name")) info.last_project_name = o.at("last_project_name").get<std::string>();
    for (const auto& m : o.at("machine_history")) {
      info.machine_history.push_back({m.at("name").get<std::string>(), m.at("first_seen").get<std::string>(),
                                      m.at("last_seen").get<std::string>()});
    }
    for (const auto& p : o.at("project_history")) {
      info.project_history.push_back({p.at("name").get<std::string>(), p.at("branch").get<std::string>(),
                                      p.at("first_seen").get<std::string>(), p.at("last_seen").get<std::string>()});
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return info;
}

// The record's JSON: compact, members in field order, and it reads back as the record.
void require_record_json(const dwx::TrackedAgentInfo& info, const std::string& text) {
  const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  require(!parsed.is_discarded() && parsed.is_object(), "agent_info_to_json gives a JSON object", text);
  require(parsed.dump(-1, ' ', /*ensure_ascii=*/false) == text,
          "agent_info_to_json is compact JSON: no white space, no trailing newline", text);
  std::vector<std::string> order = {"agent_id", "last_started", "last_machine_name"};
  if (info.last_project_name) order.push_back("last_project_name");
  order.insert(order.end(), {"machine_history", "project_history"});
  require(member_names(parsed) == order,
          "the record's members come in field order, last_project_name left out when absent", text);
  for (const auto& m : parsed.at("machine_history")) {
    require(member_names(m) == std::vector<std::string>{"name", "first_seen", "last_seen"},
            "machine history entries have their members in field order", text);
  }
  for (const auto& p : parsed.at("project_history")) {
    require(member_names(p) == std::vector<std::string>{"name", "branch", "first_seen", "last_seen"},
            "project history entries have their members in field order", text);
  }
  const auto back = info_from_json(parsed);
  require(back.has_value() && *back == info, "agent_info_to_json reads back as the record it wrote", text);
}

// upgrade_project_history against its rule: plain names become entries with an empty branch
// and `stamp` as both instants, entry objects (four string members) pass through, the rest is
// dropped, in the document's order.
void require_upgrade(const json& document, const std::string& stamp,
                     const std::vector<dwx::ProjectHistoryEntry>& upgraded) {
  std::vector<dwx::ProjectHistoryEntry> expected;
  const json* list =
      document.is_object() && document.contains("project_history") ? &document.at("project_history") : nullptr;
  if (list && list->is_array()) {
    for (const auto& element : *list) {
      const auto entry = dwx::project_history_entry_from_json(element);
      bool four_strings = element.is_object();
      for (const char* key : {"name", "branch", "first_seen", "last_seen"}) {
        four_strings = four_strings && element.contains(key) && element.at(key).is_string();
      }
      require(entry.has_value() == four_strings,
              "project_history_entry_from_json reads an object with the four string members, nothing else",
              element.dump());
      if (element.is_string()) {
        expected.push_back({element.get<std::string>(), "", stamp, stamp});
      } else if (four_strings) {
        const dwx::ProjectHistoryEntry direct{
            element.at("name").get<std::string>(), element.at("branch").get<std::string>(),
            element.at("first_seen").get<std::string>(), element.at("last_seen").get<std::string>()};
        require(*entry == direct, "an entry object's members become the entry's fields", element.dump());
        expected.push_back(direct);
      }
    }
  }
  require(upgraded == expected,
          "the upgrade turns names into entries, passes entry objects through and drops the rest, in order");
}

std::set<std::string> machine_names(const dwx::TrackedAgentInfo& info) {
  std::set<std::string> out;
  for (const auto& m : info.machine_history) out.insert(m.name);
  return out;
}

std::set<std::pair<std::string, std::string>> project_keys(const dwx::TrackedAgentInfo& info) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& p : info.project_history) out.insert({p.name, p.branch});
  return out;
}

// The input read as an info.json: a record only when the header's reading finds every member;
// what it reads writes back as itself; and merged with `other`, a record holding every key of
// both, each once.
void require_record_reading(std::string_view bytes, const json& document, const dwx::TrackedAgentInfo& other) {
  const auto read = dwx::agent_info_from_text(bytes);
  if (!document.is_discarded()) {
    require(read == dwx::agent_info_from_json(document), "agent_info_from_text reads the document it parses",
            std::string(bytes));
  }
  if (read) {
    require(info_from_json(document) == read, "agent_info_from_text gives the record by the documented members",
            std::string(bytes));
    require(dwx::agent_info_from_text(dwx::agent_info_to_json(*read)) == read, "a record read writes back as itself",
            std::string(bytes));
  }
  const auto merged_text = dwx::merge_agent_info_text(bytes, dwx::agent_info_to_json(other));
  require(merged_text.has_value(), "a merge with a record gives a record", std::string(bytes));
  const auto merged = dwx::agent_info_from_text(*merged_text);
  require(merged.has_value(), "the merge's text is a record", *merged_text);
  auto machines = machine_names(other);
  auto projects = project_keys(other);
  if (read) {
    machines.merge(machine_names(*read));
    projects.merge(project_keys(*read));
  }
  require(machine_names(*merged) == machines && merged->machine_history.size() == machines.size(),
          "the merge holds every machine of both sides, each once", *merged_text);
  require(project_keys(*merged) == projects && merged->project_history.size() == projects.size(),
          "the merge holds every project and branch of both sides, each once", *merged_text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dwx::fuzz::use_scratch_home();
  fs::create_directories(dwx::agent_dir(kId));
  fs::create_directories(dwx::legacy_agent_dir(kId));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dwx;
  const std::string_view bytes = fuzz::as_text(data, size);
  static const fs::path legacy = legacy_info_path(kId);
  static const fs::path target = agent_info_path(kId);
  fuzz::write_file(legacy, bytes);
  fs::remove(target);

  // The migration's reader: an agent without info.json gets one, once.
  require(seed_agent_info(kId), "seed_agent_info writes info.json when there is none");
  require(!seed_agent_info(kId), "seed_agent_info leaves an existing info.json alone");
  const std::string written = fuzz::read_file(target);
  const json record = json::parse(written, nullptr, /*allow_exceptions=*/false);
  require(!record.is_discarded() && record.is_object(), "info.json is a JSON object", written);
  const auto info = info_from_json(record);
  require(info.has_value(), "info.json holds every member of the record", written);
  require(dwx::agent_info_from_json(record) == info, "agent_info_from_json reads the info.json the migration wrote",
          written);
  require(info->agent_id == kId, "info.json names its own agent", written);
  require_record_json(*info, written);

  // The history it holds is the upgrade of the legacy file's, with the file's time as the stamp.
  // The migration reads no more, and no deeper, than the store reads of any file from outside.
  json document = bytes.size() > kMaxOutsideFileBytes || json_nesting_depth(bytes) > kMaxJsonDepth
                      ? json(json::value_t::discarded)
                      : json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  require_record_reading(bytes, document, *info);
  if (document.is_discarded()) document = json::object();
  const auto upgraded = upgrade_project_history(document, info->last_started);
  require_upgrade(document, info->last_started, upgraded);
  require(info->project_history == upgraded, "info.json holds the upgraded project history", written);

  // The upgrade and the record's JSON with a stamp and names straight from the input: text
  // that is no valid UTF-8 cannot come back as it was, but the JSON must still be well-formed.
  const std::string stamp(bytes.substr(0, 40));
  const auto raw_upgraded = upgrade_project_history(document, stamp);
  require_upgrade(document, stamp, raw_upgraded);
  TrackedAgentInfo raw{std::string(bytes), stamp, stamp, std::nullopt, {}, raw_upgraded};
  if (!raw_upgraded.empty()) raw.last_project_name = raw_upgraded.back().name;
  raw.machine_history.push_back({stamp, stamp, stamp});
  const std::string raw_json = agent_info_to_json(raw);
  if (platform::is_valid_utf8(bytes) && platform::is_valid_utf8(stamp)) {
    require_record_json(raw, raw_json);
  } else {
    const json parsed = json::parse(raw_json, nullptr, /*allow_exceptions=*/false);
    require(!parsed.is_discarded() && parsed.is_object(), "agent_info_to_json gives JSON for any text", raw_json);
  }
  return 0;
}
