// The fixtures of the no-op test program, and its two zib scenarios run against small zib
// stand-ins that each break one rule: every scenario must fail with its own message.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "helpers/sync_fixtures.h"
#include "dwx/paths.h"
#include "dwx/platform/temp_dir.h"
#include "sync_noop_fixtures.h"

namespace dwx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the helpers the no-op tests share, then drives two scenario functions with shell scripts
// posing as zib. check_scenario writes each script with fake_zib and hands its path to the
// scenario inside failures_of, which catches the GoogleTest failures and returns their messages
// for comparison with the table. The scripts learn where the state lives from the DWX_HOME they
// are given, so a script can leave files there for the scenario to find. Several tests change this
// process's own environment for a scope, so they must not run side by side as threads of one
// process.
std::optional<std::string> raw_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(StderrMentionsSync, Markers) {
  struct Case {
    std::string text;
    bool expected;
  };
  // Matching is by plain substring: in "git-push git  fetch" the hyphen and the doubled space each
  // break a marker, and "sync pull" lacks the hyphen of "sync-pull".
  const Case cases[] = {
      {"", false},
      {"all quiet\n", false},
      {"zib sync-pull-async: started", true},  // "sync-pull" inside a longer word
      {"Rebase REBASE reBase", false},         // case-sensitive
      {"rebase", true},
      {"git pushed", true},  // "git push" at the start of a longer word
      {"git-push git  fetch", false},
      {"fetch origin", true},
      {"push origin main", true},
      {"git fetch --all", true},
      {"error: remote-404", true},
      {"state FAILING", true},
      {"state failing", false},
      {"sync pull", false},
      {"\xEF\xBF\xBD"
       "rebase",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(stderr_mentions_sync(c.text), c.expected) << "text: " << c.text;
  EXPECT_EQ(SYNC_MARKERS.size(), 8u);
  for (auto marker : SYNC_MARKERS) EXPECT_TRUE(stderr_mentions_sync(marker)) << marker;
}

// The environment a program sees when started through zib_cmd.
std::map<std::string, std::string> child_env(const platform::Command& cmd) {
  auto ran = platform::run(cmd, 20s);
  // Throws because GoogleTest's ASSERT macros return without a value and so cannot be used in a
  // function that returns a map.
  if (!ran) throw std::runtime_error("cannot run env: " + ran.error().error.message());
  std::map<std::string, std::string> vars;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c".
    // A line without one, such as the rest of a multi-line value, is dropped.
    const auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

TEST(ZibCmd, ChildEnvironment) {
  // The parent holds a DWX_TRACE to be removed, a variable to be passed on and a DWX_HOME to be
  // replaced. Without them the checks below could pass with zib_cmd doing nothing about these
  // names.
  ScopedEnv trace("DWX_TRACE", "1");
  ScopedEnv passing("DWX_FIXTURE_PASS", "through unchanged");
  ScopedEnv dwx_home("DWX_HOME", "/parent/home");
  platform::TempDir t;
  struct Case {
    fs::path home;
    std::string dwx_home;
  };
  // The expected DWX_HOME is the home joined with ".dwx" by one slash: a trailing slash is not
  // doubled, and backslashes are ordinary characters on POSIX, so "C:\T\x" gains "/.dwx".
  const Case cases[] = {
      {t.path(), (t.path() / ".dwx").string()},
      {fs::path("C:\\T\\x"), "C:\\T\\x/.dwx"},
      {fs::path("/with space/"), "/with space/.dwx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.string());
    const auto cmd = zib_cmd(c.home, "/usr/bin/env");
    EXPECT_TRUE(cmd.args.empty());
    EXPECT_FALSE(cmd.cwd.has_value());
    const auto vars = child_env(cmd);
    EXPECT_EQ(vars.count("DWX_TRACE"), 0u) << "DWX_TRACE leaked into the child";
    // HOME keeps the exact text of the path, trailing slash included. A variable absent from the
    // child makes at() throw, which fails the test too.
    EXPECT_EQ(vars.at("HOME"), c.home.string());
    EXPECT_EQ(vars.at("USERPROFILE"), c.home.string());
    EXPECT_EQ(vars.at("DWX_HOME"), c.dwx_home);
    EXPECT_EQ(vars.at("DWX_FIXTURE_PASS"), "through unchanged");
    EXPECT_EQ(vars.at("PATH"), raw_env("PATH").value_or(""));
  }
  EXPECT_EQ(raw_env("DWX_TRACE"), "1") << "the test process's own environment must not change";
}

TEST(ZibCmd, ChildRunsInOurDirectoryWithStdinClosed) {
  platform::TempDir t;
  // The temporary directory is given only as the home, so seeing the test's own directory here
  // shows that the home does not become the working directory.
  auto pwd = platform::run(zib_cmd(t.path(), "/usr/bin/pwd"), 20s);
  ASSERT_TRUE(pwd);
  EXPECT_EQ(pwd->out, fs::current_path().string() + "\n");
  // With no file arguments cat ends only at end of input, so a stdin left open would keep it
  // running into the 20 s limit.
  auto cat = platform::run(zib_cmd(t.path(), "/bin/cat"), 20s);
  ASSERT_TRUE(cat);
  EXPECT_FALSE(cat->timed_out) << "a child reading stdin never saw its end";
}

TEST(WriteHostSettings, ExactBytes) {
  platform::TempDir t;
  write_host_settings(t.path(), "C:\\a\\b\\zib.exe");
  EXPECT_EQ(read_file(t.path() / ".claude" / "settings.json"),
            R"({"env":{"ZIB":"C:/a/b/zib.exe","LIVE":"C:/a/b/zib.exe live"},"hooks":{}})");
  const std::string ids = read_file(t.path() / ".claude" / "LIVE_AGENT_IDS.json");
  EXPECT_EQ(ids, R"({"ids":[],"last_used":""})");
  // 25 bytes is the JSON text alone, with no line feed after it.
  EXPECT_EQ(ids.size(), 25u);

  // Written again over longer files: truncated, and the default names the built zib.
  write_file(t.path() / ".claude" / "LIVE_AGENT_IDS.json", std::string(100, 'x'));
  // Without truncation, 75 of the 100 x bytes would still follow the 25 new ones.
  write_host_settings(t.path());
  EXPECT_EQ(
      read_file(t.path() / ".claude" / "settings.json"),
      std::string("{\"env\":{\"ZIB\":\"") + ZIB_EXE_PATH + "\",\"LIVE\":\"" + ZIB_EXE_PATH + " live\"},\"hooks\":{}}");
  EXPECT_EQ(read_file(t.path() / ".claude" / "LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
}

TEST(WriteHostSettings, FailsWhenTheDirectoryCannotBeMade) {
  platform::TempDir t;
  // A regular file stands where the parent directory should be, so ".claude" cannot be created
  // beneath it.
  write_file(t.path() / "file", "x");
  EXPECT_ANY_THROW(write_host_settings(t.path() / "file"));
}

TEST(HomeEnvGuard, PutsThePreviousValueBack) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // A previous value comes back exactly, and an empty one stays distinct from an unset one. The
  // exception is a value that is not valid UTF-8: after the guard the variable is unset.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"set", std::string("/previous/home"), std::string("/previous/home")},
      {"empty", std::string(""), std::string("")},
      {"not Unicode", std::string("/bad\xFF"), std::nullopt},
  };
  // The loop changes DWX_HOME with bare setenv and unsetenv, so this outer scope is what restores
  // the caller's value when the test ends.
  ScopedEnv keep("DWX_HOME", std::nullopt);
  platform::TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      ASSERT_EQ(::setenv("DWX_HOME", c.before->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("DWX_HOME"), 0);
    }
    {
      // The guard must be destroyed at the end of this block, before the check of what it put
      // back.
      HomeEnvGuard guard(t.path() / "guarded");
      EXPECT_EQ(raw_env("DWX_HOME"), (t.path() / "guarded").string());
      EXPECT_EQ(home_dir(), t.path() / "guarded");
    }
    EXPECT_EQ(raw_env("DWX_HOME"), c.after);
  }
}

TEST(GitFixtures, GitAvailableIsFalseWithoutGitOnPath) {
  StderrCapture err;
  // Starts as true so that the test passes only if git_available really returned false.
  bool available = true;
  {
    ScopedEnv no_path("PATH", "");
    available = git_available();
  }
  EXPECT_FALSE(available);
  EXPECT_EQ(err.text(), "");
}

TEST(GitFixtures, GitInDirFailsWhenGitCannotStart) {
  platform::TempDir t;
  ScopedEnv no_path("PATH", "");
  try {
    git_in_dir(t.path(), {"status"});
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    // Only the prefix is compared, since the system's error text follows it.
    EXPECT_TRUE(std::string_view(e.what()).starts_with("git spawn failed: ")) << e.what();
  }
}

TEST(GitFixtures, ListRemotes) {
  if (!git_available()) GTEST_SKIP() << "git not on PATH";
  platform::TempDir t;
  EXPECT_EQ(list_remotes(t.path()), "") << "not a repository: git fails, the listing is empty";
  git_ok(t.path(), {"init", "-q"});
  EXPECT_EQ(list_remotes(t.path()), "");
  // Adding a remote only writes to the repository's configuration; the address is never contacted.
  git_ok(t.path(), {"remote", "add", "origin", "https://example.invalid/r.git"});
  EXPECT_EQ(list_remotes(t.path()), "origin");
  git_ok(t.path(), {"remote", "add", "backup", "https://example.invalid/b.git"});
  // Names come in git's sorted order, not in the order they were added, and without a final line
  // feed.
  EXPECT_EQ(list_remotes(t.path()), "backup\norigin");
}

// ---- The scenarios against zib stand-ins ----------------------------------------------

// A zib stand-in: a shell script in the test's directory.
std::string fake_zib(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  write_file(p, "#!/bin/sh\n" + body + "\n");
  // The script is started by its path like a real program, which needs the execute bit as well as
  // the "#!" line.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return p.string();
}

// The messages of every failure the scenario reported (its assertions do not reach the
// enclosing test).
std::vector<std::string> failures_of(const std::function<void()>& scenario) {
  testing::TestPartResultArray results;
  {
    // While this object lives, failures on this thread go to the array instead of the running
    // test. It must be gone before the caller makes its own assertions, or those would be
    // swallowed as well.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    scenario();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.emplace_back(results.GetTestPartResult(i).message());
  return messages;
}

struct ScenarioCase {
  // Also the script's file name in the temporary directory, so it must not contain a slash.
  const char* name;
  std::string script;
  std::string expected_failure;  // empty: the scenario passes
};

void check_scenario(void (*scenario)(const std::string&), const std::vector<ScenarioCase>& cases) {
  platform::TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zib = fake_zib(t.path(), c.name, c.script);
    const auto failures = failures_of([&] { scenario(zib); });
    if (c.expected_failure.empty()) {
      // The streamed part is evaluated only when the check fails, so front() is never called on an
      // empty vector.
      EXPECT_TRUE(failures.empty()) << failures.front();
    } else {
      // Must be fatal: the next check reads failures[0]. It also ends the loop, leaving the
      // remaining cases unrun.
      ASSERT_EQ(failures.size(), 1u) << "the scenario must stop at its first failure";
      EXPECT_NE(failures[0].find(c.expected_failure), std::string::npos)
          << "expected: " << c.expected_failure << "\nactual: " << failures[0];
    }
  }
}

TEST(AsyncPullScenario, FailsWithItsMessageForEachBrokenRule) {
  // The stand-ins that pass also check the arguments they were given.
  const std::string args_ok = "[ \"$*\" = \"sync-pull-async --agent vosky\" ] || exit 9\n";
  // The opening quote is closed by each script that uses this text, so that a subdirectory can be
  // appended inside the quotes.
  const std::string worktree = "\"$DWX_HOME/psyches/tracked/agents/vosky/.git";
  // Words on stdout and a bare ".git" directory are allowed; the same words on stderr or a
  // "rebase-merge" inside it are not. Wrong arguments exit with 9, which would fail a case
  // expected to pass. The quoted stderr is untrimmed: echo leaves a line feed at its end, printf
  // does not.
  check_scenario(async_pull_scenario,
                 {
                     {"silent", args_ok + "exit 0", ""},
                     {"output-ignored", args_ok + "echo 'rebase git push sync-pull'", ""},
                     {"capital-Rebase", args_ok + "echo 'Rebase skipped' >&2", ""},
                     {"worktree-without-rebase", args_ok + "mkdir -p " + worktree + "\"", ""},
                     {"exits-1", "exit 1", "sync-pull-async must always exit 0 (D-14 fire-and-forget)"},
                     {"killed", "kill -KILL $$", "sync-pull-async must always exit 0 (D-14 fire-and-forget)"},
                     {"says-rebase", "echo 'rebase in progress' >&2",
                      "no-op sync-pull-async must fire NO sync subprocess; got stderr: rebase in progress\n"},
                     {"names-itself", "printf 'zib sync-pull-async: queued' >&2",
                      "no-op sync-pull-async must fire NO sync subprocess; got stderr: zib sync-pull-async: queued"},
                     {"leaves-rebase", "mkdir -p " + worktree + "/rebase-merge\"",
                      "no rebase state expected after a no-op async pull"},
                 });
}

TEST(HookPromptScenario, FailsWithItsMessageForEachBrokenRule) {
  // Exits with 9 for wrong arguments and 8 for wrong input. The shell's $(cat) strips trailing
  // line feeds, so one after the JSON would go unnoticed.
  const std::string input_ok =
      "[ \"$*\" = hook-prompt ] || exit 9\n"
      "[ \"$(cat)\" = '{\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"hello\",\"cwd\":\".\"}' ] || exit 8\n";
  // Writes the given JSON as the "sync" value, for example {"sync":{"consecutive_failures":1}}. It
  // sits inside single quotes in the script, so it must not contain one.
  const auto settings = [](const std::string& sync) {
    return "mkdir -p \"$DWX_HOME\" && printf '%s' '{\"sync\":" + sync + "}' > \"$DWX_HOME/settings.json\"";
  };
  // A failure time alone is tolerated, while a failure count or a reason is not. The recorded
  // "remote-404" stands only in the settings file, so that case reaches the check of the reason
  // rather than that of stderr.
  check_scenario(
      hook_prompt_scenario,
      {
          {"silent", input_ok + "exit 0", ""},
          {"output-ignored", input_ok + "echo FAILING remote-404", ""},
          {"only-a-failure-instant", input_ok + settings(R"({"last_failure_ts":"2024-05-01T10:00:00Z"})"), ""},
          {"exits-1", "exit 1", "hook-prompt must exit 0 on the no-op path"},
          {"says-rebase", "echo 'rebase in progress' >&2",
           "no-op hook-prompt must fire NO sync subprocess; got stderr: rebase in progress\n"},
          {"records-a-failure", settings(R"({"consecutive_failures":1})"),
           "hook-prompt no-op must not record any sync failure"},
          {"records-a-reason", settings(R"({"last_failure_reason":"remote-404"})"),
           "no sync failure reason expected on no-op hook-prompt"},
      });
}

TEST(Scenarios, ZibThatCannotStartFailsWithTheStartError) {
  struct Case {
    void (*scenario)(const std::string&);
    const char* expected;
  };
  for (auto [scenario, expected] : {Case{async_pull_scenario, "failed to run zib sync-pull-async: "},
                                    Case{hook_prompt_scenario, "failed to run zib hook-prompt: "}}) {
    try {
      // Called directly, not through failures_of, because a zib that cannot start is reported by
      // an exception and not by an assertion.
      scenario("/nonexistent/zib");
      ADD_FAILURE() << "no failure for " << expected;
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with(expected)) << e.what();
    }
  }
}

TEST(Scenarios, RealZibPassesBoth) {
  // Comparing with an empty list, rather than asking whether it is empty, prints the caught
  // messages when the built zib breaks a rule.
  EXPECT_EQ(failures_of([] { async_pull_scenario(ZIB_EXE_PATH); }), std::vector<std::string>{});
  EXPECT_EQ(failures_of([] { hook_prompt_scenario(ZIB_EXE_PATH); }), std::vector<std::string>{});
}

}  // namespace
}  // namespace dwx::test
