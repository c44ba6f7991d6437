// The host agent's list of live agents, read as outside input: a damaged file gives fewer agents,
// never a failure of the prompt that reads it.
#include "dwx/live_agents.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "outside_json.h"
#include "dwx/host_settings.h"
#include "dwx/ids.h"
#include "dwx/platform/files.h"
#include "dwx/store_files.h"

namespace dwx {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::optional<fs::path> live_agents_file() {
  auto home = host_home();
  if (!home) return std::nullopt;
  return *home / ".claude" / "LIVE_AGENT_IDS.json";
}

std::vector<std::string> read_live_agents() {
  std::vector<std::string> ids;
  auto file = live_agents_file();
  if (!file) return ids;
  auto text = platform::read_regular_file(*file, kMaxOutsideFileBytes);
  if (!text) return ids;
  const auto doc = parse_outside_json_or_discarded(*text);
  const json* list = &doc;
  if (doc.is_object()) {
    auto it = doc.find("ids");
    if (it == doc.end()) return ids;
    list = &*it;
  }
  if (!list->is_array()) return ids;
  for (const auto& v : *list) {
    if (v.is_string() && is_valid_id(v.get_ref<const std::string&>())) ids.push_back(v.get<std::string>());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace dwx
