// How each of zib-cli's commands joins the command line: a function that adds the command, its
// options and the callback that runs it and leaves the exit code in `code`. One file each.
#pragma once

#include <CLI/CLI.hpp>

namespace dwx::zib {

inline constexpr const char* kAgentHelp = "Agent identifier: letters, digits, '_' and '-'";

void add_worktree_command(CLI::App& app, int& code);
void add_commit_command(CLI::App& app, int& code);
void add_log_command(CLI::App& app, int& code);
void add_status_command(CLI::App& app, int& code);
void add_restore_command(CLI::App& app, int& code);
void add_sync_command(CLI::App& app, int& code);
void add_sync_pull_command(CLI::App& app, int& code);
void add_background_round_command(CLI::App& app, int& code);
void add_sync_push_command(CLI::App& app, int& code);
void add_sync_pull_async_command(CLI::App& app, int& code);
void add_hook_prompt_command(CLI::App& app, int& code);
void add_agents_command(CLI::App& app, int& code);
void add_agent_command(CLI::App& app, int& code);
void add_hooks_command(CLI::App& app, int& code);
void add_migrate_command(CLI::App& app, int& code);
/// The hidden command the build runs to make the manual page and the completions from `app`.
void add_generate_docs_command(CLI::App& app, int& code);

}  // namespace dwx::zib
