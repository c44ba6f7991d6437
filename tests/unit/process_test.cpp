// Child processes: pipes in both directions, environment changes, exit statuses, spawn errors,
// and the time limit that ends a child together with everything it started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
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

Command sh(const std::string& script) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", script};
  return cmd;
}

// A process counts as gone when /proc no longer lists it or lists it as a zombie (an orphan
// that the init process of a container may never reap).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Waits (bounded) until a shell script has written a pid into `file`.
pid_t read_pid_file(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Kills a process this test left behind on purpose (one that escaped into its own session).
struct KillOnExit {
  pid_t pid = -1;
  ~KillOnExit() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST(ProcessRun, LargeInputAndBothOutputsFlowConcurrently) {
  // 4 MiB in, 4 MiB out on each of stdout and stderr: far more than any pipe buffer, so a
  // runner that writes before it reads, or reads one stream after the other, deadlocks.
  std::string input(4 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto cmd = sh("tee /dev/stderr");
  cmd.input = input;
  auto ran = run(cmd, 60s);
  ASSERT_TRUE(ran) << ran.error().error.message();
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->status.code_or(-1), 0);
  EXPECT_EQ(ran->out.size(), input.size());
  EXPECT_TRUE(ran->out == input);
  EXPECT_TRUE(ran->err == input);
}

TEST(ProcessRun, StdinIsClosedSoReadersSeeEndOfInput) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    StreamMode mode;
    std::string expected_out;
  };
  const Case cases[] = {
      {"empty input text", std::string(), StreamMode::Null, ""},
      {"pipe without input", std::nullopt, StreamMode::Pipe, ""},
      {"null device", std::nullopt, StreamMode::Null, ""},
      {"input without newline", std::string("{\"a\":1}"), StreamMode::Null, "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd;
    cmd.program = "cat";
    cmd.input = c.input;
    cmd.stdin_mode = c.mode;
    auto ran = run(cmd, 20s);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->timed_out) << "cat never saw the end of its input";
    EXPECT_EQ(ran->status.code_or(-1), 0);
    EXPECT_EQ(ran->out, c.expected_out);
  }
}

TEST(ProcessRun, ChildThatNeverReadsItsInputStillFinishes) {
  auto cmd = sh("exit 3");
  cmd.input = std::string(1 << 20, 'x');
  auto ran = run(cmd, 20s);
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->status.code_or(-1), 3);
}

TEST(ProcessRun, EnvironmentChangesApplyInOrder) {
  test::ScopedEnv present("DWX_PROC_TEST_PRESENT", "parent");
  test::ScopedEnv other("DWX_PROC_TEST_OTHER", "kept");
  Command cmd;
  cmd.program = "env";
  cmd.env = {{"DWX_PROC_TEST_NEW", "new value"}, {"DWX_PROC_TEST_PRESENT", std::nullopt},
             {"DWX_PROC_TEST_TWICE", "first"},   {"DWX_PROC_TEST_TWICE", "second"},
             {"DWX_PROC_TEST_GONE", "set"},      {"DWX_PROC_TEST_GONE", std::nullopt},
             {"DWX_PROC_TEST_EMPTY", ""}};
  auto ran = run(cmd, 20s);
  ASSERT_TRUE(ran);
  std::istringstream lines(ran->out);
  std::vector<std::string> mine;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("DWX_PROC_TEST_")) mine.push_back(line);
  }
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(mine, (std::vector<std::string>{"DWX_PROC_TEST_EMPTY=", "DWX_PROC_TEST_NEW=new value",
                                            "DWX_PROC_TEST_OTHER=kept", "DWX_PROC_TEST_TWICE=second"}));
}

TEST(ProcessRun, WorkingDirectoryIsApplied) {
  TempDir t;
  Command cmd;
  cmd.program = "pwd";
  cmd.args = {"-P"};
  cmd.cwd = t.path();
  auto ran = run(cmd, 20s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, fs::canonical(t.path()).string() + "\n");
}

TEST(ProcessRun, OnlyTheStandardStreamsReachTheChild) {
  TempDir t;
  // A descriptor open in this process without close-on-exec, as a host's pipe would be.
  const int opened = ::open((t.path() / "held").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(opened, 0);
  const int fd = ::fcntl(opened, F_DUPFD, 100);  // well above what `ls` opens itself
  ::close(opened);
  ASSERT_GE(fd, 100);
  auto ran = run(sh("ls /dev/fd/"), 20s);  // /dev/fd names the descriptors of the process looking
  ::close(fd);
  ASSERT_TRUE(ran);
  std::set<std::string> fds;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) fds.insert(line);
  // 0-2, plus the descriptor `ls` opens to read the folder.
  EXPECT_EQ(fds.count(std::to_string(fd)), 0u) << "the child inherited descriptor " << fd << ":\n" << ran->out;
  EXPECT_LE(fds.size(), 4u) << ran->out;
}

