// The Windows process layer against a stand-in child: input in, large outputs on both pipes,
// exit codes, environment changes, argument quoting, and time limits that end the child
// together with everything it started (its job object).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/env.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"

namespace dwx::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How late a terminated run may return after its limit before that counts as "not shortly".
constexpr auto kSlack = 5s;

// Ends a process by id when a test saw it outlive its termination, so that the failure does
// not leave it behind holding CTest's output open.
void end_stray(std::uint32_t pid) {
  if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
}

struct StandinTest : testing::Test {
  static Command standin(std::vector<std::string> args) {
    Command cmd;
    cmd.program = STANDIN_EXE;
    cmd.args = std::move(args);
    return cmd;
  }
  static Captured run_ok(const Command& cmd, std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
    auto ran = run(cmd, limit);
    if (!ran) throw std::runtime_error("run failed: " + ran.error().error.message());
    return std::move(*ran);
  }
};

TEST_F(StandinTest, StandardInputArrivesWholeAndThenEnds) {
  std::string big(3 << 20, '\0');  // far beyond a pipe buffer: input and output must flow together
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  for (const std::string& input : {std::string(), std::string("one line\n"), big}) {
    auto cmd = standin({"echo"});
    cmd.input = input;
    const auto got = run_ok(cmd, 60s);
    EXPECT_EQ(got.status.code, 0);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.out.size(), input.size());
    EXPECT_TRUE(got.out == input) << "echoed input differs (size " << input.size() << ")";
  }
}

TEST_F(StandinTest, NullOrUnfedStandardInputReadsAsEmpty) {
  for (const auto mode : {StreamMode::Null, StreamMode::Pipe}) {
    auto cmd = standin({"echo"});
    cmd.stdin_mode = mode;
    const auto got = run_ok(cmd, 30s);
    EXPECT_EQ(got.status.code, 0);
    EXPECT_EQ(got.out, "");
  }
}

TEST_F(StandinTest, LargeOutputsOnBothPipesAreCollectedInFull) {
  const std::size_t mib = 8;
  const auto got = run_ok(standin({"flood", std::to_string(mib)}), 120s);
  ASSERT_EQ(got.status.code, 0);
  ASSERT_EQ(got.out.size(), mib << 20);
  ASSERT_EQ(got.err.size(), mib << 20);
  for (std::size_t i = 0; i < got.out.size(); i += 4093) {
    ASSERT_EQ(got.out[i], static_cast<char>('a' + i % 26)) << "stdout byte " << i;
    ASSERT_EQ(got.err[i], static_cast<char>('A' + i % 26)) << "stderr byte " << i;
  }
}

TEST_F(StandinTest, ExitCodesComeBackUnchanged) {
  for (const int code : {0, 1, 3, 42, 255, 1000}) {
    const auto got = run_ok(standin({"exit", std::to_string(code)}));
    EXPECT_EQ(got.status.code, code);
    EXPECT_EQ(got.status.success(), code == 0);
    EXPECT_FALSE(got.status.signal.has_value());
  }
}

TEST_F(StandinTest, ArgumentsSurviveQuoting) {
  const std::vector<std::string> args = {
      "plain",       "",   "with space", "quote\"inside", "trailing\\", "a\\\\\"b", "\\\\server\\share\\", "tab\there",
      "ünïcödé ✓ 𝄞", "\"", "\\",         "a b\\\\"};
  auto cmd = standin({"args"});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  const auto got = run_ok(cmd);
  ASSERT_EQ(got.status.code, 0);
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(got.out, expected);
}

