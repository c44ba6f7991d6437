// Which agent a project is. A session of the host names only its project folder; the agent is
// the project's own: the same project on two machines is one agent (its origin's path, or its
// folder's name), and two projects of one machine never share an agent without a word.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dwx/error.h"

namespace dwx {

/// The longest agent id made from a project.
inline constexpr std::size_t kMaxProjectAgentBytes = 100;

/// The agent id an origin URL gives: the URL's path, without scheme, user, host, a final ".git"
/// and slashes at the ends, every character the identifier rule refuses made "-". Both
/// "git@host:acme/app.git" and "https://host/acme/app" give "acme-app". Nothing when no letter or
/// digit is left, or the id would be longer than kMaxProjectAgentBytes.
std::optional<std::string> agent_id_from_origin(std::string_view url);
/// The agent id a folder name gives, by the same rule.
std::optional<std::string> agent_id_from_name(std::string_view name);

/// The agent of a project, and what a person should read of how it was chosen.
struct ProjectAgent {
  std::string id;
  std::optional<std::string> note;  ///< for the sync log: a new project, a suffix given
};

/// The agent of `project` (an absolute folder), as this machine recorded it in projects.json;
/// for a project it has not seen, made from its origin URL (`origin`, asked only then), else its
/// folder name, and recorded. An id that another project already holds gets "-2" (then "-3"
/// ...). The error says why no agent could be had.
Outcome<ProjectAgent> project_agent(const std::filesystem::path& project,
                                    const std::function<std::optional<std::string>()>& origin);

/// The agent projects.json records for `project`, without making one.
std::optional<std::string> recorded_project_agent(const std::filesystem::path& project);

}  // namespace dwx
