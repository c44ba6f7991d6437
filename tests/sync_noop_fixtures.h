// The fixtures and scenario bodies of the no-op test program, parameterised by the zib
// executable so that the scenarios themselves can be tested against a zib that breaks a rule.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "dwx/platform/process.h"

namespace dwx::test {

inline constexpr std::array<std::string_view, 8> SYNC_MARKERS = {
    "sync-pull", "fetch origin", "rebase", "push origin", "git fetch", "git push", "remote-404", "FAILING"};

inline constexpr const char* kAgent = "vosky";
inline constexpr auto kZibLimit = std::chrono::seconds(20);

/// The command that runs `zib` against `home`: HOME and USERPROFILE = home, DWX_HOME =
/// home/.dwx, DWX_TRACE removed; no arguments yet.
platform::Command zib_cmd(const std::filesystem::path& home, const std::string& zib = ZIB_EXE_PATH);

/// Writes home/.claude/settings.json (naming `zib`) and an empty LIVE_AGENT_IDS.json.
void write_host_settings(const std::filesystem::path& dir, const std::string& zib = ZIB_EXE_PATH);

/// True when the text contains any of SYNC_MARKERS (exact, case-sensitive substrings).
bool stderr_mentions_sync(std::string_view text);

/// The remotes of the repository at `dir` ("" when none or when git fails there).
std::string list_remotes(const std::filesystem::path& dir);

/// The scenario bodies. They fail the calling test with their fixed messages.
void async_pull_scenario(const std::string& zib = ZIB_EXE_PATH);
void hook_prompt_scenario(const std::string& zib = ZIB_EXE_PATH);
void post_commit_scenario();

}  // namespace dwx::test