TEST_F(StandinTest, EnvironmentChangesReachTheChildOnly) {
  test::ScopedEnv inherited("DWX_STANDIN_INHERITED", "from parent");
  test::ScopedEnv replaced("DWX_STANDIN_REPLACED", "old");
  test::ScopedEnv removed("DWX_STANDIN_REMOVED", "present");
  struct Case {
    std::string name;
    std::vector<EnvChange> changes;
    int code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"DWX_STANDIN_INHERITED", {}, 0, "from parent"},
      {"DWX_STANDIN_NEW", {{"DWX_STANDIN_NEW", "värde ✓ 𝄞"}}, 0, "värde ✓ 𝄞"},
      // Names compare without case: the change replaces the variable, it does not add a twin.
      {"DWX_STANDIN_REPLACED", {{"dwx_standin_replaced", "new"}}, 0, "new"},
      {"DWX_STANDIN_REMOVED", {{"DWX_STANDIN_REMOVED", std::nullopt}}, 3, ""},
      {"DWX_STANDIN_EMPTY", {{"DWX_STANDIN_EMPTY", ""}}, 0, ""},
      {"DWX_STANDIN_LAST", {{"DWX_STANDIN_LAST", "first"}, {"DWX_STANDIN_LAST", "second"}}, 0, "second"},
  };
  for (const auto& c : cases) {
    auto cmd = standin({"env", c.name});
    cmd.env = c.changes;
    const auto got = run_ok(cmd);
    EXPECT_EQ(got.status.code, c.code) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
  }
  EXPECT_EQ(get_env("DWX_STANDIN_REPLACED").value_or("?"), "old") << "the parent's own environment changed";
  EXPECT_FALSE(get_env("DWX_STANDIN_NEW").has_value());
}

TEST_F(StandinTest, ChildStartsInTheGivenDirectory) {
  TempDir dir;
  auto cmd = standin({"cwd"});
  cmd.cwd = dir.path();
  const auto got = run_ok(cmd);
  ASSERT_EQ(got.status.code, 0);
  EXPECT_TRUE(fs::equivalent(fs::u8path(got.out), dir.path())) << got.out;
}

TEST_F(StandinTest, OutputToFileIsAppended) {
  TempDir dir;
  const auto file = dir.path() / "out.txt";
  for (int i = 0; i < 2; ++i) {
    auto cmd = standin({"args", "line"});
    cmd.stdout_mode = StreamMode::File;
    cmd.stdout_file = file;
    ASSERT_EQ(run_ok(cmd).status.code, 0);
  }
  EXPECT_EQ(test::read_file(file), "line\nline\n");
}

TEST_F(StandinTest, BareNameIsFoundThroughPath) {
  const fs::path exe = STANDIN_EXE;
  const auto old_path = get_env("PATH").value_or("");
  test::ScopedEnv path("PATH", exe.parent_path().string() + ";" + old_path);
  Command cmd;
  cmd.program = exe.stem().string();  // no directory, no ".exe"
  cmd.args = {"exit", "7"};
  EXPECT_EQ(run_ok(cmd).status.code, 7);
}

TEST_F(StandinTest, MissingProgramIsASpawnError) {
  TempDir dir;
  for (const auto& program : {std::string("dwx-no-such-program"), (dir.path() / "missing.exe").string()}) {
    Command cmd;
    cmd.program = program;
    auto ran = run(cmd, 5s);
    ASSERT_FALSE(ran.has_value()) << program;
    EXPECT_EQ(ran.error().kind, RunError::Kind::Spawn) << program;
  }
}

TEST_F(StandinTest, HangPastTheLimitIsTerminatedShortlyAfter) {
  const auto limit = 500ms;
  const auto start = Clock::now();
  const auto got = run_ok(standin({"hang"}), limit);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(got.timed_out);
  EXPECT_EQ(got.status.code, 1) << "a terminated child exits with code 1";
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + kSlack);
}

