// The git runner: real git for the main paths, a fake `git` first on PATH for what real git
// cannot be made to do on demand (be missing, hang, keep its pipes open, print invalid UTF-8).
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/git.h"
#include "dwx/platform/env.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"

namespace dwx {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using Clock = std::chrono::steady_clock;

constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

std::string original_path() { return platform::get_env("PATH").value_or("/usr/bin:/bin"); }

// Writes an executable shell script named `git` into `dir`.
void write_fake_git(const fs::path& dir, const std::string& body) {
  test::write_file(dir / "git", "#!/bin/sh\n" + body + "\n");
  fs::permissions(dir / "git", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
}

// A process that has ended counts as gone even while it waits, as a zombie, for a parent
// (or a container's init) to reap it.
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (process_running(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct RealGit : ::testing::Test {
  platform::TempDir tmp;
  // Keeps git from finding a repository above the temporary directory.
  ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", tmp.path().parent_path().string()};
};

TEST_F(RealGit, SuccessGivesTrimmedOutput) {
  auto version = run_git({"--version"}, std::nullopt, 10s);
  ASSERT_TRUE(version) << "git --version failed";
  EXPECT_TRUE(version->starts_with("git version ")) << *version;
  EXPECT_FALSE(version->ends_with("\n")) << "output must be trimmed";
}

TEST_F(RealGit, SuccessWithoutOutputGivesEmptyText) {
  const fs::path repo = tmp.path() / "repo";
  auto init = run_git({"init", "-q", repo.string()}, std::nullopt, 10s);
  ASSERT_TRUE(init);
  EXPECT_EQ(*init, "");
  EXPECT_TRUE(fs::exists(repo / ".git" / "HEAD"));
}

TEST_F(RealGit, NonZeroCarriesGitsOwnStandardErrorUntrimmed) {
  const std::vector<std::string> args = {"-C", tmp.path().string(), "rev-parse", "HEAD"};
  platform::Command direct;
  direct.program = "git";
  direct.args = args;
  auto expected = platform::run(direct, std::nullopt);
  ASSERT_TRUE(expected);
  ASSERT_FALSE(expected->status.success()) << "a directory outside any repository has no HEAD";

  auto r = run_git(args, std::nullopt, 10s);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, GitRunError::Kind::NonZero);
  EXPECT_EQ(r.error().stderr_text, expected->err);
  EXPECT_TRUE(r.error().stderr_text.ends_with("\n")) << "the trailing line feed stays";
}

// How git ended is kept: its exit code, or the signal that ended it, which leaves no answer to
// read (its standard error is empty, as that of a git that found nothing to commit).
TEST_F(RealGit, NonZeroKeepsTheExitCodeOrTheSignalThatEndedGit) {
  auto answered = run_git({"-C", tmp.path().string(), "rev-parse", "HEAD"}, std::nullopt, 10s);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().exit_code, 128);
  EXPECT_EQ(answered.error().signal, std::nullopt);
  EXPECT_TRUE(answered.error().exited());
  EXPECT_FALSE(answered.error().killed());

  // An alias's shell is git's child: it kills the very git that runs it.
  auto killed = run_git({"-c", "alias.die=!kill -KILL $PPID", "die"}, std::nullopt, 10s);
  ASSERT_FALSE(killed);
  ASSERT_EQ(killed.error().kind, GitRunError::Kind::NonZero);
  EXPECT_EQ(killed.error().signal, SIGKILL);
  EXPECT_EQ(killed.error().exit_code, std::nullopt);
  EXPECT_TRUE(killed.error().killed());
  EXPECT_FALSE(killed.error().exited());
  EXPECT_EQ(killed.error().stderr_text, "");
}

// On Windows a crash is an exit status of 0xC0000000 or more, and counts as a signal there only.
// A ref read from git's files names what git names, loose or packed, and nothing where git's
// files do not hold an object name: the caller then asks git.
TEST_F(RealGit, RefFromFilesNamesWhatGitNamesLooseOrPackedAndNothingElse) {
  const fs::path repo = tmp.path() / "repo";
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@localhost"});
    auto r = run_git(args, std::nullopt, 10s);
    EXPECT_TRUE(r) << args[5];
    return r.value_or("");
  };
  ASSERT_TRUE(run_git({"init", "-q", "--bare", repo.string()}, std::nullopt, 10s));
  const std::string first = git({"commit-tree", kEmptyTree, "-m", "first"});
  const std::string second = git({"commit-tree", kEmptyTree, "-m", "second"});
  git({"update-ref", "refs/heads/a-x", first});
  git({"update-ref", "refs/remotes/origin/a-x", first});
  git({"pack-refs", "--all"});
  git({"update-ref", "refs/heads/a-x", second});  // loose again, over the packed line

  EXPECT_EQ(ref_from_files(repo, "refs/heads/a-x"), second);
  EXPECT_EQ(ref_from_files(repo, "refs/remotes/origin/a-x"), first);
  EXPECT_EQ(ref_from_files(repo, "refs/remotes/origin/a"), std::nullopt) << "a prefix of a packed ref is no ref";
  EXPECT_EQ(ref_from_files(repo, "refs/heads/a-y"), std::nullopt);
  test::write_file(repo / "refs" / "heads" / "sym", "ref: refs/heads/a-x\n");
  EXPECT_EQ(ref_from_files(repo, "refs/heads/sym"), std::nullopt) << "a symbolic ref is git's to follow";
  test::write_file(repo / "refs" / "remotes" / "origin" / "a-x", "not an object\n");
  EXPECT_EQ(ref_from_files(repo, "refs/remotes/origin/a-x"), std::nullopt)
      << "a loose file that names no object is git's to read, whatever packed-refs says";
}

TEST(GitEnded, SignalOrWindowsCrashStatusIsAKillAndAnythingElseAnExitCode) {
  const int access_violation = static_cast<int>(0xC0000005u);
  const struct {
    std::optional<int> code, signal;
    bool windows;
    std::optional<int> exit_code, killed_by;
    std::string shown;  // the signal as a person reads it
  } cases[] = {
      {1, std::nullopt, false, 1, std::nullopt, ""},
      {128, std::nullopt, true, 128, std::nullopt, ""},
      {std::nullopt, SIGKILL, false, std::nullopt, SIGKILL, "9"},
      {std::nullopt, SIGSEGV, false, std::nullopt, SIGSEGV, "11"},
      {access_violation, std::nullopt, true, std::nullopt, access_violation, "0xC0000005"},
      {static_cast<int>(0xC0000000u), std::nullopt, true, std::nullopt, static_cast<int>(0xC0000000u), "0xC0000000"},
      {static_cast<int>(0xFFFFFFFFu), std::nullopt, true, std::nullopt, -1, "0xFFFFFFFF"},
      {static_cast<int>(0xBFFFFFFFu), std::nullopt, true, static_cast<int>(0xBFFFFFFFu), std::nullopt, ""},
      {access_violation, std::nullopt, false, access_violation, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code.value_or(0) << " signal " << c.signal.value_or(0)
                                    << (c.windows ? " on Windows" : ""));
    const GitRunError e = git_ended(c.code, c.signal, "said", c.windows);
    EXPECT_EQ(e.kind, GitRunError::Kind::NonZero);
    EXPECT_EQ(e.stderr_text, "said");
    EXPECT_EQ(e.exit_code, c.exit_code);
    EXPECT_EQ(e.signal, c.killed_by);
    EXPECT_EQ(e.killed(), c.killed_by.has_value());
    if (c.killed_by) {
      EXPECT_EQ(signal_text(*c.killed_by), c.shown);
    }
  }
}

TEST_F(RealGit, InputPresentButEmptyIsAnEmptyStandardInput) {
  auto tree = run_git({"hash-object", "-t", "tree", "--stdin"}, std::string(), 10s);
  ASSERT_TRUE(tree) << (tree ? "" : tree.error().stderr_text);
  EXPECT_EQ(*tree, kEmptyTree);
}

TEST_F(RealGit, InputLargerThanAPipeBufferReachesGitWhole) {
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 61) big[i] = '\n';
  const fs::path file = tmp.path() / "big.txt";
  test::write_file(file, big);
  auto from_file = run_git({"hash-object", file.string()}, std::nullopt, 10s);
  auto from_stdin = run_git({"hash-object", "--stdin"}, big, 10s);
  ASSERT_TRUE(from_file);
  ASSERT_TRUE(from_stdin);
  EXPECT_EQ(*from_stdin, *from_file);
}

