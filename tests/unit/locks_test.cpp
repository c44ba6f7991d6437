// The store's locks: locks that a thread already holds being granted again to that thread
// without waiting (a nested store operation must never wait on its own caller), while other
// threads still wait for the outermost release. (Which holdings of a lock file exclude which:
// file_lock_test.)
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "helpers/sync_fixtures.h"
#include "dwx/locks.h"
#include "dwx/platform/temp_dir.h"

namespace dwx {
namespace {

using namespace std::chrono_literals;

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
