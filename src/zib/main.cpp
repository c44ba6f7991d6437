// zib: the command line over the dwx library.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "common/vardle.h"
#include "zib/commands.h"

namespace {

using namespace dwx::zib;

// Which commands must exit 0 whatever happens: host agents run them on every prompt.
bool fire_and_forget(const std::string& name) { return name == "sync-pull-async" || name == "hook-prompt"; }

int run(int argc, char** argv) {
  CLI::App app{"zib: the working memory of coding agents, kept in git.\n"
               "Every agent gets its own git worktree (branch a-<id>) of one bare repository under the\n"
               "home directory (DWX_HOME, else $XDG_DATA_HOME/dwx, else ~/.local/share/dwx).\n"
               "Sync with a remote is off until 'zib sync enable --remote URL'.",
               "zib"};
  app.set_version_flag("--version", std::string("zib ") + DWX_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);

  std::string agent, message, remote;
  std::vector<std::string> files;
  int count = 10;
  bool json = false, force = false;
  int timeout = 15;
  int code = kOk;

  auto* worktree = app.add_subcommand("worktree", "Ensure the agent's worktree and print its path");
  worktree->add_option("--agent", agent, "Agent identifier ([A-Za-z0-9_-]+)")->required();
  worktree->callback([&] { code = cmd_worktree(agent); });

  auto* commit = app.add_subcommand("commit", "Commit files of the agent's worktree, stamped with where they came from");
  commit->add_option("--agent", agent, "Agent identifier")->required();
  commit->add_option("-m,--message", message, "Commit message (may be empty)");
  commit->add_option("files", files, "Files, relative to the agent's worktree")->required();
  commit->callback([&] { code = cmd_commit(agent, message, files); });

  auto* log = app.add_subcommand("log", "Show the agent's recent commits with their stamp lines");
  log->add_option("--agent", agent, "Agent identifier")->required();
  log->add_option("-n,--max-count", count, "How many commits")->check(CLI::Range(1, 100000));
  log->callback([&] { code = cmd_log(agent, count); });

  auto* status = app.add_subcommand("status", "Show the home, the agents and the sync state");
  status->add_flag("--json", json, "Print one JSON object instead of text");
  status->callback([&] { code = cmd_status(json); });

  auto* sync = app.add_subcommand("sync", "Switch sync with a remote on or off");
  sync->require_subcommand(1);
  auto* enable = sync->add_subcommand("enable", "Check that the remote answers, then switch sync on");
  enable->add_option("--remote", remote, "Remote repository address (no password: use a git credential helper)")
      ->required();
  enable->add_option("--timeout", timeout, "Seconds to wait for the remote to answer")->check(CLI::Range(1, 600));
  enable->callback([&] { code = cmd_sync_enable(remote, timeout); });
  auto* disable = sync->add_subcommand("disable", "Switch sync off (the remote address is kept)");
  disable->callback([&] { code = cmd_sync_disable(); });

  auto* pull = app.add_subcommand("sync-pull", "Pull the agent's branch from origin now (one round)");
  pull->add_option("--agent", agent, "Agent identifier")->required();
  pull->add_flag("--force", force, "Run even while failures are backing off");
  pull->callback([&] { code = cmd_sync_pull(agent, force); });

  auto* push = app.add_subcommand("sync-push", "Push the agent's branch to origin now (one round)");
  push->add_option("--agent", agent, "Agent identifier")->required();
  push->add_flag("--force", force, "Run even while failures are backing off");
  push->callback([&] { code = cmd_sync_push(agent, force); });

  auto* async_pull = app.add_subcommand(
      "sync-pull-async",
      "Start a background pull of the agent when sync is on and not backing off; returns at once, always exits 0");
  async_pull->add_option("--agent", agent, "Agent identifier")->required();
  async_pull->callback([&] { code = cmd_sync_pull_async(agent); });

  auto* hook = app.add_subcommand(
      "hook-prompt",
      "Prompt hook: reads the hook JSON on standard input, prints nothing, always exits 0; with sync on, starts "
      "background pulls of the live agents");
  hook->callback([&] { code = cmd_hook_prompt(); });

  auto* migrate = app.add_subcommand("migrate", "Move a store of the old flat layout into agent worktrees now");
  migrate->callback([&] { code = cmd_migrate(); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    error_line(e.what());
    for (const auto* sub : app.get_subcommands()) {
      if (fire_and_forget(sub->get_name())) return kOk;
    }
    std::fputs("Run 'zib --help' for usage.\n", stderr);
    return kUsage;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const dwx::FatalError& e) {
    error_line(e.what());
  } catch (const std::exception& e) {
    error_line(std::string("unexpected error: ") + e.what());
  }
  // A fire-and-forget command keeps its promise even here.
  for (int i = 1; i < argc; ++i) {
    if (fire_and_forget(argv[i])) return kOk;
  }
  return kFailed;
}