TEST_F(RealGit, ProbeGivesEmptyTextForSuccessWithoutOutputAndNothingOnFailure) {
  const fs::path repo = tmp.path() / "repo";
  test::git_ok(tmp.path(), {"init", "-q", repo.string()});
  auto clean = git_probe(repo, {"status", "--porcelain"});
  ASSERT_TRUE(clean) << "a successful probe without output is empty text, not nothing";
  EXPECT_EQ(*clean, "");
  auto top = git_probe(repo, {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top);
  EXPECT_EQ(fs::path(*top).filename(), "repo");
  EXPECT_EQ(git_probe(tmp.path(), {"rev-parse", "HEAD"}), std::nullopt);
  // Why it gave nothing: git ran, and said this is no repository.
  auto outside = git_probe_outcome(tmp.path(), {"rev-parse", "HEAD"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, GitRunError::Kind::NonZero);
  EXPECT_EQ(outside.error().exit_code, 128);
}

// ---- faults injected through a fake git first on PATH ---------------------------------

struct FakeGit : ::testing::Test {
  platform::TempDir tmp;
  fs::path bin = tmp.path() / "bin";
  std::optional<ScopedEnv> path;

  void SetUp() override { fs::create_directories(bin); }
  // The fake first, the system's tools (sh, sleep, printf) after it.
  void install(const std::string& body) {
    write_fake_git(bin, body);
    path.emplace("PATH", bin.string() + ":" + original_path());
  }
};

TEST_F(FakeGit, MissingFakeGitFailsToSpawnAtOnce) {
  path.emplace("PATH", bin.string());  // an empty directory: no git anywhere
  const auto start = Clock::now();
  auto r = run_git({"--version"}, std::nullopt, 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GitRunError::Kind::SpawnFailed);
  EXPECT_EQ(git_probe(tmp.path(), {"--version"}), std::nullopt);
  auto probed = git_probe_outcome(tmp.path(), {"--version"});
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().kind, GitRunError::Kind::SpawnFailed);
  EXPECT_LT(seconds_since(start), 2.0) << "a missing git must not wait for any limit";
}

// The store reads some of git's messages, so they must be git's English ones whatever language
// the user reads (a fake git shows what it was given; a real one may have no translation here).
TEST_F(FakeGit, FakeGitIsRunInTheCLocaleWithoutALanguageList) {
  ScopedEnv language{"LANGUAGE", "de:fr"};
  ScopedEnv all{"LC_ALL", "de_DE.UTF-8"};
  ScopedEnv messages{"LC_MESSAGES", "de_DE.UTF-8"};
  install("printf '%s|%s|%s' \"$LC_ALL\" \"${LANGUAGE-unset}\" \"$LC_MESSAGES\"");
  auto r = run_git({"--version"}, std::nullopt, 10s);
  ASSERT_TRUE(r) << r.error().stderr_text;
  EXPECT_EQ(*r, "C|unset|de_DE.UTF-8") << "LC_ALL wins over LC_MESSAGES, and LANGUAGE would win over both";
}

// No descriptor left for git's pipes is a failure of this run, not a git that is missing: it
// must not be reported (and warned about once for the whole process) as git unavailable.
TEST_F(RealGit, NoDescriptorsLeftForThePipesIsAnIoFailure) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Every descriptor still free under the limit but two: enough for the runner's first pipe, not
  // for what it opens next. (Those two are free again when the failed start returns, which the
  // sanitizers' runtime needs for its own checks.)
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_GE(fillers.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  auto r = run_git({"--version"}, std::nullopt, 10s);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GitRunError::Kind::Io);
  EXPECT_EQ(r.error().io, std::errc::too_many_files_open);
}

