// zib: the command line over the dwx library.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <map>
#include <string>

#include "dwx/error.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/process.h"
#include "dwx/settings.h"
#include "dwx/store_files.h"
#include "commands.h"
#include "docs.h"

namespace {

using namespace dwx::zib;

constexpr const char* kFooter =
    "Exit status: 0 success, 1 failure, 2 bad usage (sync-pull-async and hook-prompt always exit 0).\n"
    "Settings: <home>/settings.json; background pulls log to <home>/logs/sync.log.";

// The deepest command given, e.g. "sync enable", for pointing at the right help.
std::string command_path(CLI::App& app, CLI::App*& deepest) {
  std::string path;
  deepest = &app;
  for (auto subs = app.get_subcommands(); !subs.empty(); subs = deepest->get_subcommands()) {
    deepest = subs.front();
    path += (path.empty() ? "" : " ") + deepest->get_name();
  }
  return path;
}

int run(int argc, char** argv) {
  CLI::App app{"zib: the working memory of coding agents, kept in git.\n"
               "Every agent gets its own git worktree (branch a-<id>) of one bare repository under the\n"
               "home directory (" + std::string(dwx::home_rule_text()) + ").\n"
               "Sync with a remote is off until 'zib sync enable --remote URL'.",
               "zib"};
  app.set_version_flag("--version", std::string("zib ") + DWX_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);
  app.footer(kFooter);

  std::string agent, message, remote;
  std::vector<std::string> files;
  int count = 10;
  bool json = false, force = false;
  int timeout = 15;
  int code = kOk;
  const char* kAgentHelp = "Agent identifier: letters, digits, '_' and '-'";

  auto* worktree = app.add_subcommand("worktree", "Create the agent's worktree if needed and print its path");
  worktree->add_option("--agent", agent, kAgentHelp)->required();
  worktree->callback([&] { code = cmd_worktree(agent); });

  auto* commit = app.add_subcommand("commit", "Commit exactly the named files of the agent's worktree (nothing else "
                                              "that is staged), stamped with the machine, project, branch and head "
                                              "they came from; fails, committing nothing, when the worktree is not on "
                                              "the agent's branch");
  commit->add_option("--agent", agent, kAgentHelp)->required();
  commit->add_option("-m,--message", message, "Commit message (may be empty)");
  commit->add_option("FILE", files, "Files, relative to the agent's worktree")->required();
  commit->callback([&] { code = cmd_commit(agent, message, files); });

  auto* log = app.add_subcommand("log", "Show the agent's recent commits with their stamp lines");
  log->add_option("--agent", agent, kAgentHelp)->required();
  log->add_option("-n,--max-count", count, "How many commits")->check(CLI::Range(1, 100000))->capture_default_str();
  log->callback([&] { code = cmd_log(agent, count); });

  auto* status = app.add_subcommand("status", "Show the home, the agents and the sync state (remote credentials "
                                              "hidden); exits 1 when the settings file cannot be read");
  status->add_flag("--json", json, "Print one JSON object instead of text");
  status->callback([&] { code = cmd_status(json); });

  auto* restore = app.add_subcommand(
      "restore", "Put the agent's kept work (uncommitted work that a pull of an earlier version took out and could not put back, listed by "
                 "'zib status') into its worktree (added again on its branch when the agent was removed); a conflict "
                 "leaves git's markers, a file git cannot merge keeps the worktree's version with the agent's beside it "
                 "as NAME.mine, and uncommitted files in the way are never overwritten");
  restore->add_option("--agent", agent, kAgentHelp)->required();
  restore->callback([&] { code = cmd_restore(agent); });

  auto* sync = app.add_subcommand("sync", "Switch sync with a remote on or off, or set how often it pulls");
  sync->require_subcommand(1);
  auto* enable = sync->add_subcommand(
      "enable", "Check that the remote answers, switch sync on and point the origin of every agent worktree, now and later, at it");
  enable->add_option("--remote", remote, "Remote repository address; no password in it (use a git credential helper)")
      ->required();
  enable->add_option("--timeout", timeout, "Seconds to wait for the remote to answer")
      ->check(CLI::Range(1, 600))
      ->capture_default_str();
  enable->callback([&] { code = cmd_sync_enable(remote, timeout); });
  auto* disable = sync->add_subcommand("disable", "Switch sync off (the remote address is kept)");
  disable->callback([&] { code = cmd_sync_disable(); });
  int seconds = 0;
  auto* interval = sync->add_subcommand(
      "interval", "Set the least time between two background pulls of one agent (default 30 s; 0 pulls on every "
                  "prompt); a foreground 'zib sync-pull' ignores it");
  interval->add_option("SECONDS", seconds, "Seconds")->required()->check(CLI::Range(0, static_cast<int>(dwx::kMaxPullInterval)));
  interval->callback([&] { code = cmd_sync_interval(seconds); });

  auto* pull = app.add_subcommand("sync-pull", "Pull the agent's branch from origin now, one round, never touching its uncommitted files; fails while sync is off or backing off (see --force), or when origin changed files that hold uncommitted work here");
  pull->add_option("--agent", agent, kAgentHelp)->required();
  pull->add_flag("--force", force, "Run even while failures are backing off");
  pull->callback([&] { code = cmd_sync_pull(agent, force); });

  // What the hooks start: a round with no one to answer (git never asks), writing to the shared
  // log (lines start with the time), backing off from failing fetches.
  std::optional<std::string> round_agent;
  auto* round = app.add_subcommand("background-round")->group("");
  round->add_option("--agent", round_agent, kAgentHelp);
  round->callback([&] { code = cmd_background_round(round_agent); });

  auto* push = app.add_subcommand("sync-push", "Push the agent's branch to origin now, one round; fails while sync is off or backing off (see --force)");
  push->add_option("--agent", agent, kAgentHelp)->required();
  push->add_flag("--force", force, "Run even while failures are backing off");
  push->callback([&] { code = cmd_sync_push(agent, force); });

  auto* async_pull = app.add_subcommand(
      "sync-pull-async",
      "Hook: when sync is on and not backing off, start a background pull of the agent (output to the sync "
      "log) unless it was pulled within the pull interval; returns at once, prints nothing on standard output, "
      "always exits 0");
  async_pull->add_option("--agent", agent, kAgentHelp)->required();
  async_pull->callback([&] { code = cmd_sync_pull_async(agent); });

  auto* hook = app.add_subcommand(
      "hook-prompt",
      "Prompt hook: drains the hook JSON from standard input (up to 1 MiB, 2 s), prints nothing on standard "
      "output, always exits 0; when sync is on and not backing off, starts one background round that pulls the "
      "agents in ~/.claude/LIVE_AGENT_IDS.json not pulled within the pull interval (or marks one more round "
      "wanted while a round runs)");
  hook->callback([&] { code = cmd_hook_prompt(); });

  auto* agents = app.add_subcommand(
      "agents", "List the agents: branch, last commit, commits ahead of and behind origin's last fetched copy (sync "
                "on; no network), uncommitted work, kept work and the files that hold it behind origin");
  agents->add_flag("--json", json, "Print one JSON object instead of text");
  agents->callback([&] { code = cmd_agents(json); });

  bool delete_branch = false;
  auto* agent_cmd = app.add_subcommand("agent", "Retire an agent");
  agent_cmd->require_subcommand(1);
  auto* remove = agent_cmd->add_subcommand(
      "remove", "Remove the agent's worktree and git's record of it; its branch stays (unless --delete-branch), and "
                "origin's branch is never touched. Refuses, unless --force, while the worktree holds files its head "
                "lacks (changed, staged, untracked or ignored) or cannot be opened, or the agent has kept work, "
                "commits origin's copy lacks (sync on), or is listed as live");
  remove->add_option("--agent", agent, kAgentHelp)->required();
  remove->add_flag("--delete-branch", delete_branch, "Delete the agent's branch too (refused, unless --force, while it holds commits no remote copy has)");
  remove->add_flag("--force", force, "Remove despite uncommitted or ignored files, kept work, unpushed commits, the agent being live, or a "
                    "worktree git cannot open");
  remove->callback([&] { code = cmd_agent_remove(agent, delete_branch, force); });

  std::string scope_word = "user";
  const std::map<std::string, dwx::HookScope> kScopes{{"user", dwx::HookScope::User},
                                                      {"project", dwx::HookScope::Project}};
  auto* hooks = app.add_subcommand("hooks", "Register zib as the host agent's prompt hook, or remove it");
  hooks->require_subcommand(1);
  const char* kScopeHelp = "user: ~/.claude/settings.json; project: ./.claude/settings.json";
  auto* install = hooks->add_subcommand(
      "install", "Add '<zib> hook-prompt' as the host's prompt hook (UserPromptSubmit), replacing an older entry of "
                 "zib and keeping every other setting and hook");
  install->add_option("--scope", scope_word, kScopeHelp)->check(CLI::IsMember({"user", "project"}))->capture_default_str();
  install->callback([&] { code = cmd_hooks_install(kScopes.at(scope_word)); });
  auto* uninstall = hooks->add_subcommand("uninstall", "Remove zib's prompt hook, and what that leaves empty");
  uninstall->add_option("--scope", scope_word, kScopeHelp)->check(CLI::IsMember({"user", "project"}))->capture_default_str();
  uninstall->callback([&] { code = cmd_hooks_uninstall(kScopes.at(scope_word)); });
  auto* hook_status = hooks->add_subcommand("status", "Say for each scope whether the hook is installed and which zib it runs");
  hook_status->callback([&] { code = cmd_hooks_status(); });

  auto* migrate = app.add_subcommand(
      "migrate", "Move a store of the old flat layout into agent worktrees now (progress on a terminal)");
  migrate->callback([&] { code = cmd_migrate(); });

  // What the build runs to make the manual page and the completions from this very definition.
  std::string doc_kind;
  std::string doc_output;
  auto* docs = app.add_subcommand("generate-docs")->group("");
  docs->add_option("KIND", doc_kind)->required()->check(CLI::IsMember({"man", "bash", "zsh", "fish"}));
  docs->add_option("--output", doc_output)->required();
  docs->callback([&] {
    const std::string text = doc_kind == "man" ? manual_page(app, DWX_VERSION) : completion_script(app, doc_kind);
    if (auto written = dwx::write_atomic(dwx::path_from_text(doc_output), text); !written) {
      error_line("cannot write " + doc_output + ": " + dwx::io_error_text(written.error()));
      code = kFailed;
    }
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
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
