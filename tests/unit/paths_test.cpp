// Home resolution, store paths created on demand, their fatal failures and the display form of
// paths. (FatalError itself: error_test.)
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <map>

#include "helpers/sync_fixtures.h"
#include "dwx/error.h"
#include "dwx/paths.h"
#include "dwx/platform/temp_dir.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// An environment of raw bytes for the pure default-home rules: absent, not UTF-8, or text.
platform::EnvLookup fake_env(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the lookup owns its variables and stays valid after the
  // caller's table row is gone. A variable that is present but empty is returned as a success:
  // deciding that empty means unset is left to the home rules under test.
  return [vars = std::move(vars)](const std::string& name) -> std::expected<std::string, platform::EnvError> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::unexpected(platform::EnvError{platform::EnvError::Kind::NotPresent, {}});
    if (!platform::is_valid_utf8(it->second)) {
      // The error carries the raw bytes, because the fatal message quotes the value that could not
      // be read.
      return std::unexpected(platform::EnvError{platform::EnvError::Kind::NotUnicode, it->second});
    }
    return it->second;
  };
}

using test::tree;

// Runs `call` and returns the FatalError it throws; fails the test when it throws none.
template <typename F>
FatalError fatal_of(F call) {
  try {
    call();
  } catch (const FatalError& e) {
    // Returned by value, so the error outlives the handler that caught it.
    return e;
  }
  // ADD_FAILURE records the failure and carries on, so the function still needs something to
  // return; the empty error only serves that.
  ADD_FAILURE() << "no FatalError thrown";
  return FatalError("", "");
}

// The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so fake_env reports this value as
// NotUnicode.
constexpr const char* kNotUtf8 = "/tmp/bad\xFF\xFE";

// The rule takes its environment as an argument, so the Windows rule is tested on every platform.
// Expected paths are joined with operator/ to get the separator of the system running the test.
TEST(DefaultHome, WindowsRule) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // An empty or unreadable LOCALAPPDATA is passed over like a missing one. An empty USERPROFILE is
  // accepted: joining "AppData" to an empty path gives the relative AppData/Local/dwx.
  const Case cases[] = {
      {"LOCALAPPDATA wins", {{"LOCALAPPDATA", "L"}, {"USERPROFILE", "U"}}, fs::path("L") / "dwx"},
      {"empty LOCALAPPDATA", {{"LOCALAPPDATA", ""}, {"USERPROFILE", "U"}}, fs::path("U") / "AppData" / "Local" / "dwx"},
      {"non-Unicode LOCALAPPDATA",
       {{"LOCALAPPDATA", kNotUtf8}, {"USERPROFILE", "U"}},
       fs::path("U") / "AppData" / "Local" / "dwx"},
      {"no LOCALAPPDATA", {{"USERPROFILE", "C:\\Users\\x"}}, fs::path("C:\\Users\\x") / "AppData" / "Local" / "dwx"},
      {"empty USERPROFILE is relative",
       {{"LOCALAPPDATA", ""}, {"USERPROFILE", ""}},
       fs::path("AppData") / "Local" / "dwx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_home_windows(fake_env(c.env)), c.expected);
  }
}

TEST(DefaultHome, PosixRule) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // XDG_DATA_HOME gets only "dwx" appended, while HOME gets .local/share/dwx. An unreadable first
  // choice falls through to HOME instead of failing.
  const Case cases[] = {
      {"XDG_DATA_HOME wins", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, fs::path("/x") / "dwx"},
      {"empty XDG_DATA_HOME", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, fs::path("/h") / ".local" / "share" / "dwx"},
      {"non-Unicode XDG_DATA_HOME",
       {{"XDG_DATA_HOME", kNotUtf8}, {"HOME", "/h"}},
       fs::path("/h") / ".local" / "share" / "dwx"},
      {"no XDG_DATA_HOME", {{"HOME", "/h"}}, fs::path("/h") / ".local" / "share" / "dwx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_home_posix(fake_env(c.env)), c.expected);
  }
}

