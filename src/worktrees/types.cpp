// The agent info record's JSON.
#include "dwx/types.h"

#include <nlohmann/json.hpp>

namespace dwx {
using json = nlohmann::ordered_json;

// Keys come out in the order they are set here, because `json` is the ordered variant.
std::string agent_info_to_json(const TrackedAgentInfo& info) {
  json o = json::object();
  o["agent_id"] = info.agent_id;
  o["last_started"] = info.last_started;
  o["last_machine_name"] = info.last_machine_name;
  // Left out altogether when unset, not written as null.
  if (info.last_project_name) o["last_project_name"] = *info.last_project_name;
  // Made as an array up front, so an empty history is written as `[]` and not as null.
  json machines = json::array();
  for (const auto& m : info.machine_history) {
    machines.push_back(json{{"name", m.name}, {"first_seen", m.first_seen}, {"last_seen", m.last_seen}});
  }
  o["machine_history"] = std::move(machines);
  json projects = json::array();
  for (const auto& p : info.project_history) {
    projects.push_back(
        json{{"name", p.name}, {"branch", p.branch}, {"first_seen", p.first_seen}, {"last_seen", p.last_seen}});
  }
  o["project_history"] = std::move(projects);
  // One line, with UTF-8 kept as it is. Bytes that are not valid UTF-8 become the replacement
  // character; the default handler would throw on them.
  return o.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

// All or nothing: each of the four keys must be there and hold a string, though an empty one
// passes. Other keys are ignored.
std::optional<ProjectHistoryEntry> project_history_entry_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  ProjectHistoryEntry e;
  for (auto [key, field] : {std::pair{"name", &e.name}, std::pair{"branch", &e.branch},
                            std::pair{"first_seen", &e.first_seen}, std::pair{"last_seen", &e.last_seen}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return e;
}

// Accepts both element forms, even mixed in one array: with timestamp T, "app" becomes name "app",
// an empty branch, and T as first and last seen. Order and duplicates are kept, elements of
// neither form are dropped, and a missing or non-array history gives an empty list.
std::vector<ProjectHistoryEntry> upgrade_project_history(const json& document, const std::string& timestamp) {
  std::vector<ProjectHistoryEntry> out;
  if (!document.is_object()) return out;
  auto it = document.find("project_history");
  if (it == document.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) {
      out.push_back({element.get<std::string>(), "", timestamp, timestamp});
    } else if (auto entry = project_history_entry_from_json(element)) {
      out.push_back(std::move(*entry));
    }
  }
  return out;
}

}  // namespace dwx
