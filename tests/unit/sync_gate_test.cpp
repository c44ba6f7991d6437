// The sync gate: the back-off table, and the small hook program that decides with the gate
// alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "dwx/platform/process.h"
#include "dwx/sync_gate.h"

namespace dwx {
namespace {

TEST(SyncBackoff, DelayTableGrowsThenStaysAtOneDay) {
  constexpr std::uint32_t kMaxCount = 4294967295u;
  const struct {
    std::uint32_t index;
    std::uint32_t seconds;
  } cases[] = {{0, 60},    {1, 300},   {2, 900},      {3, 3600},         {4, 21600},
               {5, 86400}, {6, 86400}, {1000, 86400}, {kMaxCount, 86400}};
  for (const auto& c : cases) EXPECT_EQ(backoff_delay(c.index), c.seconds) << "index " << c.index;
}

// The hook program runs on every prompt: it must be able to decide whether a round is due
// without carrying the pull, the replay or the push. A definition of any of them in it means
// an object of the pull was linked in, and with it everything that object reaches.
TEST(SyncGate, TheHookProgramLinksNoPullOrPush) {
#ifdef _WIN32
  GTEST_SKIP() << "nm reads the native build's program";
#else
  platform::Command nm;
  nm.program = "nm";
  nm.args = {"-C", "--defined-only", ZIB_EXE_PATH};
  auto listed = platform::run(nm, std::chrono::seconds(60));
  if (!listed || !listed->status.success()) GTEST_SKIP() << "nm could not read " << ZIB_EXE_PATH;
  ASSERT_NE(listed->out.find("dwx::sync_gate("), std::string::npos) << "the gate should be in the hook program";
  for (const char* name : {"dwx::sync_pull(", "dwx::sync_push(", "dwx::post_commit_sync(", "dwx::replay_onto(",
                           "dwx::move_worktree(", "dwx::steps::pull_locally(", "dwx::steps::push_now("}) {
    EXPECT_EQ(listed->out.find(name), std::string::npos) << name << " is linked into the hook program";
  }
#endif
}

}  // namespace
}  // namespace dwx