// Where pipes are made open across exec and marked a moment later, another thread's child
// must never be spawned in that moment: it would hold the other run's pipe, and that run's reads
// open, for as long as it lives.
TEST(ProcessRun, RunsFromManyThreadsAtOnceHandNoChildAnotherRunsPipes) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 150;
  std::vector<std::string> leaks[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &leaks] {
      for (int i = 0; i < kRuns; ++i) {
        auto cmd = sh("ls /dev/fd/");
        cmd.input = "x";  // a third pipe, and the input writer's wake-up pipe
        auto ran = run(cmd, 20s);
        if (!ran) {
          leaks[t].push_back("run failed: " + ran.error().error.message());
          continue;
        }
        std::istringstream lines(ran->out);
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) ++count;
        if (count > 4) leaks[t].push_back(ran->out);  // 0-2 and the folder `ls` reads
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(leaks[t].empty()) << leaks[t].size() << " runs of thread " << t
                                  << " saw more than their own descriptors, first:\n"
                                  << (leaks[t].empty() ? "" : leaks[t].front());
  }
}

// Whoever starts us may leave SIGCHLD ignored; the system would then reap children behind our
// back and no run could ever learn how its child ended.
TEST(ProcessRun, WorksWhenStartedWithChildSignalIgnored) {
  struct RestoreDefault {
    ~RestoreDefault() { ::signal(SIGCHLD, SIG_DFL); }
  } restore;
  ::signal(SIGCHLD, SIG_IGN);
  restore_child_signal_default();
  auto ran = run(sh("exit 3"), 20s);
  ASSERT_TRUE(ran) << ran.error().error.message();
  EXPECT_EQ(ran->status.code, 3);
  // Children get the default disposition too, so they can wait for their own children.
  auto nested = run(sh("sh -c 'exit 4' & wait $!; echo $?"), 20s);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->out, "4\n");
}

TEST(ProcessRun, ExitStatusCarriesCodeOrSignal) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 1", 1, std::nullopt},
      {"exit 42", 42, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto ran = run(sh(c.script), 20s);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status.code, c.code);
    EXPECT_EQ(ran->status.signal, c.signal);
    EXPECT_EQ(ran->status.success(), c.code == 0);
    EXPECT_EQ(ran->status.code_or(-1), c.code.value_or(-1));
    EXPECT_FALSE(ran->timed_out);
  }
}

TEST(ProcessRun, MissingProgramIsASpawnError) {
  for (const char* program : {"/nonexistent/dwx-no-such-program", "dwx-no-such-program-on-path"}) {
    SCOPED_TRACE(program);
    Command cmd;
    cmd.program = program;
    cmd.input = std::string("ignored");
    auto ran = run(cmd, 20s);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, RunError::Kind::Spawn);
    EXPECT_EQ(ran.error().error, std::errc::no_such_file_or_directory);
  }
}

TEST(ProcessRun, FileModeAppendsToTheFile) {
  TempDir t;
  const fs::path log = t.path() / "out.log";
  test::write_file(log, "before\n");
  auto cmd = sh("echo out; echo err >&2");
  cmd.stdout_mode = StreamMode::File;
  cmd.stdout_file = log;
  cmd.stderr_mode = StreamMode::File;
  cmd.stderr_file = log;
  auto ran = run(cmd, 20s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "");
  EXPECT_EQ(test::read_file(log), "before\nout\nerr\n");
}

// The time limit. A shell that sleeps past it has started a grandchild that holds stdout and
// stderr open: ending only the shell would leave the pipes open and the run would hang
// for the grandchild's full 30 s.
TEST(ProcessTimeLimit, EndsTheChildAndTheGrandchildHoldingThePipes) {
  TempDir t;
  const fs::path pid_file = t.path() / "grandchild.pid";
  auto cmd = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30");
  const auto started = Clock::now();
  auto ran = run(cmd, 300ms);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(ran) << ran.error().error.message();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->status.signal, SIGKILL);
  EXPECT_EQ(ran->status.code_or(-1), -1);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s) << "the run outlived its limit by far";
  const pid_t grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  KillOnExit cleanup{grandchild};
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = process_gone(grandchild)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived the time limit";
}

