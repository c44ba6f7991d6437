// The store's locks: which holdings exclude which, and locks that a thread already holds being
// granted again to that thread without waiting (a nested store operation must never wait on
// its own caller), while other threads still wait for the outermost release.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "helpers/sync_fixtures.h"
#include "dwx/locks.h"
#include "dwx/platform/file_lock.h"
#include "dwx/platform/temp_dir.h"

namespace dwx {
namespace {

using platform::FileLock;
using namespace std::chrono_literals;

TEST(FileLockModes, SharedHoldersExcludeOnlyExclusiveOnes) {
  struct Case {
    FileLock::Mode held, asked;
    bool granted;
  };
  const Case cases[] = {
      {FileLock::Mode::Shared, FileLock::Mode::Shared, true},
      {FileLock::Mode::Shared, FileLock::Mode::Exclusive, false},
      {FileLock::Mode::Exclusive, FileLock::Mode::Shared, false},
      {FileLock::Mode::Exclusive, FileLock::Mode::Exclusive, false},
  };
  platform::TempDir dir;
  const auto file = dir.path() / "modes.lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << (c.held == FileLock::Mode::Shared ? "shared" : "exclusive")
                                    << ", asked " << (c.asked == FileLock::Mode::Shared ? "shared" : "exclusive"));
    auto held = FileLock::acquire(file, FileLock::Wait::No, {}, c.held);
    ASSERT_TRUE(held.has_value());
    auto asked = FileLock::acquire(file, FileLock::Wait::No, {}, c.asked);
    EXPECT_EQ(asked.has_value(), c.granted);
    if (!c.granted) {
      EXPECT_EQ(asked.error(), std::errc::resource_unavailable_try_again);
      auto waited = FileLock::acquire(file, FileLock::Wait::Yes, 100ms, c.asked);
      ASSERT_FALSE(waited.has_value());
      EXPECT_EQ(waited.error(), std::errc::timed_out);
    }
  }
  // Every holding above has ended: the file is free for anyone.
  EXPECT_TRUE(FileLock::acquire(file, FileLock::Wait::No).has_value());
}

// A waiter whose business another holder can finish for it (a mark that the holder writes) is
// asked between its tries, and stops waiting once it says so; a free lock asks nothing.
TEST(FileLockModes, AWaiterStopsOnceItsBusinessIsDone) {
  platform::TempDir dir;
  const auto file = dir.path() / "settled.lock";
  int asked = 0;
  const auto done_on_third_question = [&] { return ++asked == 3; };
  {
    auto held = FileLock::acquire(file, FileLock::Wait::No);
    ASSERT_TRUE(held.has_value());
    const auto start = std::chrono::steady_clock::now();
    auto waited =
        FileLock::acquire(file, FileLock::Wait::Yes, 10000ms, FileLock::Mode::Exclusive, done_on_third_question);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), std::errc::operation_canceled);
    EXPECT_EQ(asked, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  asked = 0;
  EXPECT_TRUE(FileLock::acquire(file, FileLock::Wait::Yes, 1000ms, FileLock::Mode::Exclusive, done_on_third_question));
  EXPECT_EQ(asked, 0);
}

TEST(StoreLocks, ANestedHoldingIsGrantedAtOnceAndReleasesNothing) {
  platform::TempDir dir;
  test::HomeEnvGuard home(dir.path() / "home");
  auto try_elsewhere = [] {
    return std::async(std::launch::async, [] { return agent_lock("a-x", 0ms).status(); }).get();
  };
  {
    auto outer = agent_lock("a-x", 0ms);
    ASSERT_EQ(outer.status(), StoreLock::Status::Held);
    {
      const auto started = std::chrono::steady_clock::now();
      auto inner = agent_lock("a-x", 5000ms);
      EXPECT_EQ(inner.status(), StoreLock::Status::Held);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms) << "the nested holding waited";
      EXPECT_EQ(try_elsewhere(), StoreLock::Status::Busy);
    }
    EXPECT_EQ(try_elsewhere(), StoreLock::Status::Busy) << "the inner holding released the outer one";
    EXPECT_EQ(agent_lock("a-y", 0ms).status(), StoreLock::Status::Held) << "another agent's lock is its own";
  }
  EXPECT_EQ(try_elsewhere(), StoreLock::Status::Held);
}

}  // namespace
}  // namespace dwx
