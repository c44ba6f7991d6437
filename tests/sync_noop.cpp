// The no-op test program: on a home where sync was never switched on, zib and the library stay
// silent about syncing, touch no remote, leave no rebase and record no failure.
#include <gtest/gtest.h>

#include "dwx/platform/serial_lock.h"
#include "sync_noop_fixtures.h"

namespace {

// Every body runs under one process-wide lock (the empty key): bodies change the process
// environment and must never overlap.
void serial(const std::function<void()>& body) { dwx::platform::run_serial({""}, std::nullopt, body); }

TEST(SyncNoop, sync_noop_async_pull_subcommand_is_silent) {
  serial([] { dwx::test::async_pull_scenario(); });
}

TEST(SyncNoop, sync_noop_hook_prompt_subcommand_is_silent) {
  serial([] { dwx::test::hook_prompt_scenario(); });
}

TEST(SyncNoop, sync_noop_post_commit_does_not_wire_origin) {
  serial([] { dwx::test::post_commit_scenario(); });
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