TEST(ProcessTimeLimit, GrandchildInItsOwnSessionCannotHoldTheRunOpen) {
  // setsid takes the grandchild out of the group the limit ends; it keeps the pipes open for
  // 30 s. The run must still return after the limit plus a short drain, not after 30 s.
  TempDir t;
  const fs::path pid_file = t.path() / "escaped.pid";
  auto cmd = sh("setsid sleep 30 & echo $! > '" + pid_file.string() + "'; echo partial; sleep 30");
  const auto started = Clock::now();
  auto ran = run(cmd, 300ms);
  const auto took = Clock::now() - started;
  KillOnExit cleanup{read_pid_file(pid_file)};
  ASSERT_TRUE(ran) << ran.error().error.message();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->out, "partial\n") << "output written before the limit is kept";
  EXPECT_LT(took, 3s) << "an escaped grandchild held the run open";
  ASSERT_GT(cleanup.pid, 0);
  EXPECT_FALSE(process_gone(cleanup.pid)) << "the escaped grandchild was expected to live on";
}

// A child that succeeded must not be reported as timed out because something it left behind
// in a session of its own (an ssh connection master, say) still holds its pipes: the output
// pipes, or standard input while more input waits to be written. The child's exit is seen
// through a pidfd where Linux gives one, and by looking now and then elsewhere.
TEST(ProcessTimeLimit, ChildThatExitedIsNotHeldByAnEscapedGrandchildHoldingItsPipes) {
  struct Case {
    const char* what;
    const char* escape;  // how the grandchild leaves, holding which pipes
    std::optional<std::string> input;
  };
  const Case cases[] = {
      {"output pipes", "setsid sleep 30 &", std::nullopt},
      {"standard input, more input than a pipe holds", "exec 3<&0; setsid sleep 30 <&3 >/dev/null 2>&1 &",
       std::string(4 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path pid_file = t.path() / "escaped.pid";
    auto cmd = sh(std::string(c.escape) + " echo $! > '" + pid_file.string() + "'; echo done; echo note >&2; exit 3");
    cmd.input = c.input;
    const auto started = Clock::now();
    auto ran = run(cmd, 10s);
    const auto took = Clock::now() - started;
    KillOnExit cleanup{read_pid_file(pid_file)};
    ASSERT_TRUE(ran) << ran.error().error.message();
    EXPECT_FALSE(ran->timed_out) << "the child ended by itself";
    EXPECT_EQ(ran->status.code, 3);
    EXPECT_EQ(ran->out, "done\n");
    EXPECT_EQ(ran->err, "note\n");
    EXPECT_LT(took, 10s) << "the run waited for its limit although the child had exited";
  }
}

TEST(ProcessTimeLimit, EscapedGrandchildThatNeverReadsItsInputCannotHoldTheRunOpen) {
  // More input than a pipe holds, and a grandchild in its own session that keeps standard
  // input open without reading: the writer must give up once the limit has ended the child.
  // (A background job of sh gets /dev/null as input, so the original input goes through fd 3.)
  TempDir t;
  const fs::path pid_file = t.path() / "escaped.pid";
  auto cmd = sh("exec 3<&0; setsid sleep 30 <&3 & echo $! > '" + pid_file.string() + "'; sleep 30");
  cmd.input = std::string(4 << 20, 'x');
  const auto started = Clock::now();
  auto ran = run(cmd, 300ms);
  const auto took = Clock::now() - started;
  KillOnExit cleanup{read_pid_file(pid_file)};
  ASSERT_TRUE(ran) << ran.error().error.message();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_LT(took, 3s) << "the input writer was held by an escaped grandchild";
}

TEST(ProcessTimeLimit, FastChildIsNotMarkedTimedOut) {
  auto ran = run(sh("echo fine"), 20s);
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->out, "fine\n");
}

TEST(ProcessTerminate, FromAnotherThreadEndsTheWholeGroup) {
  TempDir t;
  const fs::path pid_file = t.path() / "grandchild.pid";
  auto cmd = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30");
  auto proc = Process::start(cmd);
  ASSERT_TRUE(proc);
  const pid_t grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  KillOnExit cleanup{grandchild};
  std::thread killer([&] { proc->terminate(); });
  auto communicated = proc->communicate();
  killer.join();
  ASSERT_TRUE(communicated);
  auto done = proc->wait();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->timed_out);
  EXPECT_EQ(done->status.signal, SIGKILL);
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = process_gone(grandchild)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived terminate()";
  proc->terminate();  // after the reap: must not signal anything, and must not fail
}

