// The process-wide serial lock: bodies under one key never overlap, a throwing body releases
// its lock, and different keys do not wait for each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "dwx/platform/serial_lock.h"

namespace dwx::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialLock, BodiesUnderOneKeyNeverOverlap) {
  for (const std::string key : {"", "named"}) {
    SCOPED_TRACE("key '" + key + "'");
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          run_serial({key}, std::nullopt, [&] {
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            std::this_thread::sleep_for(200us);  // widen the window an overlap would need
            --inside;
            ++runs;
          });
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(runs.load(), 120);
    EXPECT_EQ(most.load(), 1) << "two bodies ran at once under one key";
  }
}

// Runs a body under `key` on another thread; true when it ran within a generous bound. A lock
// that was never released leaves that thread blocked, so it is detached rather than joined.
bool runs_soon(const std::string& key) {
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  std::thread([key, ran] { run_serial({key}, std::nullopt, [&] { ran->set_value(); }); }).detach();
  return done.wait_for(10s) == std::future_status::ready;
}

TEST(SerialLock, ThrowingBodyReleasesTheLock) {
  EXPECT_THROW(run_serial({"thrower"}, std::nullopt, [] { throw std::runtime_error("body failed"); }),
               std::runtime_error);
  EXPECT_TRUE(runs_soon("thrower")) << "the lock stayed held after the body threw";
}

TEST(SerialLock, ExceptionFromTheBodyPropagatesUnchanged) {
  try {
    run_serial({""}, std::nullopt, [] { throw std::logic_error("exact text"); });
    FAIL() << "nothing thrown";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "exact text");
  }
}

TEST(SerialLock, DifferentKeysRunConcurrently) {
  // The body under "a" waits until a body under "b" has run. If both keys shared one lock,
  // "b" could never start and "a" would give up.
  std::mutex mu;
  std::condition_variable cv;
  bool b_ran = false;
  bool a_saw_b = false;
  std::thread a([&] {
    run_serial({"a"}, std::nullopt, [&] {
      std::unique_lock lock(mu);
      a_saw_b = cv.wait_for(lock, 10s, [&] { return b_ran; });
    });
  });
  std::this_thread::sleep_for(20ms);  // let "a" take its lock first (not needed for correctness)
  run_serial({"b"}, std::nullopt, [&] {
    std::lock_guard lock(mu);
    b_ran = true;
    cv.notify_all();
  });
  a.join();
  EXPECT_TRUE(a_saw_b);
}

TEST(SerialLock, SeveralKeysAreAllHeld) {
  // While {"x", "y"} is held, a body under "y" alone must wait.
  std::atomic<bool> inside_pair{false};
  std::atomic<bool> overlap{false};
  std::promise<void> entered;
  std::promise<void> release;
  auto release_f = release.get_future();
  std::thread pair([&] {
    run_serial({"x", "y"}, std::nullopt, [&] {
      inside_pair = true;
      entered.set_value();
      release_f.wait_for(10s);
      inside_pair = false;
    });
  });
  entered.get_future().wait();
  std::thread single([&] { run_serial({"y"}, std::nullopt, [&] { overlap = overlap || inside_pair.load(); }); });
  std::this_thread::sleep_for(50ms);
  release.set_value();
  pair.join();
  single.join();
  EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace dwx::platform
