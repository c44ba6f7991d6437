// zib-cli: the command line over the dwx library. Every command adds itself (cli.h); this file
// holds the program's frame: the top-level help, the parse, exit codes, and fatal errors.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include <dwx/error.h>
#include <dwx/paths.h>
#include <dwx/platform/env.h>
#include <dwx/platform/process.h>
#include <dwx/sync.h>
#include "output.h"

namespace {

using namespace dwx::zib;

constexpr const char* kFooter =
    "Exit status: 0 success, 1 failure, 2 bad usage (the hooks: hook, hook-prompt and sync-pull-async always exit 0).\n"
    "Settings: <home>/settings.json; background pulls log to <home>/logs/sync.log.";

// The deepest command given, e.g. "sync enable", for pointing at the right help.
std::string command_path(CLI::App& app, CLI::App*& deepest) {
  // get_subcommands() without a filter gives the subcommands met in this parse, so the loop
  // follows what was typed, not what is declared. For 'zib sync enable' lacking --remote, path
  // grows from "sync" to "sync enable" and deepest ends at enable. With no command typed, path
  // stays empty and deepest is the app itself.
  std::string path;
  deepest = &app;
  for (auto subs = app.get_subcommands(); !subs.empty(); subs = deepest->get_subcommands()) {
    deepest = subs.front();
    path += (path.empty() ? "" : " ") + deepest->get_name();
  }
  return path;
}

// One line that names the command whose help tells more; a hook still exits 0.
int usage_error(CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  CLI::App* deepest = nullptr;
  const std::string path = command_path(app, deepest);
  const bool silent_exit = is_hook_command(path) || (argc > 1 && is_hook_command(argv[1]));
  // A word where a command belongs is an unknown command, not a missing one.
  std::string what = e.what();
  const int words = path.empty() ? 0 : 1 + static_cast<int>(std::count(path.begin(), path.end(), ' '));
  const int word = 1 + words;
  const bool takes_command = !deepest->get_subcommands([](CLI::App*) { return true; }).empty();
  if (takes_command && deepest->get_subcommands().empty() && word < argc && argv[word][0] != '-') {
    what = std::string("unknown command '") + argv[word] + "'";
  }
  error_line(what + " (see 'zib " + (path.empty() ? "" : path + " ") + "--help')");
  return silent_exit ? kOk : kUsage;
}

int run(int argc, char** argv) {
  CLI::App app{
      "zib: the working memory of coding agents, kept in git.\n"
      "Every agent gets its own git worktree (branch a-<id>) of one bare repository under the\n"
      "home directory (" +
          std::string(dwx::home_rule_text()) +
          ").\n"
          "Sync with a remote is off until 'zib sync enable --remote URL'.",
      "zib"};
  app.set_version_flag("--version", std::string("zib ") + DWX_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);
  app.footer(kFooter);
  int code = kOk;
  Cmd root(app);
  for (auto add :
       {add_worktree_command, add_commit_command, add_checkpoint_command, add_log_command, add_status_command,
        add_restore_command, add_sync_command, add_sync_pull_command, add_background_round_command,
        add_sync_push_command, add_sync_pull_async_command, add_hook_prompt_command, add_hook_command, add_agents_command,
        add_agent_command, add_hooks_command, add_migrate_command, add_generate_docs_command, add_merge_info_command}) {
    add(root, code);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e, argc, argv);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  dwx::platform::restore_child_signal_default();
  // UTF-8 arguments on every platform (Windows hands argv over in its ANSI code page).
  std::vector<std::string> args = dwx::platform::command_line_args(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& a : args) utf8_argv.push_back(a.data());
  utf8_argv.push_back(nullptr);
  argc = static_cast<int>(args.size());
  argv = utf8_argv.data();
  // A pull's replay merges an agent's info.json with this program, whichever command pulls.
  if (auto self = dwx::platform::current_executable()) dwx::set_info_merge_command({dwx::path_text(*self), "merge-info"});
  try {
    return run(argc, argv);
  } catch (const dwx::FatalError& e) {
    error_line(e.what());
  } catch (const std::exception& e) {
    error_line(std::string("unexpected error: ") + e.what());
  }
  // The hooks keep their promise even here.
  if (argc > 1 && is_hook_command(argv[1])) return kOk;
  return kFailed;
}