// The watchdog thread is put on the caller's core by narrowing the caller for a moment; a
// caller left narrowed would run on one core for the rest of its life.
TEST(WatchdogThread, SharesOneOfTheCallersCoresAndLeavesTheCallersOwnSetAlone) {
#if !DWX_HAVE_SCHED_AFFINITY
  GTEST_SKIP() << "this build places no thread on a core: the system (or the portable mode) has no CPU affinity";
#else
  cpu_set_t before;
  if (::sched_getaffinity(0, sizeof before, &before) != 0) GTEST_SKIP() << "more cores than a cpu_set_t holds";
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "only one core is available to this test";
  for (int round = 0; round < 20; ++round) {
    cpu_set_t seen;
    CPU_ZERO(&seen);
    bool ran = false;
    auto thread = start_thread_here([&] { ran = ::sched_getaffinity(0, sizeof seen, &seen) == 0; });
    cpu_set_t after;
    ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
    thread.join();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(CPU_EQUAL(&before, &after)) << "the caller was left on a narrower set of cores";
    ASSERT_EQ(CPU_COUNT(&seen), 1);
    cpu_set_t inside;
    CPU_AND(&inside, &seen, &before);
    EXPECT_EQ(CPU_COUNT(&inside), 1) << "the thread's core is not one the caller may use";
  }
#endif
}

TEST(ProcessTerminate, DroppedProcessIsEndedAndReaped) {
  pid_t pid = -1;
  {
    auto proc = Process::start(sh("sleep 30"));
    ASSERT_TRUE(proc);
    pid = static_cast<pid_t>(proc->pid());
  }
  // Reaped, not just killed: a zombie would still answer kill(pid, 0).
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Background work yields from its start: nice 10.
TEST(ProcessStart, LowPriorityChildYieldsToEverythingElse) {
  auto cmd = sh("sleep 30");
  cmd.low_priority = true;
  auto proc = Process::start(cmd);
  ASSERT_TRUE(proc);
  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(proc->pid())), 10);
  EXPECT_EQ(errno, 0);
  auto normal = Process::start(sh("sleep 30"));
  ASSERT_TRUE(normal);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(normal->pid())), ::getpriority(PRIO_PROCESS, 0));
}

// On Linux its session's group as well, where a process leading a session of its own would
// otherwise get as much of the processor as the whole of the caller's session.
TEST(ProcessStart, LowPriorityChildLowersItsSessionGroupOnLinux) {
#if !DWX_HAVE_PROC_FS
  GTEST_SKIP() << "session groups are Linux's, set through /proc, which this build (or the portable mode) leaves alone";
#else
  auto cmd = sh("sleep 30");
  cmd.low_priority = true;
  auto proc = Process::start(cmd);
  ASSERT_TRUE(proc);
  std::ifstream group("/proc/" + std::to_string(proc->pid()) + "/autogroup");
  std::string line;
  if (!std::getline(group, line)) GTEST_SKIP() << "this kernel has no session groups";
  EXPECT_NE(line.find("nice 10"), std::string::npos) << line;
#endif
}

TEST(ProcessExists, WhileTheProcessRunsAndNotOnceItIsReaped) {
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(process_exists(1)) << "a process of another user counts";
  auto proc = Process::start(sh("sleep 30"));
  ASSERT_TRUE(proc);
  const auto pid = proc->pid();
  EXPECT_TRUE(process_exists(pid));
  proc->terminate();
  (void)proc->communicate();
  (void)proc->wait();
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(process_exists(0));
}

// Where the system tells a process's start time (Linux through /proc), it is the same for one
// process every time and nothing for a process that is not there; elsewhere it is nothing, and
// a session's liveness rests on the process's presence alone.
TEST(ProcessStartTime, StableForAProcessAndNothingForNone) {
  const auto self = platform::process_start_time(platform::current_process_id());
#if DWX_HAVE_PROC_FS || defined(__APPLE__)
  ASSERT_TRUE(self);
  EXPECT_EQ(platform::process_start_time(platform::current_process_id()), self);
#else
  EXPECT_EQ(self, std::nullopt);
#endif
  EXPECT_EQ(platform::process_start_time(4000000000u), std::nullopt);
  EXPECT_EQ(platform::process_start_time(0), std::nullopt);
}

}  // namespace
}  // namespace dwx::platform