TEST_F(FakeGit, HangingFakeGitTimesOutShortlyAfterTheLimit) {
  install("sleep 20; echo finished");
  const auto start = Clock::now();
  auto r = run_git({"status"}, std::nullopt, 300ms);
  const double took = seconds_since(start);
  ASSERT_FALSE(r) << "a hanging git must not succeed: " << *r;
  EXPECT_EQ(r.error().kind, GitRunError::Kind::Timeout);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 5.0) << "returned when git would have finished, not at the limit";
}

TEST_F(FakeGit, HangingFakeGitWithChildHoldingThePipesEndsWithEverythingItStarted) {
  const fs::path pid_file = tmp.path() / "helper.pid";
  // The helper inherits git's stdout and stderr, so a reader that waits for end-of-file
  // would wait for the helper, not for git.
  install("sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait");
  const auto start = Clock::now();
  auto r = run_git({"fetch"}, std::nullopt, 500ms);
  const double took = seconds_since(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GitRunError::Kind::Timeout);
  EXPECT_LT(took, 5.0);
  const pid_t helper = read_pid(pid_file);
  ASSERT_GT(helper, 0) << "the fake git did not record its helper";
  EXPECT_TRUE(gone_within(helper, 5000ms)) << "helper " << helper << " of the timed-out git is still running";
  if (process_running(helper)) ::kill(helper, SIGKILL);
}

