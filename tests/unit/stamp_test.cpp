// Commit stamping: gathered in real repositories (and outside any), rendered, and the
// text rules for first lines and subjects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "helpers/git_test_tools.h"
#include "helpers/sync_fixtures.h"
#include "dwx/git.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/stamp.h"
#include "dwx/text.h"

namespace dwx {
namespace {
namespace fs = std::filesystem;
using test::git_ok;
using test::ScopedEnv;

// The complete expected output, newline included. It is compared for equality, so a second copy of
// the warning fails just as a missing one does.
constexpr const char* kWarning = "WARNING: git unavailable / timed out (>10s); stamping machine+project only\n";

// See tracked_error_test.cpp: the body runs in a re-executed copy of this program, so the
// once-only warning flag starts unset whatever ran before.
void expect_true_in_fresh_process(const std::function<bool()>& body) {
  // In this style the child starts the program anew instead of only forking, which is what gives
  // it fresh static state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result travels back as the exit code, 0 for true, because a failed check in the child
  // would not reach the parent. The body has returned before _Exit runs, so its own locals are
  // cleaned up. The empty pattern accepts whatever was printed.
  EXPECT_EXIT(std::_Exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A repository with one commit whose subject is `subject`.
void make_repo(const fs::path& dir, const std::string& subject) {
  fs::create_directories(dir);
  // Naming the branch here keeps the tests independent of git's default, which varies with version
  // and configuration.
  git_ok(dir, {"init", "-q", "-b", "main"});
  // The identity is passed on the command line because git has no user configuration to take it
  // from here. --allow-empty permits a commit without files.
  git_ok(dir, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m", subject});
}

struct Stamp : ::testing::Test {
  // Must come first: the variables below take their values from its path, and they are destroyed
  // before the directory is.
  platform::TempDir tmp;
  // No repository above the temporary directory, and no user configuration of git.
  ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", tmp.path().parent_path().string()};
  ScopedEnv home{"HOME", tmp.path().string()};
  // No value means the variable is removed. If it were set, git would look there for its user
  // configuration instead of under HOME.
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv machine{"COMPUTERNAME", "HOST"};
};

TEST_F(Stamp, RealRepositoryGivesAllLinesWithSubjectCutBetweenCharacters) {
  const fs::path repo = tmp.path() / "app";
  // 71 ASCII letters and three 3-byte euro signs: 74 characters, and byte 72 falls inside
  // the first euro sign.
  const std::string subject = std::string(71, 's') + "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  make_repo(repo, subject);
  fs::create_directories(repo / "src" / "deep");
  const std::string head = git_ok(repo, {"rev-parse", "HEAD"});

  const StampContext ctx = collect_stamp_context(repo / "src" / "deep");
  EXPECT_EQ(ctx.machine, "HOST");
  EXPECT_EQ(ctx.project, "app") << "the project is the repository's top level, not the directory";
  EXPECT_EQ(ctx.branch, "main");
  ASSERT_TRUE(ctx.head_sha);
  EXPECT_EQ(*ctx.head_sha, head);
  EXPECT_EQ(ctx.head_sha->size(), 40u);
  EXPECT_EQ(ctx.head_sha->find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string cut = std::string(71, 's') +
                          "\xE2\x82\xAC"
                          "\xE2\x80\xA6";
  EXPECT_EQ(ctx.head_subject, cut);
  EXPECT_EQ(render_stamp(ctx, false),
            "Machine: HOST\nProject: app\nBranch: main\nHead-SHA: " + head + "\nHead-Subject: " + cut);
}

TEST_F(Stamp, DetachedHeadGivesBranchHead) {
  const fs::path repo = tmp.path() / "app";
  make_repo(repo, "first");
  git_ok(repo, {"checkout", "-q", "--detach"});
  const StampContext ctx = collect_stamp_context(repo);
  // With no branch checked out, git itself answers HEAD when asked for the branch name, and the
  // stamp passes that on.
  EXPECT_EQ(ctx.branch, "HEAD");
  EXPECT_EQ(ctx.head_sha, git_ok(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(ctx.head_subject, "first");
}

TEST_F(Stamp, CurrentDirectoryIsTheProject) {
  const fs::path repo = tmp.path() / "host-project";
  make_repo(repo, "subject line");
  // The working directory belongs to the whole process. It is put back before the checks and
  // before the temporary directory is removed.
  const fs::path before = fs::current_path();
  fs::current_path(repo);
  const StampContext ctx = current_stamp_context();
  fs::current_path(before);
  EXPECT_EQ(ctx.project, "host-project");
  EXPECT_EQ(ctx.head_subject, "subject line");
}

TEST_F(Stamp, RepositoryWithoutCommitsKeepsOnlyMachineAndProject) {
  const fs::path repo = tmp.path() / "empty";
  fs::create_directories(repo);
  git_ok(repo, {"init", "-q", "-b", "main"});
  const StampContext ctx = collect_stamp_context(repo);
  EXPECT_EQ(ctx.head_sha, std::nullopt);
  EXPECT_EQ(ctx.head_subject, std::nullopt);
  // The branch line is missing as well, although HEAD already names main: without a commit none of
  // git's three values is used.
  EXPECT_EQ(render_stamp(ctx, false), "Machine: HOST\nProject: empty");
}

TEST_F(Stamp, OutsideAnyRepositoryTheProjectIsTheDirectorysOwnName) {
  fs::create_directories(tmp.path() / "notes");
  // The second path ends in a separator, so its filename() is empty; the name must then come from
  // the part before it.
  for (const fs::path& dir : {tmp.path() / "notes", tmp.path() / "notes" / ""}) {
    const StampContext ctx = collect_stamp_context(dir);
    EXPECT_EQ(ctx.project, "notes") << "directory " << dir;
    EXPECT_EQ(ctx.branch, std::nullopt);
  }
}

// Stamps `dir` from several threads at once and once more later, with standard error captured:
// true when every stamp is `expected` and standard error held exactly `warning`.
bool stamps_and_warning_are(const fs::path& dir, const std::string& expected, const std::string& warning) {
  constexpr int kThreads = 6;
  std::vector<std::string> stamps(kThreads);
  std::string captured;
  {
    test::StderrCapture err;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        stamps[static_cast<std::size_t>(i)] = render_stamp(collect_stamp_context(dir), false);
      });
    }
    for (auto& t : threads) t.join();
    stamps.push_back(render_stamp(collect_stamp_context(dir), false));  // a later stamping
    captured = err.text();
  }
  bool ok = captured == warning;
  for (const auto& s : stamps) {
    if (s != expected) {
      std::fprintf(stderr, "stamp was [%s]\n", s.c_str());
      ok = false;
    }
  }
  if (captured != warning) std::fprintf(stderr, "standard error held [%s]\n", captured.c_str());
  return ok;
}

// Outside any repository, and in one without commits, git is there and answers: the stamp has
// the lines it can have, and nothing says git is unavailable.
// The lighter look (machine, project, branch) says what the stamp says of them, wherever it
// looks: a repository's subfolder, a detached head, a repository without commits, no repository.
TEST_F(Stamp, ProjectContextAgreesWithTheStamp) {
  const fs::path repo = tmp.path() / "app";
  make_repo(repo, "first");
  fs::create_directories(repo / "src");
  const fs::path detached = tmp.path() / "loose";
  make_repo(detached, "first");
  git_ok(detached, {"checkout", "-q", "--detach"});
  const fs::path empty = tmp.path() / "empty";
  fs::create_directories(empty);
  git_ok(empty, {"init", "-q", "-b", "main"});
  fs::create_directories(tmp.path() / "notes");
  for (const fs::path& dir : {repo / "src", detached, empty, tmp.path() / "notes"}) {
    SCOPED_TRACE(dir.string());
    const StampContext full = collect_stamp_context(dir);
    const StampContext light = collect_project_context(dir);
    EXPECT_EQ(light.machine, full.machine);
    EXPECT_EQ(light.project, full.project);
    EXPECT_EQ(light.branch, full.branch);
    EXPECT_EQ(light.head_sha, std::nullopt);
  }
}

// Every line of the stamp, and how many gits it took, wherever a command may run: two where the
// folder is a repository with commits or is in none; a git directory names a head and a branch
// but no top folder, and asks twice more.
TEST_F(Stamp, EachLineWhereverItRunsFromTwoGitsMostly) {
  const fs::path app = tmp.path() / "app";
  make_repo(app, "first");
  fs::create_directories(app / "src" / "deep");
  const std::string head = git_ok(app, {"rev-parse", "HEAD"});
  const fs::path loose = tmp.path() / "loose";
  make_repo(loose, "first");
  git_ok(loose, {"checkout", "-q", "--detach"});
  const fs::path empty = tmp.path() / "empty";
  fs::create_directories(empty / "sub");
  git_ok(empty, {"init", "-q", "-b", "main"});
  fs::create_directories(tmp.path() / "notes");
  git_ok(tmp.path(), {"clone", "-q", "--bare", app.string(), (tmp.path() / "bare.git").string()});
  const std::optional<std::string> none;
  struct Case {
    fs::path dir;
    std::string project;
    std::optional<std::string> branch, sha, subject;
    std::size_t gits;
  };
  const Case cases[] = {
      {app, "app", "main", head, "first", 2},
      {app / "src" / "deep", "app", "main", head, "first", 2},
      {loose, "loose", "HEAD", git_ok(loose, {"rev-parse", "HEAD"}), "first", 2},
      {empty, "empty", none, none, none, 2},
      {empty / "sub", "empty", none, none, none, 2},
      {tmp.path() / "notes", "notes", none, none, none, 2},
      {tmp.path() / "bare.git", "bare.git", "main", head, "first", 4},
      {app / ".git" / "refs", "refs", "main", head, "first", 4},
  };
  test::RecordingGit git(tmp.path() / "recorded");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    git.clear();
    const StampContext ctx = collect_stamp_context(c.dir);
    EXPECT_EQ(ctx.project, c.project);
    EXPECT_EQ(ctx.branch, c.branch);
    EXPECT_EQ(ctx.head_sha, c.sha);
    EXPECT_EQ(ctx.head_subject, c.subject);
    EXPECT_EQ(git.calls().size(), c.gits);
  }
}

// A fake git for the one fault a real one does not show on demand: the rev-parse that asks for
// every line prints them and is then killed. What it printed is no answer; the top folder
// asked alone still names the project.
TEST_F(Stamp, FakeGitKilledAfterPrintingGivesNoLineOfItsOutput) {
  const fs::path app = tmp.path() / "app";
  make_repo(app, "first");
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  test::write_file(bin / "git",
                   "#!/bin/sh\ncase \"$*\" in *'--show-toplevel HEAD'*)\n"
                   "  printf '/x/forged\\n0000000000000000000000000000000000000000\\nforged\\n'; kill -9 $$;;\n"
                   "esac\nexec " +
                       test::sh_quote(test::real_git_path().string()) + " \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  ScopedEnv path{"PATH", bin.string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin")};
  const StampContext ctx = collect_stamp_context(app);
  EXPECT_EQ(render_stamp(ctx, false), "Machine: HOST\nProject: app");
}

TEST(StampOnce, OutsideAnyRepositoryOrBeforeTheFirstCommitGitAnswersAndNothingWarns) {
  expect_true_in_fresh_process([] {
    platform::TempDir tmp;
    ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", tmp.path().parent_path().string()};
    ScopedEnv machine{"COMPUTERNAME", "HOST"};
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    const fs::path empty = tmp.path() / "empty";
    fs::create_directories(empty);
    git_ok(empty, {"init", "-q", "-b", "main"});
    return stamps_and_warning_are(outside, "Machine: HOST\nProject: outside", "") &&
           stamps_and_warning_are(empty, "Machine: HOST\nProject: empty", "");
  });
}

// A git that cannot be run is worth the warning, once per process however many stamps find it so.
TEST(StampOnce, GitThatCannotBeRunGivesMachineAndProjectAndWarnsOnceAcrossThreads) {
  expect_true_in_fresh_process([] {
    platform::TempDir tmp;
    const fs::path dir = tmp.path() / "project";
    fs::create_directories(dir);
    fs::create_directories(tmp.path() / "no-git");
    ScopedEnv path{"PATH", (tmp.path() / "no-git").string()};
    ScopedEnv machine{"COMPUTERNAME", "HOST"};
    return stamps_and_warning_are(dir, "Machine: HOST\nProject: project", kWarning);
  });
}

TEST(MachineName, ComputerNameIsTakenAsItStandsAndItsLineIsTrimmed) {
  ScopedEnv machine{"COMPUTERNAME", "HOST  "};
  // The name itself keeps its trailing spaces; the trimming happens when the line is rendered.
  EXPECT_EQ(machine_name(), "HOST  ");
  StampContext ctx{machine_name(), "p", {}, {}, {}};
  EXPECT_EQ(render_stamp(ctx, false), "Machine: HOST\nProject: p");
}

TEST(MachineName, EmptyOrUnsetComputerNameFallsBackToTheHostName) {
  std::string host(256, '\0');  // POSIX's bound, which the machines tests run on keep
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  host.resize(host.find('\0'));
  const std::string expected = trim(host).empty() ? "unknown" : trim(host);
  for (const auto& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv machine{"COMPUTERNAME", value};
    EXPECT_EQ(machine_name(), expected) << "COMPUTERNAME " << (value ? "empty" : "unset");
  }
}

TEST(TruncateSubject, Table) {
  const std::string ell = "\xE2\x80\xA6";
  const std::string ae = "\xC3\xA4";             // 2 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"short", "short"},
      {std::string(72, 'x'), std::string(72, 'x')},
      {std::string(73, 'x'), std::string(72, 'x') + ell},
      {times(ae, 72), times(ae, 72)},
      {times(ae, 73), times(ae, 72) + ell},
      {times(smile, 100), times(smile, 72) + ell},
      {"  padded \t\nsecond line", "padded"},
      {"crlf\r\nsecond", "crlf"},
      {"\nsecond", ""},
      {"\xE3\x80\x80wide space\xE3\x80\x80", "wide space"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(truncate_subject(in), out) << "subject [" << in << "]";
}

TEST(FirstLine, KeepsLeadingSpaceAndDropsTheBreak) {
  // Unlike the subject rule, spaces at the start stay while those at the end go: "  a  \nb" gives
  // "  a". A lone carriage return at the end is dropped too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"one", "one"}, {"  a  \nb", "  a"}, {"a\r\nb", "a"}, {"a\r", "a"}, {"\n\nb", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(first_line(in), out) << "text [" << in << "]";
}

TEST(RenderStamp, LinesInOrderEachValueCutToItsFirstLine) {
  // The machine value holds a line break, and only "m" may appear: otherwise the rest would stand
  // as a line of its own in the stamp.
  const StampContext full{"m\nsecond", "p", "b", "0123", "s"};
  EXPECT_EQ(render_stamp(full, false), "Machine: m\nProject: p\nBranch: b\nHead-SHA: 0123\nHead-Subject: s");
  // With true as the second argument the project line is left out and the others keep their order.
  EXPECT_EQ(render_stamp(full, true), "Machine: m\nBranch: b\nHead-SHA: 0123\nHead-Subject: s");
  // An absent value drops its whole line, also from the middle, so no label is left without a
  // value.
  const StampContext partial{"m", "p", std::nullopt, "0123", std::nullopt};
  EXPECT_EQ(render_stamp(partial, false), "Machine: m\nProject: p\nHead-SHA: 0123");
  EXPECT_EQ(render_stamp({"m", "p", {}, {}, {}}, true), "Machine: m");
}

}  // namespace
}  // namespace dwx
