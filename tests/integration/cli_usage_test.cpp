// The zib command line as a person first meets it, run as a child process with a clean environment
// and a fresh home: the version and every command's help, usage errors (one line, exit 2, and
// nothing made), a home that cannot be made, and a machine without git.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "helpers/cli_fixture.h"

namespace dwx {
namespace {

using namespace test_cli;

// Runs zib as a child process and checks its exit status, standard output and standard error. A
// test first shapes the surroundings through the fixture's `home`, `path_env` and `tmp`, then
// calls `zib`, so a changed home or search path has to be set before the call it is meant for. Bad
// usage is expected to exit 2 and a failing command 1, while the hook commands exit 0 even when
// they cannot work. Help and usage errors must also leave `home` uncreated, which is checked once
// after all runs of the test.
TEST_F(Cli, VersionAndHelpForEveryCommandExitZeroOnStdout) {
  auto v = zib({"--version"});
  EXPECT_EQ(v.status.code_or(-1), 0);
  // `regex_match` has to cover the whole output, so the final newline is required and any extra
  // line fails the test.
  EXPECT_TRUE(std::regex_match(v.out, std::regex("zib [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << v.out;

  // The empty entry stands for zib itself and becomes `zib --help`; {"sync", "enable"} becomes
  // `zib sync enable --help`, with "zib sync enable" as the path looked for in the usage line.
  const std::vector<std::vector<std::string>> commands = {{},
                                                          {"worktree"},
                                                          {"commit"},
                                                          {"log"},
                                                          {"status"},
                                                          {"sync"},
                                                          {"sync", "enable"},
                                                          {"sync", "disable"},
                                                          {"sync-pull"},
                                                          {"sync-push"},
                                                          {"sync-pull-async"},
                                                          {"hook-prompt"},
                                                          {"migrate"},
                                                          {"restore"},
                                                          {"agents"},
                                                          {"agent"},
                                                          {"agent", "remove"},
                                                          {"hooks"},
                                                          {"hooks", "install"},
                                                          {"hooks", "uninstall"},
                                                          {"hooks", "status"}};
  for (const auto& words : commands) {
    std::string path = "zib";
    for (const auto& w : words) path += " " + w;
    auto args = words;
    args.push_back("--help");
    auto r = zib(args);
    EXPECT_EQ(r.status.code_or(-1), 0) << path;
    EXPECT_EQ(r.err, "") << path;
    // The space after the path keeps a longer command from passing for a shorter one: "Usage: zib
    // sync " is not found in "Usage: zib sync-pull ".
    EXPECT_NE(r.out.find("Usage: " + path + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Exit status: 0 success, 1 failure, 2 bad usage"), std::string::npos) << path;
  }
  EXPECT_FALSE(fs::exists(home)) << "help must not create the home";
}

TEST_F(Cli, TopLevelHelpNamesEveryCommandAndItsDefaults) {
  auto r = zib({"--help"});
  for (const char* name : {"worktree", "commit", "log", "status", "sync", "sync-pull", "sync-push", "sync-pull-async",
                           "hook-prompt", "migrate", "restore", "agents", "agent", "hooks"}) {
    // The newline and two spaces tie the name to the start of a listing line, and the space after
    // it keeps "agents" from satisfying the search for "agent".
    EXPECT_NE(r.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(r.out.find("background-round"), std::string::npos) << "internal command shown";
  EXPECT_EQ(zib({"sync-pull", "--help"}).out.find("--background"), std::string::npos) << "internal flag shown";
  EXPECT_NE(zib({"log", "--help"}).out.find("=10"), std::string::npos);
  EXPECT_NE(zib({"sync", "enable", "--help"}).out.find("=15"), std::string::npos);
}

TEST_F(Cli, UsageErrorsAreOneLineAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    // 2 for bad usage, but 0 in the two hook rows, whose error line is still checked.
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, 2, "zib: A subcommand is required (see 'zib --help')"},
      {{"bogus"}, 2, "zib: unknown command 'bogus' (see 'zib --help')"},
      {{"sync"}, 2, "zib: A subcommand is required (see 'zib sync --help')"},
      {{"sync", "bogus"}, 2, "zib: unknown command 'bogus' (see 'zib sync --help')"},
      {{"worktree"}, 2, "zib: --agent is required (see 'zib worktree --help')"},
      {{"worktree", "--agent", "a", "extra"}, 2, "zib: The following argument was not expected: extra"},
      {{"commit", "--agent", "a"}, 2, "zib: FILE is required (see 'zib commit --help')"},
      {{"log", "--agent", "a", "-n", "0"}, 2, "zib: --max-count: Value 0 not in range 1 to 100000"},
      {{"sync", "enable"}, 2, "zib: --remote is required (see 'zib sync enable --help')"},
      {{"sync", "enable", "--remote", "x", "--timeout", "0"}, 2, "zib: --timeout: Value 0 not in range"},
      {{"status", "--yaml"}, 2, "zib: The following argument was not expected: --yaml"},
      // The hooks report a broken hook line but never fail the host's prompt.
      {{"hook-prompt", "--bad"}, 0, "zib: The following argument was not expected: --bad"},
      {{"sync-pull-async"}, 0, "zib: --agent is required"},
  };
  for (const auto& c : cases) {
    auto r = zib(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    EXPECT_EQ(r.status.code_or(-1), c.code) << "zib" << shown;
    expect_one_error_line(r, c.line);
  }
  EXPECT_FALSE(fs::exists(home)) << "a usage error must not create the home";
}

TEST_F(Cli, FatalHomeProblemIsOneLine) {
  // A regular file takes the place of the home's parent, so creating the directory below it fails
  // for any user, root included.
  write_file(tmp.path() / "plain-file", "x");
  home = tmp.path() / "plain-file" / "dwx";
  auto r = zib({"status"});
  EXPECT_EQ(r.status.code_or(-1), 1);
  expect_one_error_line(r, "zib: Failed to create DWX_HOME directory: ");
  // The same broken home must not fail the hooks: they exit 0 and print nothing on standard
  // output. Their standard error is left unchecked here.
  for (const std::vector<std::string>& hook :
       {std::vector<std::string>{"hook-prompt"}, std::vector<std::string>{"sync-pull-async", "--agent", "a"}}) {
    auto h = zib(hook, std::string("{}"));
    EXPECT_EQ(h.status.code_or(-1), 0) << hook[0];
    EXPECT_EQ(h.out, "") << hook[0];
  }
}

TEST_F(Cli, WithoutGitCommandsFailAndHooksStaySilent) {
  fs::create_directories(tmp.path() / "no-git");
  path_env = (tmp.path() / "no-git").string();
  auto wt = zib({"worktree", "--agent", "alice"});
  EXPECT_EQ(wt.status.code_or(-1), 1);
  // This has to stop the test, since `back()` on an empty list of lines in the next check would be
  // undefined behaviour.
  ASSERT_FALSE(wt.err.empty());
  // Only the last line is compared, so zib may print other lines before it. The escaped bytes are
  // the UTF-8 form of a dash.
  EXPECT_EQ(lines_of(wt.err).back(), "zib: git unavailable \xE2\x80\x94 tracked-dir not versioned");
  EXPECT_EQ(wt.out, "");

  // No repository is made at r.git, yet the message must blame git that could not be started.
  auto enable = zib({"sync", "enable", "--remote", (tmp.path() / "r.git").string()});
  EXPECT_EQ(enable.status.code_or(-1), 1);
  expect_one_error_line(
      enable, "zib: remote " + (tmp.path() / "r.git").string() + " does not answer: git could not be started");

  auto hook = zib({"hook-prompt"}, std::string("{}"));
  EXPECT_EQ(hook.status.code_or(-1), 0);
  EXPECT_EQ(hook.out + hook.err, "");
}

}  // namespace
}  // namespace dwx