TEST(DefaultHome, NoUsableVariableIsFatal) {
  struct Case {
    const char* name;
    bool windows;
    std::map<std::string, std::string> env;
    std::string what;
  };
  // The reason after the colon belongs to the last variable tried: with LOCALAPPDATA empty and
  // USERPROFILE missing it is NotPresent. Bad bytes are shown as U+FFFD, so "/h" plus 0xFF reads
  // "/h" plus EF BF BD, and the backslash in the Windows value is not doubled. An empty HOME is
  // fatal, unlike an empty USERPROFILE.
  const Case cases[] = {
      {"windows, all unset", true, {}, "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent"},
      {"windows, empty LOCALAPPDATA only",
       true,
       {{"LOCALAPPDATA", ""}},
       "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent"},
      {"windows, USERPROFILE not Unicode",
       true,
       {{"USERPROFILE", "C:\\\xFF"}},
       "LOCALAPPDATA or USERPROFILE must be set on Windows: NotUnicode(\"C:\\\xEF\xBF\xBD\")"},
      {"posix, all unset", false, {}, "XDG_DATA_HOME or HOME must be set: NotPresent"},
      {"posix, HOME not Unicode",
       false,
       {{"XDG_DATA_HOME", ""}, {"HOME", "/h\xFF"}},
       "XDG_DATA_HOME or HOME must be set: NotUnicode(\"/h\xEF\xBF\xBD\")"},
      {"posix, HOME empty", false, {{"HOME", ""}}, "XDG_DATA_HOME or HOME must be set: empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = fake_env(c.env);
    const auto e = fatal_of([&] { c.windows ? default_home_windows(env) : default_home_posix(env); });
    EXPECT_EQ(std::string(e.what()), c.what);
  }
}

// A fresh temporary directory with DWX_HOME, XDG_DATA_HOME and HOME pointed into it, so no
// test can reach the real home.
class HomeTest : public ::testing::Test {
 protected:
  // Declared first because the guards below use its path while they are initialised; members are
  // destroyed in reverse, so the guards go before the directory does.
  platform::TempDir t;
  ScopedEnv xdg{"XDG_DATA_HOME", (t.path() / "xdg").string()};
  ScopedEnv home{"HOME", (t.path() / "user").string()};
  // Starts unset, so home_dir() follows the default rule until a test sets its own value.
  ScopedEnv dwx_home{"DWX_HOME", std::nullopt};
};

TEST_F(HomeTest, DwxHomeIsCreatedWithItsParentsOnce) {
  const fs::path nested = t.path() / "a" / "b" / "c";
  ScopedEnv env("DWX_HOME", nested.string());
  EXPECT_EQ(home_dir(), nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(home_dir(), nested);
  // The full listing shows that the second call added nothing and that the default homes, xdg and
  // user, were not created while DWX_HOME was in force.
  EXPECT_EQ(tree(t.path()), (std::vector<std::string>{"a", "a/b", "a/b/c"}));
}

TEST_F(HomeTest, UnusableDwxHomeFallsBackToTheDefault) {
#if defined(_WIN32)
  GTEST_SKIP() << "the POSIX default home rule; paths_win32_test covers the Windows one";
#endif
  const fs::path expected = t.path() / "xdg" / "dwx";
  // Three values count as no DWX_HOME: unset, empty, and a path holding a byte that is not UTF-8.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>((t.path() / "\xFF").string())}) {
    SCOPED_TRACE(value ? platform::utf8_lossy(*value) : "unset");
    ScopedEnv env("DWX_HOME", value);
    EXPECT_EQ(home_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
  }
  // The unreadable value must be ignored altogether, not used as a raw directory name first.
  EXPECT_FALSE(fs::exists(t.path() / "\xFF"));
}

TEST_F(HomeTest, DefaultFromHomeWhenXdgUnset) {
#if defined(_WIN32)
  GTEST_SKIP() << "the POSIX default home rule; paths_win32_test covers the Windows one";
#endif
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(home_dir(), t.path() / "user" / ".local" / "share" / "dwx");
  EXPECT_TRUE(fs::is_directory(t.path() / "user" / ".local" / "share" / "dwx"));
}

TEST_F(HomeTest, EveryFatalFailureOfThePaths) {
#if defined(_WIN32)
  GTEST_SKIP() << "the POSIX default home rule; paths_win32_test covers the Windows one";
#endif
  const fs::path file = t.path() / "file";
  test::write_file(file, "x");
  struct Case {
    const char* name;
    std::optional<std::string> dwx_home;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::function<void()> call;
    std::string what;
  };
  const std::string enotdir = "Not a directory (os error 20)";
  // A DWX_HOME that is readable but cannot be created is fatal, with no fallback to the default.
  // Where DWX_HOME is the plain file itself, home_dir() accepts it, so the failure comes one level
  // down and names the store directory being made. In the last row an empty DWX_HOME counts as
  // unset, which leads to the missing variables.
  const Case cases[] = {
      {"DWX_HOME below a file", (file / "home").string(), "", "", [] { home_dir(); },
       "Failed to create DWX_HOME directory: " + enotdir},
      {"default home below a file", std::nullopt, (file / "xdg").string(), "", [] { home_dir(); },
       "Failed to create dwx home directory: " + enotdir},
      {"vardle below a file", file.string(), "", "", [] { vardle_dir(); },
       "Failed to create vardle directory: " + enotdir},
      {"legacy info below a file", file.string(), "", "", [] { legacy_info_path("vosky"); },
       "Failed to create vardle directory: " + enotdir},
      {"tracked root below a file", file.string(), "", "", [] { tracked_root(); },
       "Failed to create psyche directory: " + enotdir},
      {"agent dir below a file", file.string(), "", "", [] { agent_dir("vosky"); },
       "Failed to create psyche directory: " + enotdir},
      {"no variable at all", std::nullopt, std::nullopt, std::nullopt, [] { agent_dir("vosky"); },
       "XDG_DATA_HOME or HOME must be set: NotPresent"},
      {"settings with no variable", "", std::nullopt, std::nullopt, [] { settings_path(); },
       "XDG_DATA_HOME or HOME must be set: NotPresent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv a("DWX_HOME", c.dwx_home), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    const auto e = fatal_of(c.call);
    EXPECT_EQ(std::string(e.what()), c.what);
  }
  // No failing call may leave a directory behind; only the file in the way remains.
  EXPECT_EQ(tree(t.path()), (std::vector<std::string>{"file"}));
}

// home_dir() accepts a path that already exists even if it is no directory, and settings_path()
// merely appends a name to it.
TEST_F(HomeTest, ExistingFileAsHomeIsReturnedUnchanged) {
  const fs::path file = t.path() / "file";
  test::write_file(file, "x");
  ScopedEnv env("DWX_HOME", file.string());
  EXPECT_EQ(home_dir(), file);
  EXPECT_EQ(settings_path(), file / "settings.json");
  EXPECT_EQ(test::read_file(file), "x");
}

TEST_F(HomeTest, PathsAndWhatEachCreates) {
  const fs::path h = t.path() / "h";
  const fs::path tracked = h / "psyches" / "tracked";
  struct Case {
    const char* name;
    std::function<fs::path()> call;
    fs::path expected;
    std::vector<std::string> created;  // below h, after the call on a fresh home
  };
  // Only the shared root is created. The seed, agent and project folders below it are returned as
  // names, so whoever writes there must create them first.
  const std::vector<std::string> tracked_only = {"psyches", "psyches/tracked"};
  const Case cases[] = {
      {"home_dir", [] { return home_dir(); }, h, {}},
      {"settings_path", [] { return settings_path(); }, h / "settings.json", {}},
      {"vardle_dir", [] { return vardle_dir(); }, h / "vardle", {"vardle"}},
      {"legacy_agent_dir", [] { return legacy_agent_dir("vosky"); }, h / "vardle" / "vosky", {"vardle"}},
      {"legacy_info_path", [] { return legacy_info_path("vosky"); }, h / "vardle" / "vosky" / "info.json", {"vardle"}},
      {"tracked_root", [] { return tracked_root(); }, tracked, tracked_only},
      {"seed_repo_dir", [] { return seed_repo_dir(); }, tracked / "seed", tracked_only},
      {"agent_dir", [] { return agent_dir("vosky"); }, tracked / "agents" / "vosky", tracked_only},
      {"agent_info_path", [] { return agent_info_path("vosky"); }, tracked / "agents" / "vosky" / "info.json",
       tracked_only},
      {"project_dir", [] { return project_dir("p1"); }, tracked / "projects" / "p1", tracked_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a home, so the listing shows what that one call created and nothing
    // from earlier rows.
    fs::remove_all(h);
    ScopedEnv env("DWX_HOME", h.string());
    EXPECT_EQ(c.call(), c.expected);
    // Stops the test here if the home is missing, before its contents are listed.
    ASSERT_TRUE(fs::is_directory(h));
    EXPECT_EQ(tree(h), c.created);
  }
}

// Directories are checked on each call, not remembered as made: a store deleted while the process
// runs comes back at the same path.
TEST_F(HomeTest, DeletedStoreDirectoryIsCreatedAgain) {
  ScopedEnv env("DWX_HOME", (t.path() / "h").string());
  const fs::path v = vardle_dir();
  fs::remove_all(t.path() / "h");
  EXPECT_EQ(vardle_dir(), v);
  EXPECT_TRUE(fs::is_directory(v));
}

// Names are not checked or escaped here: slashes, spaces and an empty name pass straight through.
// The prefix keeps an agent and a project of the same name on different branches, a-vosky and
// p-vosky.
TEST(StorePaths, InfoPathAndBranchesUseTheTextVerbatim) {
  EXPECT_EQ(info_path_in("/some/dir"), fs::path("/some/dir/info.json"));
  EXPECT_EQ(info_path_in("/some/dir/"), fs::path("/some/dir/info.json"));
  EXPECT_EQ(agent_branch("vosky"), "a-vosky");
  EXPECT_EQ(project_branch("vosky"), "p-vosky");
  EXPECT_EQ(agent_branch("A.b/c d"), "a-A.b/c d");
  EXPECT_EQ(project_branch(""), "p-");
}

TEST(DisplayPath, SlashesAndVerbatimPrefix) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
    {"C:\\a\\b", "C:/a/b"},
    {"\\\\?\\C:\\Users\\x", "C:/Users/x"},
    {"\\\\?\\UNC\\server\\share\\f", "UNC/server/share/f"},
    {"//?/C:/x", "C:/x"},
    {"/home/u/.local/share/dwx", "/home/u/.local/share/dwx"},
    {"relative/path", "relative/path"},
    {"\\\\server\\share", "//server/share"},
#if !defined(_WIN32)  // a Windows path holds UTF-16, never a byte that is not UTF-8
    {"/a/\xFF/b", "/a/\xEF\xBF\xBD/b"},
#endif
    {"", ""},
  };
  for (const auto& c : cases) {
    // The input is made valid UTF-8 for the failure text, since one row holds a raw 0xFF.
    EXPECT_EQ(display_path(fs::path(c.in)), c.out) << "input: " << platform::utf8_lossy(c.in);
  }
}

}  // namespace
}  // namespace dwx
