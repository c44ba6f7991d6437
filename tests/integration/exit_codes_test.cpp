// What zib's exit codes and words promise: bad usage is 2 (the hooks always 0), a message is
// git's own words and never a stored reason's kind, and a pull says when its agent went away.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "helpers/cli_fixture.h"
#include "helpers/race_git.h"

namespace dwx::test_cli {
namespace {

TEST_F(Cli, InvalidAgentIdIsBadUsageExceptInTheHooks) {
  struct Row {
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Row> rows = {
      {{"worktree", "--agent", "a/b"}, 2},
      {{"commit", "--agent", "a/b", "-m", "m", "f.md"}, 2},
      {{"log", "--agent", "a/b"}, 2},
      {{"restore", "--agent", "a/b"}, 2},
      {{"sync-pull", "--agent", "a/b"}, 2},
      {{"sync-push", "--agent", "a/b"}, 2},
      {{"agent", "remove", "--agent", "a/b"}, 2},
      {{"sync-pull-async", "--agent", "a/b"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front());
    auto r = zib(row.args);
    EXPECT_EQ(r.status.code_or(-1), row.code) << r.err;
    if (row.code == 2) expect_one_error_line(r, "zib: invalid id: a/b");
  }
}

// The reason a failure is stored with ("nonzero: …", "timeout") is the record's; a person reads
// what git said.
TEST_F(Cli, FailureMessagesCarryNoStoredKindWords) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "f.md", "v1\n");
  fs::rename(remote, tmp.path() / "moved.git");
  auto pushed = zib({"sync-push", "--agent", "alice"});
  EXPECT_EQ(pushed.status.code_or(-1), 1);
  expect_one_error_line(pushed, "zib: push of agent alice failed: fatal: '" + remote.string() + "'");
  const std::string status = zib({"status"}).out;
  EXPECT_NE(status.find("last failure reason:  fatal: '" + remote.string()), std::string::npos) << status;
  EXPECT_EQ(status_json()["sync"]["last_failure_reason"].get<std::string>().rfind("nonzero: fatal: ", 0), 0u)
      << "the stored record keeps its form";
}

// The agent is removed while its pull waits for the fetch: the pull has nothing to pull into,
// and says so with exit 1, neither "another sync is running" nor "done".
TEST_F(Cli, FakeGitHoldsTheFetchWhileTheAgentIsRemoved) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "gone"}).status.code_or(-1), 0);
  commit_file("gone", "f.md", "v1\n");
  commit_on_remote(remote, "gone", "g.md");
  test::DelayingGit gate(tmp.path());
  path_env = platform::get_env("PATH").value_or(path_env);  // the gate comes first
  const fs::path marker = tmp.path() / "fetching";
  gate.add_rule("* fetch origin a-gone *", test::DelayingGit::Action::sleep(3).mark(marker).once());
  auto pull = std::async(std::launch::async, [&] { return zib({"sync-pull", "--agent", "gone"}); });
  ASSERT_TRUE(test::DelayingGit::wait_reached(marker, 30s));
  auto removed = zib({"agent", "remove", "--agent", "gone", "--force"});
  ASSERT_EQ(removed.status.code_or(-1), 0) << removed.err;
  auto r = pull.get();
  EXPECT_EQ(r.status.code_or(-1), 1) << r.out << r.err;
  expect_one_error_line(r, "zib: pull of agent gone not tried: its worktree was removed while the pull ran");
  EXPECT_FALSE(fs::exists(worktree("gone"))) << "the pull brought the worktree back";
}

}  // namespace
}  // namespace dwx::test_cli
