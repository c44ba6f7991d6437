// The tracked store's error type: messages, diagnostic forms, and the mapping of git outcomes
// with its once-per-process warning.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/tracked.h"

namespace dwx {
namespace {

using Kind = TrackedError::Kind;

// The once-only warning hangs on a process-wide flag, so a check that it prints exactly once
// must be the first to trip it. gtest's "threadsafe" death-test style re-executes this
// program for the body, which therefore starts with every flag unset whatever ran before.
void expect_true_in_fresh_process(const std::function<bool()>& body) {
  // Must come before EXPECT_EXIT, which reads the style when it starts the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The verdict crosses the process boundary as an exit code only: true gives 0, false gives 1. An
  // EXPECT that fails inside body would be recorded in the child and lost, so body has to return
  // false instead. _Exit skips static destructors and atexit handlers, and the empty pattern
  // accepts whatever the child wrote to standard error.
  EXPECT_EXIT(std::_Exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

struct MessageCase {
  const char* name;
  TrackedError error;
  // The message holds the text as it came, line breaks included; the diagnostic holds it quoted
  // and escaped. An inner text of bad "ref" and a newline stays as it is in the first and shows as
  // \" and \n in the second.
  std::string message;
  std::string diagnostic;
};

TEST(TrackedError, MessagesAndDiagnosticForms) {
  const std::vector<MessageCase> cases = {
      {"git unavailable, em dash U+2014", TrackedError::git_unavailable(),
       "git unavailable \xE2\x80\x94 tracked-dir not versioned", "GitUnavailable"},
      {"git failed", TrackedError::git_failed("git timed out"), "git failed: git timed out",
       "GitFailed(\"git timed out\")"},
      {"git text keeps its line break", TrackedError::git_failed("fatal: bad \"ref\"\n"),
       "git failed: fatal: bad \"ref\"\n", "GitFailed(\"fatal: bad \\\"ref\\\"\\n\")"},
      {"invalid id", TrackedError::invalid_id("a/b"), "invalid id: a/b (must match [A-Za-z0-9_-]+)",
       "InvalidId(\"a/b\")"},
      {"empty id: two blanks", TrackedError::invalid_id(""), "invalid id:  (must match [A-Za-z0-9_-]+)",
       "InvalidId(\"\")"},
      {"backslash and tab escaped", TrackedError::invalid_id("a\\b\tc"),
       "invalid id: a\\b\tc (must match [A-Za-z0-9_-]+)", "InvalidId(\"a\\\\b\\tc\")"},
      {"worktree failed", TrackedError::worktree_failed("fatal: '../agents/x' already exists\n"),
       "worktree add failed: fatal: '../agents/x' already exists\n",
       "WorktreeFailed(\"fatal: '../agents/x' already exists\\n\")"},
      {"invalid trigger", TrackedError::invalid_trigger("Boot"),
       "invalid trigger: Boot (must be one of boot|pulse|commune|signoff)", "InvalidTrigger(\"Boot\")"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, as the two checks below don't say which row they ran on.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(TrackedError, IoErrorConvertsImplicitlyAndShowsTheSystemText) {
  const std::error_code ec(ENOENT, std::system_category());
  const TrackedError e = ec;  // implicit: an I/O failure passes on without wrapping
  EXPECT_EQ(e.kind(), Kind::Io);
  EXPECT_EQ(e.io(), ec);
  EXPECT_TRUE(e.message().starts_with("io error: ")) << e.message();
  // Compared with the code's own message, because the system's wording differs between platforms.
  EXPECT_NE(e.message().find(ec.message()), std::string::npos) << e.message();
  EXPECT_TRUE(e.diagnostic().starts_with("Io(")) << e.diagnostic();
  EXPECT_TRUE(e.diagnostic().ends_with(")")) << e.diagnostic();
  EXPECT_NE(e.diagnostic().find(ec.message()), std::string::npos) << e.diagnostic();

  // The same conversion one level down: the lambda returns an unexpected error_code, yet the
  // caller finds a TrackedError of kind Io in error().
  const auto failing = []() -> Tracked<int> {
    return std::unexpected(std::error_code(EACCES, std::system_category()));
  };
  EXPECT_EQ(failing().error().kind(), Kind::Io);
}

TEST(MapGitError, TimeoutNonZeroAndIoMapWithoutWarning) {
  // Has to exist before the first mapping, so that the final check on its text covers every call
  // in this test.
  test::StderrCapture err;
  const TrackedError timeout = map_git_error(GitRunError::timeout());
  EXPECT_EQ(timeout, TrackedError::git_failed("git timed out"));
  EXPECT_EQ(timeout.message(), "git failed: git timed out");

  const TrackedError nonzero = map_git_error(GitRunError::non_zero("fatal: no\n"));
  EXPECT_EQ(nonzero, TrackedError::git_failed("fatal: no\n"));
  EXPECT_TRUE(nonzero.message().ends_with("no\n"));
  EXPECT_EQ(map_git_error(GitRunError::non_zero("")), TrackedError::git_failed(""));
  // Ended by a signal: whatever it had written, the text says what ended it.
  for (const auto& [killed, text] : std::vector<std::pair<GitRunError, std::string>>{
           {GitRunError::killed_by(9), "git killed by signal 9"},
           {GitRunError::killed_by(6, "fatal: partial\n"), "git killed by signal 6"},
           {GitRunError::killed_by(static_cast<int>(0xC00000FDu)), "git killed by signal 0xC00000FD"},
       }) {
    // Small numbers print in decimal. 0xC00000FD doesn't fit a positive 32-bit int, so the cast
    // makes it -1073741571, and the text must show the unsigned hexadecimal form again.
    EXPECT_EQ(map_git_error(killed), TrackedError::git_failed(text));
  }

  const std::error_code ec(EIO, std::system_category());
  EXPECT_EQ(map_git_error(GitRunError::io_error(ec)), TrackedError(ec));
  EXPECT_EQ(err.text(), "");
}

TEST(MapGitError, SpawnFailedWarnsExactlyOnceAcrossConcurrentThreads) {
  expect_true_in_fresh_process([] {
    constexpr int kThreads = 8;
    // Starts as Io, a kind this mapping must not give, so a slot that no thread wrote fails the
    // check at the end. The vector has its full size before the threads start and each writes only
    // its own element, so no lock is needed.
    std::vector<Kind> kinds(kThreads, Kind::Io);
    std::string captured;
    {
      // The inner block ends the capture's lifetime before the fprintf below reports a mismatch.
      test::StderrCapture err;
      // Holds every thread until all eight have arrived, so that their first calls run as close
      // together as possible and compete to print the warning.
      std::latch start(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          kinds[static_cast<std::size_t>(i)] = map_git_error(GitRunError::spawn_failed()).kind();
          // The second call comes after this thread's first has returned: it must stay silent and
          // still give GitUnavailable. In all, sixteen calls share one warning.
          kinds[static_cast<std::size_t>(i)] = map_git_error(GitRunError::spawn_failed()).kind();
        });
      }
      // Joining first makes the captured text complete and the writes to kinds visible to this
      // thread.
      for (auto& t : threads) t.join();
      captured = err.text();
    }
    // Equality with the whole text, not a search: a second copy, a missing line or mixed output
    // from two threads all fail.
    bool ok = captured ==
              "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned (commune/signoff still functional)\n";
    for (Kind k : kinds) ok = ok && k == Kind::GitUnavailable;
    if (!ok) std::fprintf(stderr, "standard error held [%s]\n", captured.c_str());
    return ok;
  });
}

}  // namespace
}  // namespace dwx
