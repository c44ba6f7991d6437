// Advisory whole-file locks between processes (flock, LockFileEx): which holdings exclude which,
// a waiter that gives up at its limit or once its business is done, and a lock that is free again
// once its holder lets go.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "dwx/platform/file_lock.h"
#include "dwx/platform/temp_dir.h"

namespace dwx::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  TempDir dir;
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
  TempDir dir;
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

TEST(FileLock, ExcludesOtherHoldersUntilReleased) {
  TempDir dir;
  const auto file = dir.path() / "sync.lock";
  std::optional<FileLock> held;
  {
    auto first = FileLock::acquire(file, FileLock::Wait::No);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    held.emplace(std::move(*first));
  }
  auto busy = FileLock::acquire(file, FileLock::Wait::No);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), std::make_error_code(std::errc::resource_unavailable_try_again));
  const auto start = Clock::now();
  auto waited = FileLock::acquire(file, FileLock::Wait::Yes, 100ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), std::make_error_code(std::errc::timed_out));
  EXPECT_GE(Clock::now() - start, 100ms);
  held.reset();
  EXPECT_TRUE(FileLock::acquire(file, FileLock::Wait::No).has_value()) << "the lock outlived its holder";
  EXPECT_FALSE(FileLock::acquire(dir.path() / "missing" / "x.lock", FileLock::Wait::No).has_value());
}

}  // namespace
}  // namespace dwx::platform
