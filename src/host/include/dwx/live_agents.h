// The host agent's list of the agents that are live: the agents a prompt's round pulls, and
// those that may not be removed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dwx {

/// The host agent's list of live agents: `<user home>/.claude/LIVE_AGENT_IDS.json`, holding
/// {"ids": [...]} or a bare array. Valid identifiers only, sorted, each once; a damaged file is
/// bounded by the most zib reads of an outside file (`kMaxOutsideFileBytes`), never by a count
/// that would drop real agents. An unreadable file gives none.
std::vector<std::string> read_live_agents();
/// Where that file is: below HOME (or USERPROFILE); nothing when neither is set.
std::optional<std::filesystem::path> live_agents_file();

}  // namespace dwx