TEST_F(FakeGit, HelperThatLeftTheFakeGitsSessionCannotHoldTheCallPastTheLimit) {
  const fs::path pid_file = tmp.path() / "escaped.pid";
  // setsid: the helper leaves git's session, out of reach of the termination, and keeps the
  // pipes open. The call must still return shortly after the limit.
  install("setsid sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait");
  const auto start = Clock::now();
  auto r = run_git({"fetch"}, std::nullopt, 500ms);
  const double took = seconds_since(start);
  const pid_t helper = read_pid(pid_file);
  if (helper > 0 && process_running(helper)) ::kill(helper, SIGKILL);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GitRunError::Kind::Timeout);
  EXPECT_LT(took, 5.0);
}

TEST_F(FakeGit, InvalidUtf8FromFakeGitIsReplacedByRunGitAndRefusedByProbe) {
  install("printf 'a\\377b\\n'");
  auto r = run_git({"log"}, std::nullopt, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(git_probe(tmp.path(), {"log"}), std::nullopt);
}

TEST_F(FakeGit, FakeGitFailingWithEmptyStandardErrorGivesEmptyText) {
  install("echo ignored; exit 3");
  auto r = run_git({"status"}, std::nullopt, 10s);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, GitRunError::Kind::NonZero);
  EXPECT_EQ(r.error().stderr_text, "");
}

TEST_F(FakeGit, FakeGitFillingBothPipesIsReadWithoutStalling) {
  // 300 kB on each stream: far beyond a pipe buffer, so reading one pipe after the other
  // would leave git blocked on the other until the limit.
  install("head -c 300000 /dev/zero | tr '\\000' e >&2\nhead -c 300000 /dev/zero | tr '\\000' o\nexit 1");
  auto r = run_git({"status"}, std::nullopt, 10s);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, GitRunError::Kind::NonZero);
  EXPECT_EQ(r.error().stderr_text, std::string(300000, 'e'));
}

}  // namespace
}  // namespace dwx
