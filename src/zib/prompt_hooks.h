// The two commands host agents run on every prompt. Both the small program that serves them
// (`zib`) and the full command line (`zib-cli`) use these, so they give the same answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace dwx::zib {

/// The full command-line program, beside this one: it runs every command but the hooks, and
/// the background rounds the hooks start.
std::optional<std::filesystem::path> full_program();

/// The prompt hook: drains the hook JSON from standard input (bounded), prints nothing on
/// standard output and, when sync is on and not backing off, makes sure one background round
/// of the live agents runs (starting at most one process). Always 0.
int cmd_hook_prompt();
/// Fire-and-forget: when sync is on and not backing off, starts a detached background round
/// of the agent. Never writes to standard output; always 0.
int cmd_sync_pull_async(const std::string& agent);
/// A hook of the host's moments (`zib hook EVENT [--agent ID]`): drains the host's JSON from
/// standard input (bounded), prints on standard output only the host's JSON reply, and starts
/// its work detached; what went wrong goes to the sync log. Always 0.
int cmd_hook(const std::string& event, const std::optional<std::string>& agent);

}  // namespace dwx::zib
