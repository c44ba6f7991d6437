// The soak's own tools: what its wait for a quiet store counts as a process of a home (a check
// that runs before every process of a home is gone reports a fault of zib that is the soak's),
// and which files it takes for a conflict's copy of a note (one it takes wrongly hides a lost
// text, one it misses reports a loss that is not).
#include "soak/soak_world.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "dwx/platform/file_lock.h"
#include "dwx/platform/temp_dir.h"
#include "helpers/git_test_tools.h"

namespace dwx::soak {
namespace {

using namespace std::chrono_literals;

struct StoreWaitTest : ::testing::Test {
  platform::TempDir tmp{"dwx-soak-world-"};
  fs::path user = tmp.path() / "user";
  fs::path home = tmp.path() / "dwx";
  fs::path round_lock = home / "psyches" / "tracked" / "locks" / "round.lock";

  bool round_lock_free() const {
    return platform::FileLock::acquire(round_lock, platform::FileLock::Wait::No).has_value();
  }
  bool round_lock_taken() const {
    auto lock = platform::FileLock::acquire(round_lock, platform::FileLock::Wait::No);
    return !lock && lock.error() == std::errc::resource_unavailable_try_again;
  }

  // A background round of the home, once it holds the round lock (it keeps it for a gathering
  // moment before its first pass, whatever the settings say).
  platform::Process start_round() {
    fs::create_directories(user);
    platform::Command cmd;
    cmd.program = ZIB_EXE_PATH;
    cmd.args = {"background-round"};
    cmd.env = test::clean_zib_environment(user, home);
    cmd.cwd = tmp.path();
    cmd.stdout_mode = platform::StreamMode::Null;
    cmd.stderr_mode = platform::StreamMode::Null;
    auto child = platform::Process::start(cmd);
    if (!child) throw std::runtime_error("cannot start zib: " + child.error().message());
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!round_lock_taken()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the round never took its lock");
      std::this_thread::sleep_for(100us);
    }
    return std::move(*child);
  }
};

// A zib killed with SIGKILL lets go of its memory (and the environment that names its home)
// before its files, and so before its locks: that is still a process of the home. Each kill
// meets that moment; five make it certain.
TEST_F(StoreWaitTest, AZibKilledHoldingALockCountsUntilTheLockIsFree) {
  for (int run = 0; run < 5; ++run) {
    auto round = start_round();
    ASSERT_EQ(::kill(static_cast<pid_t>(round.pid()), SIGKILL), 0);
    const auto left = wait_for_store_processes({home}, 60s);
    EXPECT_TRUE(left.empty()) << "run " << run << ": " << left.size() << " process(es) left";
    EXPECT_TRUE(round_lock_free()) << "run " << run << ": the wait ended while the killed round held " << round_lock
                                   << " (holders now: " << lock_holders(round_lock) << ")";
    (void)round.wait();
  }
}

// The wait has a limit: a live process of the home is given back, named.
TEST_F(StoreWaitTest, ALiveProcessOfTheHomeIsLeftAtTheLimit) {
  auto round = start_round();
  const auto left = wait_for_store_processes({home}, 0s);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().pid, static_cast<int>(round.pid()));
  EXPECT_NE(left.front().cmdline.find("background-round"), std::string::npos) << left.front().cmdline;
  EXPECT_NE(lock_holders(round_lock).find("pid " + std::to_string(round.pid())), std::string::npos)
      << lock_holders(round_lock);
  (void)round.wait();
}

// A copy is named after its path, in its folder, with the machine and the day between; nothing
// else is one.
TEST(ConflictCopyName, IsTheCopyPatternInThePathsFolder) {
  struct Row {
    const char* file;
    const char* path;
    bool copy;
  };
  const Row rows[] = {
      {"notes/s3-T5 (from A 2027-01-01).md", "notes/s3-T5.md", true},
      {"notes/s3-T5 (from A 2027-01-01 2).md", "notes/s3-T5.md", true},     // the name was taken
      {"notes/s3-T5 (from my box 2027-01-01).md", "notes/s3-T5.md", true},  // a machine name with spaces
      {"plan (from origin 2027-01-01)", "plan", true},                      // no folder, no extension
      {"notes/s3-T5.md", "notes/s3-T5.md", false},                          // the path itself
      {"wip/s3-T5 (from A 2027-01-01).md", "notes/s3-T5.md", false},        // another folder
      {"notes/x/s3-T5 (from A 2027-01-01).md", "notes/s3-T5.md", false},    // a folder below
      {"notes/s3-T51 (from A 2027-01-01).md", "notes/s3-T5.md", false},     // another note's
      {"notes/s3-T5 (from A 2027-01-01).txt", "notes/s3-T5.md", false},     // another extension
      {"notes/s3-T5 (from A).md", "notes/s3-T5.md", false},                 // no day
      {"notes/s3-T5 (from A 2027-01-01) .md", "notes/s3-T5.md", false},
      {"notes/s3-T5 (A 2027-01-01).md", "notes/s3-T5.md", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_conflict_copy(row.file, row.path), row.copy) << row.file << " of " << row.path;
  }
}

}  // namespace
}  // namespace dwx::soak
