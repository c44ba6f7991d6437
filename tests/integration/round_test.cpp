// The rounds the hooks start in the background: nobody is there to answer, so git must never
// ask for anything (a prompt would hang or open a dialog on the user's screen), and a fetch that
// keeps failing must back off instead of being repeated on every prompt. Real zib processes,
// real git, a real web server (lighttpd with git http-backend) that asks for credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/env.h"
#include "dwx/platform/process.h"
#include "dwx/text.h"
#include "helpers/git_test_tools.h"
#include "helpers/real_servers.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// Each test runs zib as a child process on a throwaway user directory, home and project, and
// judges a round by its output, by the status JSON and by the file in which a fake password
// program notes its questions. SetUp writes that program and the git configuration naming it,
// which env() then hands to each zib run. A test enables sync against a bare repository, makes
// worktrees, then meets a remote that wants credentials or has been moved away. The runs share
// nothing but what lies on disk, so the order of steps within a test matters.
class BackgroundRounds : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  std::unique_ptr<platform::TempDir> tmp = test::temp_dir_without_404("dwx-background-");
  fs::path user = tmp->path() / "user";
  fs::path home = tmp->path() / "dwx";
  fs::path project = tmp->path() / "project";
  fs::path askpass = tmp->path() / "askpass.sh";
  // Created by the first question, so a missing file means that nothing was asked.
  fs::path asked = tmp->path() / "asked";
  fs::path global_config = tmp->path() / "gitconfig";

  void SetUp() override {
    fs::create_directories(user);
    fs::create_directories(project);
    // Answers like a password dialog would, and notes each question.
    write_file(askpass, "#!/bin/sh\necho \"$*\" >> " + test::sh_quote(asked.string()) +
                            "\ncase \"$1\" in Username*) echo dwx ;; *) echo right-secret ;; esac\n");
    // git executes the askpass file as a program; without this bit no question could be noted and
    // the checks for silence would prove nothing.
    fs::permissions(askpass, fs::perms::owner_all);
    // The user's own git configuration names the same program: git runs it even when no
    // variable does.
    write_file(global_config, "[core]\n\taskPass = " + askpass.string() + "\n");
    git(project, {"init", "-q", "-b", "main"});
    // The identity is given on the command line, so the commit works for a user who has configured
    // none.
    git(project, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m", "p"});
  }

  // Covers the ways git finds an askpass program: both variables and, through global_config,
  // core.askPass. A round that only dropped the variables would still ask through the
  // configuration.
  std::vector<platform::EnvChange> env() const {
    return test::clean_zib_environment(user, home,
                                       {{"GIT_CONFIG_GLOBAL", global_config.string()},
                                        {"GIT_CONFIG_NOSYSTEM", "1"},
                                        {"GIT_ASKPASS", askpass.string()},
                                        {"SSH_ASKPASS", askpass.string()}});
  }

  // Leaves the exit status to the caller, as some tests want a failing round; steps that have to
  // work go through zib_ok.
  platform::Captured zib(const std::vector<std::string>& args) const {
    auto ran = test::run_zib(args, env(), project);
    EXPECT_FALSE(ran.timed_out) << "zib did not finish";
    return ran;
  }

  // Throws because an ASSERT in a helper would only leave the helper, while an exception ends the
  // test itself.
  void zib_ok(const std::vector<std::string>& args) const {
    auto r = zib(args);
    if (!r.status.success()) throw std::runtime_error(args[0] + " failed: " + r.err + r.out);
  }

  // Does not pass env(), so these preparing steps are not pointed at the fake askpass.
  void git(const fs::path& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    (void)test::run_program_ok(test::real_git_path().string(), full);
  }

  std::string questions() const { return fs::exists(asked) ? read_file(asked) : std::string(); }

  // Starts a new process on each call and so reports what is recorded at that moment; output that
  // is no JSON throws and ends the test.
  json status() const { return json::parse(zib({"status", "--json"}).out); }

  // The agent's worktree has to exist already, and the file name given to zib is relative to it.
  void commit(const std::string& agent, const std::string& file) {
    write_file(home / "psyches" / "tracked" / "agents" / agent / file, file + "\n");
    zib_ok({"commit", "--agent", agent, "-m", "add " + file, file});
  }
};

TEST_F(BackgroundRounds, BackgroundRoundNeverAsksWhereTheForegroundMay) {
  const fs::path served = tmp->path() / "served";
  git(tmp->path(), {"init", "-q", "--bare", "-b", "main", (served / "memory.git").string()});
  test::LighttpdGitServer http(served, tmp->path() / "http");
  zib_ok({"sync", "enable", "--remote", http.auth_url("memory.git")});
  ASSERT_NE(questions(), "") << "the foreground check of the remote did not use the user's askpass";
  zib_ok({"worktree", "--agent", "alice"});
  commit("alice", "notes.md");
  // The steps so far have asked already; removing the notes leaves only the next round's questions
  // to be seen.
  fs::remove(asked);

  const auto background = zib({"background-round", "--agent", "alice"});
  EXPECT_EQ(questions(), "") << "a background round asked: " << background.out << background.err;
  // git says this when it needs credentials and may not prompt. It shows that the round did get as
  // far as the server; one that never tried would leave no questions either.
  EXPECT_NE((background.out + background.err).find("terminal prompts disabled"), std::string::npos)
      << background.out << background.err;

  const auto foreground = zib({"sync-pull", "--agent", "alice"});
  EXPECT_EQ(foreground.status.code_or(-1), 0) << foreground.err;
  EXPECT_NE(questions(), "") << "a foreground round must keep the user's askpass";
}

