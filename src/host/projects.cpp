// projects.json: this machine's record of which agent each project folder is, read as outside
// input and changed under its lock, since sessions of several projects start at once.
#include "dwx/projects.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "outside_json.h"
#include "dwx/error.h"
#include "dwx/ids.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/store_files.h"

namespace dwx {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A machine has few projects; far more than any has is a damaged file.
constexpr std::size_t kMaxProjects = 4096;

std::optional<std::string> agent_id_from_path_text(std::string_view path) {
  while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  std::string id;
  bool any_alnum = false;
  for (unsigned char c : path) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    any_alnum = any_alnum || alnum;
    id += alnum || c == '_' || c == '-' ? static_cast<char>(c) : '-';
  }
  if (!any_alnum || id.size() > kMaxProjectAgentBytes || !is_valid_id(id)) return std::nullopt;
  return id;
}

std::string project_key(const fs::path& project) {
  std::string text = path_text(project.lexically_normal());
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

// The record as the file holds it: project folder -> agent. An unreadable file is an empty
// record; entries that are no valid agent are dropped.
json read_projects() {
  auto text = platform::read_regular_file(projects_path(), kMaxOutsideFileBytes);
  if (!text) return json::object();
  json doc = parse_outside_json_or_discarded(*text);
  json out = json::object();
  if (!doc.is_object()) return out;
  for (auto& [key, value] : doc.items()) {
    if (out.size() >= kMaxProjects) break;
    // Keys as zib writes them, whoever wrote the file ("C:/work/app" is "C:\\work\\app" on Windows).
    if (value.is_string() && is_valid_id(value.get_ref<const std::string&>())) {
      out[project_key(path_from_text(key))] = value;
    }
  }
  return out;
}

bool held_by_another(const json& projects, const std::string& key, const std::string& id) {
  for (const auto& [other, agent] : projects.items()) {
    if (other != key && agent == id) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> agent_id_from_origin(std::string_view url) {
  std::string_view rest = url;
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    // file:///srv/app.git has no host; every other scheme names one before the path.
    if (!url.starts_with("file:")) {
      const auto slash = rest.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 1 &&
                                          rest.substr(0, colon).find_first_of("/\\") == std::string_view::npos) {
    // The scp-like form, [user@]host:path; "C:\..." is a Windows path and keeps its drive.
    rest.remove_prefix(colon + 1);
  }
  return agent_id_from_path_text(rest);
}

std::optional<std::string> agent_id_from_name(std::string_view name) { return agent_id_from_path_text(name); }

std::optional<std::string> recorded_project_agent(const fs::path& project) {
  const json projects = read_projects();
  auto it = projects.find(project_key(project));
  if (it == projects.end()) return std::nullopt;
  return it->get<std::string>();
}

Outcome<ProjectAgent> project_agent(const fs::path& project,
                                    const std::function<std::optional<std::string>()>& origin) {
  const std::string key = project_key(project);
  // The common case, every hook of a known project: one read, no lock, no git.
  if (auto known = recorded_project_agent(project)) return ProjectAgent{*known, std::nullopt};

  std::optional<std::string> base;
  std::string from = "the name of its folder";
  if (auto url = origin()) {
    base = agent_id_from_origin(*url);
    if (base) from = "the path of its origin URL";
  }
  if (!base) base = agent_id_from_name(path_text(project.lexically_normal().filename()));
  if (!base) {
    return std::unexpected(Failure{
        Failure::Kind::Invalid,
        fmt::format("the agent of project {} cannot be known: neither its origin URL nor its folder's name gives a "
                    "valid id; install the hooks with --agent ID",
                    display_path(project)),
        "know the project's agent",
        {}});
  }
  auto lock = projects_lock(kProjectsLockWait);
  json projects = read_projects();
  if (auto it = projects.find(key); it != projects.end()) return ProjectAgent{it->get<std::string>(), std::nullopt};
  std::string id = *base;
  for (int n = 2; held_by_another(projects, key, id); ++n) id = fmt::format("{}-{}", *base, n);
  projects[key] = id;
  std::string note = fmt::format("project {} is agent {} (from {})", display_path(project), id, from);
  if (id != *base) note += fmt::format("; {} is already the agent of another project of this machine", *base);
  // A lock that cannot be used at all (a broken lock folder) does not stop the record.
  if (lock.busy())
    note += "; the projects record was busy, so this was not recorded";
  else if (!write_atomic(projects_path(), projects.dump(2) + "\n", TempName::Unique)) {
    note += fmt::format("; {} cannot be written, so this was not recorded", display_path(projects_path()));
  }
  return ProjectAgent{id, note};
}

}  // namespace dwx
