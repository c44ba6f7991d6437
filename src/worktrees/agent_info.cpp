// The agent info record's JSON.
#include "dwx/agent_info.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "outside_json.h"
#include "dwx/store_files.h"

namespace dwx {
using json = nlohmann::ordered_json;

// An ordered JSON object keeps keys in insertion order, so equal records give the same text. The
// project name is left out when unset rather than written as null, because agent_info_from_json
// refuses a null there.
std::string agent_info_to_json(const TrackedAgentInfo& info) {
  json o = json::object();
  o["agent_id"] = info.agent_id;
  o["last_started"] = info.last_started;
  o["last_machine_name"] = info.last_machine_name;
  if (info.last_project_name) o["last_project_name"] = *info.last_project_name;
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
  // The indent of -1 puts the whole record on one line. With the replace handler, bytes that are
  // not valid UTF-8 come out as U+FFFD; the default handler would throw, so such a name does not
  // survive a round trip byte for byte.
  return o.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

// Strict: the four keys must be present and hold strings, though an empty string passes. Other
// keys are ignored, so they are gone once the record is written again.
std::optional<ProjectHistoryEntry> project_history_entry_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  ProjectHistoryEntry e;
  // The pairs hold pointers into e, so copying them in the loop still fills the entry itself.
  for (auto [key, field] : {std::pair{"name", &e.name}, std::pair{"branch", &e.branch},
                            std::pair{"first_seen", &e.first_seen}, std::pair{"last_seen", &e.last_seen}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return e;
}

std::optional<MachineHistoryEntry> machine_history_entry_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  MachineHistoryEntry e;
  for (auto [key, field] :
       {std::pair{"name", &e.name}, std::pair{"first_seen", &e.first_seen}, std::pair{"last_seen", &e.last_seen}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return e;
}

// All or nothing: a single bad history entry refuses the whole record, unlike
// upgrade_project_history, which skips it.
std::optional<TrackedAgentInfo> agent_info_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  TrackedAgentInfo info;
  for (auto [key, field] : {std::pair{"agent_id", &info.agent_id}, std::pair{"last_started", &info.last_started},
                            std::pair{"last_machine_name", &info.last_machine_name}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  // The one optional key: absence is fine, but a value that is not a string refuses the record.
  if (auto it = value.find("last_project_name"); it != value.end()) {
    if (!it->is_string()) return std::nullopt;
    info.last_project_name = it->get<std::string>();
  }
  auto machines = value.find("machine_history");
  auto projects = value.find("project_history");
  // Both histories must be there as arrays, though either may be empty.
  if (machines == value.end() || !machines->is_array() || projects == value.end() || !projects->is_array()) {
    return std::nullopt;
  }
  for (const auto& element : *machines) {
    auto entry = machine_history_entry_from_json(element);
    if (!entry) return std::nullopt;
    info.machine_history.push_back(std::move(*entry));
  }
  for (const auto& element : *projects) {
    auto entry = project_history_entry_from_json(element);
    if (!entry) return std::nullopt;
    info.project_history.push_back(std::move(*entry));
  }
  return info;
}

std::optional<TrackedAgentInfo> agent_info_from_text(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxOutsideFileBytes) return std::nullopt;
  auto parsed = parse_outside_json(text);
  if (!parsed) return std::nullopt;
  return agent_info_from_json(*parsed);
}

namespace {

// The entries of both sides, one per key: seen first at the earlier time, last at the later.
template <typename Entry, typename Key>
std::vector<Entry> united(const std::vector<Entry>& ours, const std::vector<Entry>& theirs, Key key) {
  std::vector<Entry> out;
  for (const auto* side : {&ours, &theirs}) {
    for (const auto& e : *side) {
      // Searches what has been gathered so far, not just the other side, so a key repeated within
      // one side is folded too.
      auto same = std::find_if(out.begin(), out.end(), [&](const Entry& o) { return key(o) == key(e); });
      if (same == out.end()) {
        out.push_back(e);
        continue;
      }
      // Spans widen: 2024-01-05 to 2024-01-09 united with 2024-01-02 to 2024-01-07 gives
      // 2024-01-02 to 2024-01-09.
      same->first_seen = std::min(same->first_seen, e.first_seen);
      same->last_seen = std::max(same->last_seen, e.last_seen);
    }
  }
  // One order whichever side is which: by first sight, then by key.
  std::sort(out.begin(), out.end(), [&](const Entry& a, const Entry& b) {
    // Keys are unique in the result by now, so the key settles equal first sightings and leaves no
    // tie to the sort, which is not stable.
    return std::pair{a.first_seen, key(a)} < std::pair{b.first_seen, key(b)};
  });
  return out;
}

}  // namespace

TrackedAgentInfo merge_agent_info(const TrackedAgentInfo& ours, const TrackedAgentInfo& theirs) {
  // The timestamps are the store's fixed-width UTC text, so text order is time order.
  const TrackedAgentInfo& newer = ours.last_started > theirs.last_started ? ours : theirs;
  TrackedAgentInfo out;
  // The four single fields come from one record together, so machine and project belong to the
  // same start. If the newer record has no project, the older one's is not filled in. On equal
  // start times, theirs is taken.
  out.agent_id = newer.agent_id;
  out.last_started = newer.last_started;
  out.last_machine_name = newer.last_machine_name;
  out.last_project_name = newer.last_project_name;
  out.machine_history =
      united(ours.machine_history, theirs.machine_history, [](const MachineHistoryEntry& e) { return e.name; });
  out.project_history = united(ours.project_history, theirs.project_history, [](const ProjectHistoryEntry& e) {
    return std::pair{e.name, e.branch};
  });
  return out;
}

// A side that cannot be read gives way to the other, which is written anew from its parsed form,
// not passed through as text; its histories are then neither united nor sorted. Only when both are
// unreadable is there no result.
std::optional<std::string> merge_agent_info_text(std::string_view ours, std::string_view theirs) {
  const auto mine = agent_info_from_text(ours);
  const auto other = agent_info_from_text(theirs);
  if (mine && other) return agent_info_to_json(merge_agent_info(*mine, *other));
  if (mine) return agent_info_to_json(*mine);
  if (other) return agent_info_to_json(*other);
  return std::nullopt;
}

// Records a start only when it brings a new machine or a new pair of project and branch. A known
// machine starting a known project on a new branch gets a later last_seen, and the new pair is
// appended.
bool note_agent_start(TrackedAgentInfo& info, const std::string& machine, const std::string& project,
                      const std::string& branch, const std::string& now) {
  auto known_machine = std::find_if(info.machine_history.begin(), info.machine_history.end(),
                                    [&](const MachineHistoryEntry& e) { return e.name == machine; });
  auto known_project =
      std::find_if(info.project_history.begin(), info.project_history.end(),
                   [&](const ProjectHistoryEntry& e) { return e.name == project && e.branch == branch; });
  // Decided before the first change, so false means info is untouched: even last_started and the
  // last_seen times stay as they were.
  if (known_machine != info.machine_history.end() && known_project != info.project_history.end()) return false;
  if (known_machine == info.machine_history.end()) {
    info.machine_history.push_back({machine, now, now});
  } else {
    // Keeps last_seen from moving back when now is earlier than what is stored, as with a clock
    // that runs behind.
    known_machine->last_seen = std::max(known_machine->last_seen, now);
  }
  // Still a valid iterator here: the append above can only reallocate the machine history.
  if (known_project == info.project_history.end()) {
    info.project_history.push_back({project, branch, now, now});
  } else {
    known_project->last_seen = std::max(known_project->last_seen, now);
  }
  info.last_started = now;
  info.last_machine_name = machine;
  info.last_project_name = project;
  return true;
}

// Lenient, where agent_info_from_json is strict: a missing or malformed history gives an empty
// list, and unusable elements are skipped. Duplicates are kept.
std::vector<ProjectHistoryEntry> upgrade_project_history(const json& document, const std::string& timestamp) {
  std::vector<ProjectHistoryEntry> out;
  if (!document.is_object()) return out;
  auto it = document.find("project_history");
  if (it == document.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) {
      // A bare name carries no branch or times: "app" becomes app with an empty branch, first and
      // last seen at timestamp. note_agent_start compares branches too, so a later start of app on
      // main adds a second entry.
      out.push_back({element.get<std::string>(), "", timestamp, timestamp});
    } else if (auto entry = project_history_entry_from_json(element)) {
      out.push_back(std::move(*entry));
    }
  }
  return out;
}

}  // namespace dwx