TEST_F(BackgroundRounds, FailingBackgroundFetchBacksOffInsteadOfRepeatingOnEveryPrompt) {
  const fs::path remote = tmp->path() / "remote.git";
  git(tmp->path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
  zib_ok({"sync", "enable", "--remote", remote.string()});
  zib_ok({"worktree", "--agent", "alice"});
  commit("alice", "notes.md");
  // Moved rather than deleted, so that the same repository can come back at the end. The commit
  // above was made while the remote was still there.
  fs::rename(remote, tmp->path() / "away.git");

  const auto failed = zib({"background-round", "--agent", "alice"});
  EXPECT_NE(failed.out.find("does not appear to be a git repository"), std::string::npos) << failed.out << failed.err;
  // A copy of the record as it is now, which has to be read again after a later round.
  json fetch = status()["background_fetch"];
  EXPECT_EQ(fetch["consecutive_failures"], 1) << fetch.dump();
  EXPECT_EQ(fetch["backing_off"], true);
  EXPECT_NE(fetch["last_failure_reason"].get<std::string>().find("does not appear to be a git repository"),
            std::string::npos);
  EXPECT_EQ(status()["sync"]["consecutive_failures"], 0) << "a fetch is no sync failure";

  // The next prompts try nothing while the back-off runs.
  const auto again = zib({"background-round", "--agent", "alice"});
  // The searched text stops before the retry instant, which differs from run to run.
  EXPECT_NE(again.out.find("pull not tried: background fetches back off after 1 failure(s) until "), std::string::npos)
      << again.out << again.err;
  // A second attempt would have failed too and made this 2.
  EXPECT_EQ(status()["background_fetch"]["consecutive_failures"], 1) << "a round ran during the back-off";
  const auto hook = zib({"hook-prompt"});
  EXPECT_EQ(hook.status.code_or(-1), 0);
  // Rests on the log not existing yet: an earlier step that wrote it would make this fail without
  // any pull by the hook.
  EXPECT_FALSE(fs::exists(home / "logs" / "sync.log")) << "the hook started a pull during the back-off";

  // Once the remote is back and the retry instant has passed, a round clears the record.
  fs::rename(tmp->path() / "away.git", remote);
  json settings = json::parse(read_file(home / "settings.json"));
  // Moves the retry instant into the past instead of waiting for it. Writing through operator[]
  // adds a missing key silently, so a wrong key name would show only as a round that still backs
  // off.
  settings["zib"]["background_fetch"]["next_retry_after_ts"] = "2000-01-01T00:00:00Z";
  write_file(home / "settings.json", settings.dump(2));
  const auto cleared = zib({"background-round", "--agent", "alice"});
  EXPECT_NE(cleared.out.find("pull of agent alice done"), std::string::npos) << cleared.out << cleared.err;
  fetch = status()["background_fetch"];
  EXPECT_EQ(fetch["consecutive_failures"], 0) << fetch.dump();
  EXPECT_TRUE(fetch["last_failure_reason"].is_null());
  // The newline is part of the search, so nothing may follow "ok" on that line.
  EXPECT_NE(zib({"status"}).out.find("background fetches:   ok\n"), std::string::npos);
}

// A round of many live agents reaches a failing remote once: one failure counted, one line.
TEST_F(BackgroundRounds, FailingRoundOfManyAgentsCountsOneFailure) {
  const fs::path remote = tmp->path() / "remote.git";
  git(tmp->path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
  zib_ok({"sync", "enable", "--remote", remote.string()});
  for (const std::string id : {"ann", "bob", "cid"}) zib_ok({"worktree", "--agent", id});
  // Lists the same three agents that have worktrees; the round below is started without --agent.
  write_file(user / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["ann","bob","cid"]})");
  fs::rename(remote, tmp->path() / "away.git");

  const auto failed = zib({"background-round"});
  EXPECT_EQ(failed.status.code_or(-1), 0);
  std::size_t lines = 0;
  // Adds 0 or 1 for each line. A separate failing fetch for each of the three agents would give 3
  // here and in the recorded count.
  for (const auto& line : test::lines_of(failed.out))
    lines += line.find("background fetch failed") != std::string::npos;
  EXPECT_EQ(lines, 1u) << failed.out << failed.err;
  EXPECT_EQ(status()["background_fetch"]["consecutive_failures"], 1) << failed.out;
  EXPECT_EQ(status()["sync"]["consecutive_failures"], 0) << "a fetch is no sync failure";
}

}  // namespace
}  // namespace dwx
