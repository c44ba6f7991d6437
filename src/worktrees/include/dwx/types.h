// The agent info record kept as info.json in every agent's worktree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dwx {

struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const MachineHistoryEntry&) const = default;
};

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;  ///< empty when none was recorded
  std::string first_seen;
  std::string last_seen;
  bool operator==(const ProjectHistoryEntry&) const = default;
};

struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;  ///< left out of the file when absent
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;
  bool operator==(const TrackedAgentInfo&) const = default;
};

/// The record as compact JSON (no white space, no trailing newline), members in field order.
std::string agent_info_to_json(const TrackedAgentInfo& info);

/// An entry from an object with the four string members; nothing for anything else.
std::optional<ProjectHistoryEntry> project_history_entry_from_json(const nlohmann::ordered_json& value);

/// The "project_history" of an older info document: plain names become entries with an empty
/// branch and `timestamp` as both instants; entry objects pass through; the rest is dropped.
std::vector<ProjectHistoryEntry> upgrade_project_history(const nlohmann::ordered_json& document,
                                                         const std::string& timestamp);

}  // namespace dwx