// The child exits at once but leaves a grandchild that holds its pipes open and writes a
// heartbeat: only the job object can end that grandchild when the limit passes.
TEST_F(StandinTest, GrandchildHoldingThePipesEndsWithTheJob) {
  TempDir dir;
  const auto beat = dir.path() / "heartbeat";
  const auto limit = 1500ms;
  const auto start = Clock::now();
  const auto got = run_ok(standin({"spawn-heartbeat", beat.string()}), limit);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(got.timed_out) << "the held pipes should have kept the run going until the limit";
  EXPECT_LT(took, limit + kSlack);
  EXPECT_FALSE(got.out.empty()) << "the child printed no grandchild id";
  ASSERT_TRUE(fs::exists(beat)) << "the grandchild never ran";
  // Anything still in flight lands within a beat or two; after that the file must stay still.
  std::this_thread::sleep_for(200ms);
  const auto size = fs::file_size(beat);
  std::this_thread::sleep_for(500ms);
  if (fs::file_size(beat) != size) {
    ADD_FAILURE() << "the grandchild is still running after the termination";
    end_stray(static_cast<std::uint32_t>(std::stoul(got.out)));
  }
}

// Without a job the termination reaches only the child, and the grandchild keeps the pipes
// open: the reads must still give up shortly after the termination instead of waiting on it.
TEST_F(StandinTest, ReadsEndShortlyAfterTerminationWhenAnOutsiderHoldsThePipes) {
  TempDir dir;
  auto cmd = standin({"spawn-heartbeat", (dir.path() / "heartbeat").string()});
  cmd.own_group = false;
  const auto limit = 1s;
  const auto start = Clock::now();
  const auto got = run_ok(cmd, limit);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.out.empty()) << "the child printed no grandchild id";
  end_stray(static_cast<std::uint32_t>(std::stoul(got.out)));
  EXPECT_TRUE(got.timed_out);
  EXPECT_LT(took, limit + kSlack);
}

TEST_F(StandinTest, TerminateFromAnotherThreadEndsTheChild) {
  auto proc = Process::start(standin({"hang"}));
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  std::thread killer([&] {
    std::this_thread::sleep_for(200ms);
    proc->terminate();
  });
  const auto communicated = proc->communicate();
  killer.join();
  ASSERT_TRUE(communicated.has_value()) << communicated.error().message();
  const auto got = proc->wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status.code, 1);
  EXPECT_TRUE(got->timed_out);
  proc->terminate();  // reaped: nothing left to reach, and no error
}

TEST_F(StandinTest, UnwaitedChildIsEndedWhenDropped) {
  TempDir dir;
  const auto beat = dir.path() / "heartbeat";
  std::uint32_t pid = 0;
  {
    auto proc = Process::start(standin({"heartbeat", beat.string()}));
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    pid = proc->pid();
    for (int i = 0; i < 500 && !fs::exists(beat); ++i) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(beat)) << "the child never ran";
  std::this_thread::sleep_for(100ms);
  const auto size = fs::file_size(beat);
  std::this_thread::sleep_for(300ms);
  if (fs::file_size(beat) != size) {
    ADD_FAILURE() << "the dropped child is still running";
    end_stray(pid);
  }
}

TEST_F(StandinTest, LowPriorityChildRunsBelowNormal) {
  auto cmd = standin({"hang"});
  cmd.low_priority = true;
  auto low = Process::start(cmd);
  ASSERT_TRUE(low.has_value()) << low.error().message();
  auto normal = Process::start(standin({"hang"}));
  ASSERT_TRUE(normal.has_value()) << normal.error().message();
  auto priority_class = [](std::uint32_t pid) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    const DWORD got = h ? ::GetPriorityClass(h) : 0;
    if (h) ::CloseHandle(h);
    return got;
  };
  EXPECT_EQ(priority_class(low->pid()), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(priority_class(normal->pid()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}

TEST_F(StandinTest, ProcessExistsWhileItRunsAndNotOnceItEnded) {
  EXPECT_TRUE(process_exists(::GetCurrentProcessId()));
  auto proc = Process::start(standin({"hang"}));
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  const auto pid = proc->pid();
  EXPECT_TRUE(process_exists(pid));
  proc->terminate();
  (void)proc->communicate();
  (void)proc->wait();
  EXPECT_FALSE(process_exists(pid));
}

}  // namespace
}  // namespace dwx::platform
