// The agent info record kept as info.json in every agent's worktree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

/// An entry from an object with the three string members; nothing for anything else.
std::optional<MachineHistoryEntry> machine_history_entry_from_json(const nlohmann::ordered_json& value);

/// The whole record from its JSON, read strictly: an object with every member that
/// `agent_info_to_json` writes, each of its type (last_project_name a string when present, the
/// histories arrays of whole entries); nothing when any of it is missing or of another type.
/// Members it does not know are ignored.
std::optional<TrackedAgentInfo> agent_info_from_json(const nlohmann::ordered_json& value);

/// The record in the text of an info.json, read as a file from outside the store (at most
/// kMaxOutsideFileBytes, nested no deeper than kMaxJsonDepth); nothing when it is no record.
std::optional<TrackedAgentInfo> agent_info_from_text(std::string_view text);

/// Both sides' records as one: the histories united (machines by name, projects by name and
/// branch), each entry seen first at the earlier first_seen and last at the later last_seen,
/// ordered by first_seen (then name, then branch); agent_id and every `last_*` field from the side whose last_started
/// is later, `theirs` when they are the same. Histories only grow: an entry one side lacks is kept.
TrackedAgentInfo merge_agent_info(const TrackedAgentInfo& ours, const TrackedAgentInfo& theirs);

/// `merge_agent_info` of two info.json texts, as its JSON; a side that is no record counts for
/// nothing (the other side's record is the result); nothing when neither side is a record.
std::optional<std::string> merge_agent_info_text(std::string_view ours, std::string_view theirs);

/// A session's start on `machine` in `project` (its branch, empty when none), at `now`: when
/// the machine, or the project with that branch, is not in the histories yet, it is added
/// (first and last seen now), the entries of the other one seen now, and the `last_*` fields
/// set; true then. False, and `info` untouched, when both are known already: a start alone
/// changes nothing, so that not every session makes a commit that every machine pulls.
bool note_agent_start(TrackedAgentInfo& info, const std::string& machine, const std::string& project,
                      const std::string& branch, const std::string& now);

/// The "project_history" of an older info document: plain names become entries with an empty
/// branch and `timestamp` as both instants; entry objects pass through; the rest is dropped.
std::vector<ProjectHistoryEntry> upgrade_project_history(const nlohmann::ordered_json& document,
                                                         const std::string& timestamp);

}  // namespace dwx
