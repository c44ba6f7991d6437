// How each of zib-cli's commands joins the command line: a function that adds the command, its
// options and what runs it, leaving the exit code in `code`; one file each. They define it
// through `Cmd` and `Opt`, so that only cli.cpp, main.cpp and docs.cpp read the parser's
// headers, whose code is compiled again in every file that includes them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace dwx::zib {

inline constexpr const char* kAgentHelp = "Agent identifier: letters, digits, '_' and '-'";

/// An option being defined; each call adds a rule and gives the option back.
class Opt {
 public:
  explicit Opt(CLI::Option* option) : option_(option) {}
  Opt& required();
  Opt& range(int lowest, int highest);
  Opt& one_of(const std::vector<std::string>& words);
  /// --help shows the value it starts with.
  Opt& show_default();

 private:
  CLI::Option* option_;
};

/// A command being defined: its options and flags, its own commands, and what runs it.
class Cmd {
 public:
  explicit Cmd(CLI::App& app) : app_(&app) {}
  Cmd command(const std::string& name, const std::string& help);
  /// One of its own commands must be given.
  Cmd& needs_command();
  /// More text that --help shows after the options (before the exit codes), and the manual page
  /// after the command's options.
  Cmd& notes(std::string text);
  /// Left out of --help, the manual page and the completions.
  Cmd& hidden();
  Opt option(const std::string& names, std::string& into, const std::string& help = "");
  Opt option(const std::string& names, int& into, const std::string& help);
  Opt option(const std::string& names, std::optional<std::string>& into, const std::string& help);
  Opt option(const std::string& names, std::vector<std::string>& into, const std::string& help);
  void flag(const std::string& names, bool& into, const std::string& help);
  void runs(std::function<void()> body);
  const CLI::App& app() const { return *app_; }

 private:
  CLI::App* app_;
};

void add_worktree_command(Cmd& root, int& code);
void add_commit_command(Cmd& root, int& code);
void add_checkpoint_command(Cmd& root, int& code);
void add_log_command(Cmd& root, int& code);
void add_status_command(Cmd& root, int& code);
void add_restore_command(Cmd& root, int& code);
void add_sync_command(Cmd& root, int& code);
void add_sync_pull_command(Cmd& root, int& code);
void add_background_round_command(Cmd& root, int& code);
void add_sync_push_command(Cmd& root, int& code);
void add_sync_pull_async_command(Cmd& root, int& code);
void add_hook_prompt_command(Cmd& root, int& code);
void add_hook_command(Cmd& root, int& code);
void add_agents_command(Cmd& root, int& code);
void add_agent_command(Cmd& root, int& code);
void add_hooks_command(Cmd& root, int& code);
void add_migrate_command(Cmd& root, int& code);
/// The hidden merge driver of an agent's info.json that a pull's replay runs (`set_info_merge_command`).
void add_merge_info_command(Cmd& root, int& code);
/// The hidden command the build runs to make the manual page and the completions from `root`.
void add_generate_docs_command(Cmd& root, int& code);

}  // namespace dwx::zib
